// Kelvo structural program builder.
//
// Two passes over the text segment:
//  1. Discovery walks everything reachable from the seeds, collecting new
//     function entries (direct call targets) and data words (literal pools
//     addressed by pc-relative loads, jump tables). The fall-through after a
//     call is walked last, when every pool that the reached loads address is
//     known, because a call to a function that does not return is often the
//     last instruction before a pool; and only when the words there read as
//     a plausible continuation. A word found to be data after it was walked
//     starts another round of discovery in which it is data from the start.
//  2. Each function's control-flow graph is then built from its entry with
//     the final sets: a direct branch to another function's entry is a tail
//     call, a data word or an undefined word ends a path, and blocks are cut
//     at every branch target and after every control transfer.
//
// Memory stays linear and small: 8 bytes per word of text, the graphs of the
// functions, and the document written as a stream.
#include "whole_aot_program.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <sstream>
#include <stdexcept>

#include "kelvo_pack/arm_decode.h"
#include "kelvo_pack/arm_ir.h"
#include "kelvo_pack/support_digest.h"
#include "kelvo_pack/support_files.h"
#include "kelvo_pack/support_json.h"

namespace kelvo::whole_aot_program {
namespace {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// "0x" followed by 1 to 8 hexadecimal digits.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text.substr(2)) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream stream(line);
    while (std::getline(stream, field, ',')) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

// A CSV table: the header's column positions and the rows (empty lines skipped).
struct CsvTable {
    std::map<std::string, std::size_t> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> line_numbers;
};

CsvTable read_csv(const std::filesystem::path& path, const char* label) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read the ") + label + ": " + path.string());
    CsvTable table;
    std::string line;
    std::size_t number = 0;
    bool header = true;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto fields = split_csv_line(line);
        if (header) {
            for (std::size_t i = 0; i < fields.size(); ++i) table.columns.emplace(fields[i], i);
            header = false;
            continue;
        }
        table.rows.push_back(std::move(fields));
        table.line_numbers.push_back(number);
    }
    if (header) throw std::runtime_error(std::string("the ") + label + " has no header line: " + path.string());
    return table;
}

std::string field(const CsvTable& table, std::size_t row, const std::string& column) {
    auto it = table.columns.find(column);
    if (it == table.columns.end() || it->second >= table.rows[row].size()) return {};
    return table.rows[row][it->second];
}

std::uint32_t address_field(const CsvTable& table, std::size_t row, const std::string& column,
                            const std::filesystem::path& path) {
    const std::string text = field(table, row, column);
    auto value = parse_hex(text);
    if (!value)
        throw std::runtime_error("invalid " + column + " address '" + text + "' on line " +
                                 std::to_string(table.line_numbers[row]) + " of " + path.string());
    return *value;
}

struct DataRange {
    std::uint32_t start;
    std::uint32_t end;
    std::string kind;
};

std::vector<DataRange> read_boundary_audit(const std::filesystem::path& path) {
    const CsvTable table = read_csv(path, "boundary audit");
    for (const char* column : {"start", "end", "kind"})
        if (!table.columns.contains(column))
            throw std::runtime_error(std::string("the boundary audit has no '") + column + "' column: " + path.string());
    std::vector<DataRange> ranges;
    for (std::size_t row = 0; row < table.rows.size(); ++row) {
        DataRange range{address_field(table, row, "start", path), address_field(table, row, "end", path),
                        field(table, row, "kind")};
        if (range.end < range.start)
            throw std::runtime_error("boundary audit range ends before it starts on line " +
                                     std::to_string(table.line_numbers[row]) + " of " + path.string());
        ranges.push_back(std::move(range));
    }
    return ranges;
}

// ---------------------------------------------------------------------------

// The successor kinds, in the order of their names.
enum class EdgeKind : std::uint8_t { Branch, Fallthrough, JumpTable };
const char* edge_name(EdgeKind kind) {
    static const char* const NAMES[] = {"branch", "fallthrough", "jump_table"};
    return NAMES[static_cast<int>(kind)];
}

enum class SiteKind : std::uint8_t { Return, JumpTable, Call, Register, InvalidTarget, Unsupported };
const char* site_name(SiteKind kind) {
    static const char* const NAMES[] = {"return", "jump_table", "call", "register", "invalid_target", "unsupported"};
    return NAMES[static_cast<int>(kind)];
}

struct Edge {
    std::uint32_t site;
    EdgeKind kind;
    auto operator<=>(const Edge&) const = default;
};

struct IndirectSite {
    std::uint32_t site;
    SiteKind kind;
    bool resolved;
};

struct Block {
    std::uint32_t pc = 0;
    std::uint32_t end = 0;
    std::vector<Edge> successors;  // sorted, unique
};

struct FunctionGraph {
    std::uint32_t entry = 0;
    std::string name;
    std::vector<Block> blocks;                                        // by pc
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;       // site, target
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tail_calls;  // site, target
    std::vector<IndirectSite> indirect;
    bool closed = true;
};

// How an instruction that writes the pc from a register or memory transfers control.
struct IndirectFlow {
    SiteKind kind = SiteKind::Register;
    std::vector<std::uint32_t> targets;  // jump table cases
    std::uint32_t table_start = 0;       // data words of an address table
    std::uint32_t table_words = 0;
};

// What the builder keeps of one word of the text, decoded once: 8 bytes
// instead of a DecodedInstruction, so that a large text stays small.
struct Word {
    std::uint32_t target = 0;  // branch or call destination, or the address a literal load reads
    std::uint16_t flags = 0;
    std::uint8_t literal_bytes = 0;
    std::uint8_t state = 0;  // data and walk marks of the builder
};

enum : std::uint16_t {
    DECODED = 1u << 0,
    INSTRUCTION = 1u << 1,  // valid, and not the zero word
    CONDITIONAL = 1u << 2,
    BRANCH = 1u << 3,
    CALL = 1u << 4,
    WRITES_PC = 1u << 5,
    SUPPORTED = 1u << 6,  // some executor path runs it
    LITERAL = 1u << 7,
    THUMB = 1u << 8,
    TRANSFER = BRANCH | CALL | WRITES_PC,
};

enum : std::uint8_t {
    AUDIT_DATA = 1u << 0,   // a range of the boundary audit
    FORCED_DATA = 1u << 1,  // data found after it had been walked as code
    DATA = 1u << 2,         // data in the current discovery
    WALKED = 1u << 3,       // reached by the current discovery
    SPECULATIVE = 1u << 4,  // reached only through the fall-through after a call
};

std::uint32_t field(std::uint32_t word, int high, int low) { return (word >> low) & ((1u << (high - low + 1)) - 1u); }

// Whether an instruction may change core register `reg` (other than the pc).
// Conservative: a form that might write it counts.
bool may_write(const DecodedInstruction& d, std::uint32_t reg) {
    const std::uint32_t r = d.raw, rn = field(r, 19, 16), rd = field(r, 15, 12);
    const std::string_view kind = d.kind;
    const bool pre = (r >> 24) & 1u, writeback = (r >> 21) & 1u;
    if (kind == "data_processing")
        return !(d.opcode == "cmp" || d.opcode == "cmn" || d.opcode == "tst" || d.opcode == "teq") && rd == reg;
    if (kind == "memory" || kind == "memory_extra")
        return (d.load && (rd == reg || (d.opcode == "ldrd" && rd + 1 == reg))) || ((!pre || writeback) && rn == reg);
    if (kind == "block_transfer") return (d.load && ((r >> reg) & 1u)) || (writeback && rn == reg);
    if (kind == "multiply" || kind == "coprocessor") return rd == reg || rn == reg;
    if (kind == "media" || kind == "system") return rd == reg;
    if (kind == "exclusive") return rd == reg || (d.opcode == "ldrexd" && rd + 1 == reg);
    if (kind == "vfp_transport")
        return ((d.opcode == "vmov" || d.opcode == "vmrs") && (rd == reg || rn == reg)) ||
               (d.opcode.starts_with("vldm") || d.opcode.starts_with("vstm") ? writeback && rn == reg : false);
    if (kind == "svc") return reg < 4;
    return kind == "undefined";
}

class Builder {
public:
    Builder(const ProgramInputs& inputs, const std::vector<DataRange>& ranges) : inputs_(inputs) {
        std::uint64_t text = inputs.executable_size == 0 ? inputs.code.size()
                                                         : std::min<std::uint64_t>(inputs.executable_size,
                                                                                   inputs.code.size());
        text -= text % 4;
        text_begin_ = inputs.base;
        text_end_ = static_cast<std::uint64_t>(inputs.base) + text;
        words_.assign(static_cast<std::size_t>(text / 4), Word{});
        for (const DataRange& range : ranges) {
            const std::uint64_t first = std::max<std::uint64_t>(range.start & ~3u, text_begin_);
            const std::uint64_t last = std::min<std::uint64_t>(range.end, text_end_);
            for (std::uint64_t a = first; a < last; a += 4) word(static_cast<std::uint32_t>(a)).state |= AUDIT_DATA;
            if (range.kind == "jump_table" && range.end > range.start)
                audited_tables_[range.start] = (range.end - range.start + 3) / 4;
        }
        for (const EntrySeed& seed : inputs.entries) {
            if (!in_text(seed.entry) || seed.entry % 4 != 0)
                throw std::runtime_error("inventory entry 0x" + hex8(seed.entry) + " lies outside the text segment");
            auto [it, inserted] = seeds_.emplace(seed.entry, seed.name);
            if (!inserted && it->second.empty()) it->second = seed.name;
        }
        // The entry point of a 3DS application is the first word of its text.
        if (text > 0 && !seeds_.contains(text_begin_) && (info(text_begin_).flags & INSTRUCTION))
            seeds_.emplace(text_begin_, "entrypoint");
    }

    // Finds the functions and their graphs; `write` then gives the document.
    void run() {
        // A word found to be data after it was walked as code (a literal pool
        // behind a call that does not return, reached before the load that
        // addresses it) is data from the start of the next round, so that
        // nothing decoded from it survives. Each round is linear; the rounds
        // are few and bounded.
        for (int round = 0; round < 16; ++round) {
            discover();
            if (!conflict_) break;
        }
        functions_.reserve(names_.size());
        for (const auto& [entry, name] : names_) functions_.push_back(build_function(entry, name));
    }

    void write(std::ostream& out);

private:
    bool in_text(std::uint64_t address) const { return address >= text_begin_ && address + 4 <= text_end_; }
    Word& word(std::uint32_t address) { return words_[(address - text_begin_) / 4]; }
    bool is_data(std::uint32_t address) { return word(address).state & (AUDIT_DATA | FORCED_DATA | DATA); }

    std::uint32_t raw(std::uint32_t address) const {
        const std::size_t offset = address - text_begin_;
        return static_cast<std::uint32_t>(inputs_.code[offset]) |
               (static_cast<std::uint32_t>(inputs_.code[offset + 1]) << 8) |
               (static_cast<std::uint32_t>(inputs_.code[offset + 2]) << 16) |
               (static_cast<std::uint32_t>(inputs_.code[offset + 3]) << 24);
    }
    DecodedInstruction decode(std::uint32_t address) const { return decode_arm_word(raw(address), address); }

    const Word& info(std::uint32_t address) {
        Word& w = word(address);
        if (w.flags & DECODED) return w;
        const DecodedInstruction d = decode(address);
        std::uint16_t flags = DECODED;
        // The zero word (andeq r0, r0, r0) is the padding that linkers put
        // after the last function and between sections; no compiler emits it.
        if (d.valid() && d.raw != 0) flags |= INSTRUCTION;
        if (d.condition) flags |= CONDITIONAL;
        if (d.kind == "branch") flags |= BRANCH;
        if (d.kind == "call") flags |= CALL;
        if (d.writes_pc) flags |= WRITES_PC;
        if (d.thumb_target) flags |= THUMB;
        if (arm_supported(d)) flags |= SUPPORTED;
        if (d.target) w.target = *d.target;
        if (d.literal) {
            flags |= LITERAL;
            w.target = *d.literal;
            w.literal_bytes = d.literal_bytes;
        }
        w.flags = flags;
        return w;
    }

    // An address that can hold an instruction of this program.
    bool is_code(std::uint64_t address) {
        if (address % 4 != 0 || !in_text(address)) return false;
        const auto a = static_cast<std::uint32_t>(address);
        return !is_data(a) && (info(a).flags & INSTRUCTION);
    }

    // Whether the words after a call can be where it returns to: a straight
    // run of supported instructions up to a control transfer. A call that
    // does not return is often followed by its literal pool or a string, which
    // reads as unsupported or undefined words or runs into the next function.
    bool plausible_return(std::uint32_t address) {
        for (int n = 0; n < 4096; ++n, address += 4) {
            if (!is_code(address) || names_.contains(address)) return false;
            const Word& w = info(address);
            if (!(w.flags & SUPPORTED)) return false;
            if ((w.flags & TRANSFER) && !(w.flags & CONDITIONAL)) return true;
        }
        return true;
    }

    // Marks the words of a literal or an address table as data. A word
    // already walked as code is data only if what marks it is at least as
    // certain: a walk that came through the fall-through after a call
    // (speculative) never overrides code reached without one.
    void mark_data(std::uint64_t address, bool speculative) {
        if (!in_text(address)) return;
        Word& w = word(static_cast<std::uint32_t>(address));
        if (w.state & (AUDIT_DATA | FORCED_DATA | DATA)) return;
        if (w.state & WALKED) {
            if (speculative && !(w.state & SPECULATIVE)) return;
            w.state |= FORCED_DATA;
            conflict_ = true;
        }
        w.state |= DATA;
    }

    void note_literal(const Word& w, bool speculative) {
        if (!(w.flags & LITERAL)) return;
        const std::uint32_t first = w.target & ~3u;
        const std::uint32_t last = (w.target + w.literal_bytes - 1) & ~3u;
        for (std::uint64_t a = first; a <= last; a += 4) mark_data(a, speculative);
    }

    static bool is_return(const DecodedInstruction& d) {
        const std::uint32_t r = d.raw;
        if ((r & 0x0FFFFFFF) == 0x012FFF1E) return true;  // bx lr
        if ((r & 0x0FFFFFFF) == 0x01A0F00E) return true;  // mov pc, lr
        if (d.opcode == "ldm" && (r & 0x8000u) != 0) return true;  // ldm/pop with pc
        if ((r & 0x0FFFFFFF) == 0x049DF004) return true;  // ldr pc, [sp], #4
        return false;
    }

    // The number of cases of a table indexed by register `index` at the jump
    // `pc`: found by walking back along the straight line before the jump to
    // the `cmp` that bounds the index, following copies of it (mov) and spills
    // to a stack slot and reloads (clang at -O0). The bound is inclusive
    // (K + 1 cases) for a `ls` jump or a `hi` branch around it, exclusive (K
    // cases) for `cc`/`lo` and `cs`/`hs`. An `and index, rX, #2^k-1` bounds
    // the index by itself.
    std::optional<std::uint32_t> table_bound(std::uint32_t pc, std::uint32_t index,
                                             const std::optional<std::string>& jump_condition) {
        enum class Bound { None, Inclusive, Exclusive };
        auto bound_of = [](std::string_view condition, bool branch_around) {
            if (condition == (branch_around ? "hi" : "ls")) return Bound::Inclusive;
            if (condition == (branch_around ? "cs" : "cc")) return Bound::Exclusive;
            return Bound::None;
        };
        Bound guard = jump_condition ? bound_of(*jump_condition, false) : Bound::None;
        bool flags_live = true;  // no flag-setting instruction yet between here and the jump
        std::uint32_t reg = index;
        // Tracking the stack slot [slot_base, #slot_offset] instead of reg.
        bool in_slot = false;
        std::uint32_t slot_base = 0;
        std::int32_t slot_offset = 0;
        // A cmp of another register that a copy further back may tie to the index.
        struct Compare {
            std::uint32_t reg = 0;
            std::uint32_t value = 0;
            Bound guard = Bound::None;
        };
        bool has_pending = false;
        Compare pending;
        auto count = [](std::uint32_t value, Bound bound) -> std::optional<std::uint32_t> {
            if (bound == Bound::None || value >= 4096) return std::nullopt;
            const std::uint32_t cases = bound == Bound::Inclusive ? value + 1 : value;
            return cases == 0 ? std::nullopt : std::optional<std::uint32_t>(cases);
        };
        for (int back = 1; back <= 64; ++back) {
            const std::uint64_t address = static_cast<std::uint64_t>(pc) - 4u * back;
            if (!is_code(address)) return std::nullopt;
            const DecodedInstruction d = decode(static_cast<std::uint32_t>(address));
            const std::uint32_t r = d.raw, rn = field(r, 19, 16), rd = field(r, 15, 12), rm = field(r, 3, 0);
            if (d.kind == "branch" && d.condition) {
                if (flags_live && guard == Bound::None) guard = bound_of(*d.condition, true);
                continue;
            }
            if (d.kind == "branch" || d.kind == "call" || d.writes_pc) return std::nullopt;
            const bool unconditional = !d.condition.has_value();
            const bool compare_imm = d.opcode == "cmp" && d.imm && unconditional;
            if (compare_imm && flags_live) {
                if (!in_slot && rn == reg) return count(static_cast<std::uint32_t>(*d.imm), guard);
                pending = Compare{rn, static_cast<std::uint32_t>(*d.imm), guard};
                has_pending = true;
            } else if (has_pending && may_write(d, pending.reg)) {
                has_pending = false;
            }
            if (d.setflags) flags_live = false;
            // Where the tracked value came from.
            const bool copy = unconditional && (r & 0x0FEF0FF0u) == 0x01A00000u;  // mov rd, rm
            const bool word_immediate = unconditional && (r & 0x0D200000u) == 0x05000000u && field(r, 27, 26) == 1 &&
                                        !(r & (1u << 22));  // ldr/str rd, [rn, #imm] without writeback
            const std::int32_t offset = (r & (1u << 23)) ? static_cast<std::int32_t>(field(r, 11, 0))
                                                        : -static_cast<std::int32_t>(field(r, 11, 0));
            std::optional<std::uint32_t> source;
            if (in_slot) {
                if (word_immediate && !d.load && rn == slot_base && offset == slot_offset) source = rd;
                else if (may_write(d, slot_base)) return std::nullopt;
                if (!source) continue;
                in_slot = false;
            } else if (copy && rd == reg) {
                source = rm;
            } else if (word_immediate && d.load && rd == reg && rn != reg && rn != 15) {
                in_slot = true;
                slot_base = rn;
                slot_offset = offset;
                continue;
            } else if (!copy && !d.load && unconditional && d.opcode == "and" && d.imm && !d.setflags && rd == reg &&
                       *d.imm < 4096 && ((*d.imm + 1) & *d.imm) == 0) {
                return static_cast<std::uint32_t>(*d.imm + 1);
            } else if (may_write(d, reg)) {
                return std::nullopt;
            }
            if (source) {
                reg = *source;
                if (has_pending && pending.reg == reg) return count(pending.value, pending.guard);
            }
        }
        return std::nullopt;
    }

    // Finds the value given to `reg` by an earlier `adr` (add/sub reg, pc, #imm).
    std::optional<std::uint32_t> adr_value(std::uint32_t pc, std::uint32_t reg) {
        for (int back = 1; back <= 64; ++back) {
            const std::uint64_t address = static_cast<std::uint64_t>(pc) - 4u * back;
            if (!is_code(address)) return std::nullopt;
            const DecodedInstruction d = decode(static_cast<std::uint32_t>(address));
            if (d.kind == "branch" || d.kind == "call" || d.writes_pc) return std::nullopt;
            const std::uint32_t rn = field(d.raw, 19, 16), rd = field(d.raw, 15, 12);
            if (d.kind == "data_processing" && d.imm && !d.condition && rd == reg && rn == 15 &&
                (d.opcode == "add" || d.opcode == "sub"))
                return static_cast<std::uint32_t>(d.pc + 8 + (d.opcode == "add" ? *d.imm : -*d.imm));
            if (may_write(d, reg)) return std::nullopt;
        }
        return std::nullopt;
    }

    IndirectFlow indirect_flow(std::uint32_t pc) {
        IndirectFlow flow;
        const DecodedInstruction d = decode(pc);
        const std::uint32_t r = d.raw;
        if (is_return(d)) {
            flow.kind = SiteKind::Return;
            return flow;
        }
        if ((r & 0x0FFFFFF0) == 0x012FFF30) {  // blx register
            flow.kind = SiteKind::Call;
            return flow;
        }
        // mov lr, pc just before: an old-style call through a register or memory.
        if (in_text(static_cast<std::uint64_t>(pc) - 4) && (raw(pc - 4) & 0x0FFFFFFF) == 0x01A0E00F) {
            flow.kind = SiteKind::Call;
            return flow;
        }
        std::uint32_t index = r & 15u;
        std::uint32_t bound_pc = pc;
        std::optional<std::uint32_t> table;
        bool branch_table = false;
        if ((r & 0x0FFFFFF0) == 0x079FF100) {  // ldr pc, [pc, rN, lsl #2]
            table = pc + 8;
        } else if ((r & 0x0FF0FFF0) == 0x0790F100) {  // ldr pc, [rB, rN, lsl #2] after adr rB
            table = adr_value(pc, field(r, 19, 16));
        } else if ((r & 0x0FFFFFF0) == 0x008FF100) {  // add pc, pc, rN, lsl #2 into a branch table
            table = pc + 8;
            branch_table = true;
        } else if (((r & 0x0FFFFFF0) == 0x01A0F000 || (r & 0x0FFFFFF0) == 0x012FFF10) && !d.condition) {
            // mov pc, rJ or bx rJ after ldr rJ, [rB, rN, lsl #2] (clang at -O0).
            const std::uint32_t jump = r & 15u;
            for (int back = 1; back <= 4 && !table; ++back) {
                const std::uint64_t address = static_cast<std::uint64_t>(pc) - 4u * back;
                if (!is_code(address)) break;
                const DecodedInstruction load = decode(static_cast<std::uint32_t>(address));
                if ((load.raw & 0xFFF00FF0) == 0xE7900100 && field(load.raw, 15, 12) == jump) {
                    const std::uint32_t base = field(load.raw, 19, 16);
                    index = load.raw & 15u;
                    bound_pc = load.pc;
                    table = base == 15 ? std::optional<std::uint32_t>(load.pc + 8) : adr_value(load.pc, base);
                    if (index == jump || index == base) table.reset();
                    break;
                }
                if (load.kind == "branch" || load.kind == "call" || load.writes_pc || may_write(load, jump)) break;
            }
        }
        if (!table || index == 15) return flow;
        std::optional<std::uint32_t> count;
        if (auto audited = audited_tables_.find(*table); audited != audited_tables_.end() && !branch_table)
            count = audited->second;
        else
            count = table_bound(bound_pc, index, bound_pc == pc ? d.condition : std::nullopt);
        if (!count || *count == 0) return flow;
        std::vector<std::uint32_t> targets;
        for (std::uint32_t i = 0; i < *count; ++i) {
            const std::uint64_t slot = static_cast<std::uint64_t>(*table) + 4u * i;
            if (!in_text(slot)) return flow;
            std::uint32_t target = static_cast<std::uint32_t>(slot);
            if (!branch_table) {
                target = raw(static_cast<std::uint32_t>(slot));
                if (target % 4 != 0 || !in_text(target)) return flow;
            }
            targets.push_back(target);
        }
        flow.kind = SiteKind::JumpTable;
        flow.targets = std::move(targets);
        if (!branch_table) {
            flow.table_start = *table;
            flow.table_words = *count;
        }
        return flow;
    }

    // Pass 1: everything reachable, its call targets and its data words.
    void discover() {
        for (Word& w : words_) w.state &= AUDIT_DATA | FORCED_DATA;
        names_ = seeds_;
        conflict_ = false;
        std::deque<std::pair<std::uint32_t, bool>> work;  // address, speculative
        std::deque<std::uint32_t> after_calls;
        for (const auto& [entry, name] : names_) work.emplace_back(entry, false);
        while (!work.empty() || !after_calls.empty()) {
            std::uint32_t pc;
            bool speculative = true;
            if (!work.empty()) {
                std::tie(pc, speculative) = work.front();
                work.pop_front();
            } else {
                // Walked last, when every pool that the reached loads address is known.
                pc = after_calls.front();
                after_calls.pop_front();
                if ((in_text(pc) && (word(pc).state & WALKED)) || !plausible_return(pc)) continue;
            }
            while (is_code(pc) && !(word(pc).state & WALKED)) {
                word(pc).state |= WALKED | (speculative ? SPECULATIVE : 0);
                const Word w = info(pc);
                note_literal(w, speculative);
                const bool conditional = w.flags & CONDITIONAL;
                if (w.flags & BRANCH) {
                    work.emplace_back(w.target, speculative);
                    if (!conditional) break;
                } else if (w.flags & CALL) {
                    if (!(w.flags & THUMB) && is_code(w.target) && !names_.contains(w.target)) {
                        names_.emplace(w.target, std::string());
                        work.emplace_back(w.target, speculative);
                    }
                    // A conditional call surely continues when it is not taken.
                    if (!conditional) {
                        after_calls.push_back(pc + 4);
                        break;
                    }
                } else if (w.flags & WRITES_PC) {
                    const IndirectFlow flow = indirect_flow(pc);
                    for (std::uint32_t i = 0; i < flow.table_words; ++i)
                        mark_data(static_cast<std::uint64_t>(flow.table_start) + 4 * i, speculative);
                    for (std::uint32_t target : flow.targets) work.emplace_back(target, speculative);
                    if (flow.kind == SiteKind::Call && !conditional) {
                        after_calls.push_back(pc + 4);
                        break;
                    }
                    if (!conditional) break;
                }
                pc += 4;
            }
        }
    }

    // Pass 2: one function's graph.
    FunctionGraph build_function(std::uint32_t entry, const std::string& name) {
        FunctionGraph f;
        f.entry = entry;
        f.name = name.empty() ? "sub_" + hex8(entry) : name;
        // Reached instructions and the leaders that start blocks.
        std::set<std::uint32_t> reached, leaders{entry};
        std::map<std::uint32_t, std::vector<Edge>> edges;  // by instruction pc
        std::vector<std::uint32_t> work{entry};
        // Where a path may continue: own code that is not another function's entry.
        auto continues = [&](std::uint64_t address) {
            return (address == entry || !names_.contains(static_cast<std::uint32_t>(address))) && is_code(address);
        };
        if (!is_code(entry)) f.closed = false;
        while (!work.empty()) {
            std::uint32_t pc = work.back();
            work.pop_back();
            while (!reached.contains(pc) && continues(pc)) {
                reached.insert(pc);
                const Word w = info(pc);
                const bool conditional = w.flags & CONDITIONAL;
                bool ends = false, falls = true;
                // A closed function holds only words that an executor runs.
                if (!(w.flags & SUPPORTED)) {
                    f.closed = false;
                    f.indirect.push_back({pc, SiteKind::Unsupported, false});
                }
                auto intra = [&](std::uint32_t target, EdgeKind kind) {
                    if (!continues(target)) {
                        f.closed = false;
                        f.indirect.push_back({pc, SiteKind::InvalidTarget, false});
                        return;
                    }
                    leaders.insert(target);
                    edges[pc].push_back({target, kind});
                    work.push_back(target);
                };
                if (w.flags & BRANCH) {
                    ends = true;
                    falls = conditional;
                    if (w.target != entry && names_.contains(w.target))
                        f.tail_calls.emplace_back(pc, w.target);
                    else
                        intra(w.target, EdgeKind::Branch);
                } else if (w.flags & CALL) {
                    ends = true;
                    falls = conditional || plausible_return(pc + 4);
                    f.calls.emplace_back(pc, w.target);
                } else if (w.flags & WRITES_PC) {
                    ends = true;
                    const IndirectFlow flow = indirect_flow(pc);
                    falls = conditional || (flow.kind == SiteKind::Call && plausible_return(pc + 4));
                    f.indirect.push_back({pc, flow.kind, flow.kind != SiteKind::Register});
                    if (flow.kind == SiteKind::Register) f.closed = false;
                    for (std::uint32_t target : flow.targets) {
                        if (target != entry && names_.contains(target))
                            f.tail_calls.emplace_back(pc, target);
                        else
                            intra(target, EdgeKind::JumpTable);
                    }
                }
                // Running on into another function's entry is a tail call,
                // except after a call, where it means that the callee does
                // not return.
                const bool into_function = pc + 4 != entry && names_.contains(pc + 4) && is_code(pc + 4);
                if (falls && into_function && !(w.flags & CALL)) f.tail_calls.emplace_back(pc, pc + 4);
                if (ends) {
                    if (falls && continues(static_cast<std::uint64_t>(pc) + 4)) {
                        leaders.insert(pc + 4);
                        edges[pc].push_back({pc + 4, EdgeKind::Fallthrough});
                        work.push_back(pc + 4);
                    }
                    break;
                }
                if (continues(static_cast<std::uint64_t>(pc) + 4)) edges[pc].push_back({pc + 4, EdgeKind::Fallthrough});
                pc += 4;
            }
        }
        // Blocks: from each reached leader up to the next leader or the end of
        // its straight line.
        for (std::uint32_t start : leaders) {
            if (!reached.contains(start)) continue;
            std::uint32_t pc = start;
            Block block;
            block.pc = start;
            while (true) {
                auto e = edges.find(pc);
                const bool next_inside = reached.contains(pc + 4) && !leaders.contains(pc + 4);
                const bool straight = e != edges.end() && e->second.size() == 1 &&
                                      e->second[0].kind == EdgeKind::Fallthrough && e->second[0].site == pc + 4;
                if (next_inside && straight && !(info(pc).flags & TRANSFER)) {
                    pc += 4;
                    continue;
                }
                if (e != edges.end()) block.successors = e->second;
                break;
            }
            block.end = pc + 4;
            std::sort(block.successors.begin(), block.successors.end());
            block.successors.erase(std::unique(block.successors.begin(), block.successors.end()),
                                   block.successors.end());
            f.blocks.push_back(std::move(block));
        }
        std::sort(f.calls.begin(), f.calls.end());
        std::sort(f.tail_calls.begin(), f.tail_calls.end());
        f.tail_calls.erase(std::unique(f.tail_calls.begin(), f.tail_calls.end()), f.tail_calls.end());
        std::stable_sort(f.indirect.begin(), f.indirect.end(),
                         [](const IndirectSite& a, const IndirectSite& b) { return a.site < b.site; });
        return f;
    }

    const ProgramInputs& inputs_;
    std::uint32_t text_begin_ = 0;
    std::uint64_t text_end_ = 0;
    std::vector<Word> words_;
    bool conflict_ = false;
    std::map<std::uint32_t, std::uint32_t> audited_tables_;  // table start -> words
    std::map<std::uint32_t, std::string> seeds_;             // inventory entries and the entry point
    std::map<std::uint32_t, std::string> names_;             // function entries
    std::vector<FunctionGraph> functions_;                   // by entry
};

// The document, compact, keys sorted, written as it goes: a large program
// never exists as a JSON tree. Block ids follow the blocks' order by address,
// so equal inputs give equal documents; a block that several functions share
// appears once with the union of their successors.
void Builder::write(std::ostream& out) {
    struct Ref {
        std::uint32_t pc, end, function, block;
    };
    std::vector<Ref> refs;
    for (std::uint32_t f = 0; f < functions_.size(); ++f)
        for (std::uint32_t b = 0; b < functions_[f].blocks.size(); ++b)
            refs.push_back({functions_[f].blocks[b].pc, functions_[f].blocks[b].end, f, b});
    std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
        return std::tie(a.pc, a.end, a.function, a.block) < std::tie(b.pc, b.end, b.function, b.block);
    });
    // Interval of each unique block, by id.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
    out << "{\"base\":" << inputs_.base << ",\"blocks\":[";
    for (std::size_t i = 0; i < refs.size();) {
        std::size_t j = i;
        std::vector<Edge> successors;
        for (; j < refs.size() && refs[j].pc == refs[i].pc && refs[j].end == refs[i].end; ++j) {
            const auto& own = functions_[refs[j].function].blocks[refs[j].block].successors;
            successors.insert(successors.end(), own.begin(), own.end());
        }
        std::sort(successors.begin(), successors.end());
        successors.erase(std::unique(successors.begin(), successors.end()), successors.end());
        out << (intervals.empty() ? "" : ",") << "{\"end_pc\":" << refs[i].end << ",\"id\":" << intervals.size()
            << ",\"pc\":" << refs[i].pc << ",\"successors\":[";
        for (std::size_t s = 0; s < successors.size(); ++s)
            out << (s ? "," : "") << "{\"kind\":\"" << edge_name(successors[s].kind) << "\",\"site\":"
                << successors[s].site << "}";
        out << "]}";
        intervals.emplace_back(refs[i].pc, refs[i].end);
        i = j;
    }
    out << "],\"code_sha256\":\"" << sha256_hex(inputs_.code) << "\",\"format\":\"" << PROGRAM_FORMAT
        << "\",\"functions\":[";
    auto write_pairs = [&](const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
        out << '[';
        for (std::size_t i = 0; i < pairs.size(); ++i)
            out << (i ? "," : "") << "{\"site\":" << pairs[i].first << ",\"target\":" << pairs[i].second << "}";
        out << ']';
    };
    for (std::size_t f = 0; f < functions_.size(); ++f) {
        const FunctionGraph& g = functions_[f];
        out << (f ? "," : "") << "{\"blocks\":[";
        for (std::size_t b = 0; b < g.blocks.size(); ++b) {
            const auto id = std::lower_bound(intervals.begin(), intervals.end(),
                                             std::make_pair(g.blocks[b].pc, g.blocks[b].end)) -
                            intervals.begin();
            out << (b ? "," : "") << id;
        }
        out << "],\"closed_static_cfg\":" << (g.closed ? "true" : "false") << ",\"direct_calls\":";
        write_pairs(g.calls);
        out << ",\"entry\":" << g.entry << ",\"indirect_sites\":[";
        for (std::size_t i = 0; i < g.indirect.size(); ++i)
            out << (i ? "," : "") << "{\"kind\":\"" << site_name(g.indirect[i].kind)
                << "\",\"resolved\":" << (g.indirect[i].resolved ? "true" : "false")
                << ",\"site\":" << g.indirect[i].site << "}";
        out << "],\"name\":";
        write_json_string(out, g.name);
        out << ",\"tail_calls\":";
        write_pairs(g.tail_calls);
        out << '}';
    }
    out << "]}\n";
}

void extract(const ProgramInputs& inputs, const std::vector<DataRange>& ranges, std::ostream& out) {
    Builder builder(inputs, ranges);
    builder.run();
    builder.write(out);
}

}  // namespace

void write_program(const ProgramInputs& inputs, std::ostream& out) { extract(inputs, {}, out); }

nlohmann::json extract_program(const ProgramInputs& inputs) {
    std::ostringstream text;
    write_program(inputs, text);
    return nlohmann::json::parse(text.str());
}

std::vector<EntrySeed> read_inventory(const std::filesystem::path& path) {
    const CsvTable table = read_csv(path, "inventory");
    if (!table.columns.contains("entry"))
        throw std::runtime_error("the inventory has no 'entry' column: " + path.string());
    std::vector<EntrySeed> seeds;
    for (std::size_t row = 0; row < table.rows.size(); ++row)
        seeds.push_back({address_field(table, row, "entry", path), field(table, row, "name")});
    return seeds;
}

int main(const std::vector<std::string>& arguments, std::ostream& diagnostics) {
    try {
        std::map<std::string, std::string> values;
        bool force = false;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& option = arguments[i];
            if (option == "--force") {
                force = true;
                continue;
            }
            static const std::set<std::string> WITH_VALUE{"--code", "--inventory", "--boundary-audit", "--base",
                                                          "--executable-size", "--output"};
            if (!WITH_VALUE.contains(option)) throw UsageError("unknown argument: " + option);
            if (i + 1 >= arguments.size()) throw UsageError(option + " needs a value");
            if (!values.emplace(option, arguments[++i]).second) throw UsageError(option + " is given twice");
        }
        for (const char* required : {"--code", "--inventory", "--output"})
            if (!values.contains(required)) throw UsageError(std::string(required) + " is required");
        ProgramInputs inputs;
        for (const char* number : {"--base", "--executable-size"}) {
            if (!values.contains(number)) continue;
            auto value = parse_hex(values[number]);
            if (!value) throw UsageError(std::string(number) + " must be a hexadecimal number such as 0x100000");
            (std::string(number) == "--base" ? inputs.base : inputs.executable_size) = *value;
        }
        const std::filesystem::path output = values["--output"];
        if (!force && std::filesystem::exists(output))
            throw std::runtime_error("the output exists (give --force to replace it): " + output.string());
        std::string code;
        try {
            code = read_file_bytes(values["--code"]);
        } catch (const std::filesystem::filesystem_error& error) {
            throw std::runtime_error("cannot read the code image: " + std::string(error.what()));
        }
        inputs.code = std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
        inputs.entries = read_inventory(values["--inventory"]);
        std::vector<DataRange> ranges;
        if (values.contains("--boundary-audit")) ranges = read_boundary_audit(values["--boundary-audit"]);
        write_file_atomically(output, [&](std::ostream& out) { extract(inputs, ranges, out); });
        return 0;
    } catch (const UsageError& error) {
        diagnostics << "kelvo-whole-aot-program: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        diagnostics << "kelvo-whole-aot-program: " << error.what() << "\n";
        return 1;
    }
}

int main(const std::vector<std::string>& arguments) { return main(arguments, std::cerr); }

}  // namespace kelvo::whole_aot_program
