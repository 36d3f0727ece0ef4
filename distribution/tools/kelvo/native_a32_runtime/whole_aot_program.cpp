// Kelvo structural program builder.
//
// Two passes over the text segment:
//  1. Discovery walks everything reachable from the seeds, collecting new
//     function entries (direct call targets) and data words (literal pools
//     addressed by pc-relative loads, jump tables). The fall-through after a
//     call is walked last, when every pool that the reached loads address is
//     known, because a call to a function that does not return is often the
//     last instruction before a pool.
//  2. Each function's control-flow graph is then built from its entry with
//     the final sets: a direct branch to another function's entry is a tail
//     call, a data word or an undefined word ends a path, and blocks are cut
//     at every branch target and after every control transfer.
#include "whole_aot_program.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "kelvo_pack/arm_decode.h"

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

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
    static const char* const DIGITS = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += DIGITS[digest[i] >> 4];
        text += DIGITS[digest[i] & 15];
    }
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

struct IndirectSite {
    std::uint32_t site;
    std::string kind;  // "return", "jump_table", "call", "register"
    bool resolved;
};

struct Successor {
    std::uint32_t site;
    std::string kind;
    bool operator<(const Successor& other) const {
        return std::tie(site, kind) < std::tie(other.site, other.kind);
    }
};

struct FunctionGraph {
    std::uint32_t entry = 0;
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;  // [pc, end_pc)
    std::map<std::uint32_t, std::set<Successor>> successors;      // by block pc
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;      // site, target
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tail_calls;  // site, target
    std::vector<IndirectSite> indirect;
    bool closed = true;
};

// How an instruction that writes the pc from a register or memory transfers control.
struct IndirectFlow {
    std::string kind;                    // "return", "jump_table", "call", "register"
    std::vector<std::uint32_t> targets;  // jump table cases
    std::uint32_t table_start = 0;       // data words of an address table
    std::uint32_t table_words = 0;
};

class Builder {
public:
    Builder(const ProgramInputs& inputs, const std::vector<DataRange>& ranges) : inputs_(inputs) {
        std::uint64_t text = inputs.executable_size == 0 ? inputs.code.size()
                                                         : std::min<std::uint64_t>(inputs.executable_size,
                                                                                   inputs.code.size());
        text -= text % 4;
        text_begin_ = inputs.base;
        text_end_ = static_cast<std::uint64_t>(inputs.base) + text;
        data_.assign(static_cast<std::size_t>(text / 4), false);
        for (const DataRange& range : ranges) {
            const std::uint64_t first = std::max<std::uint64_t>(range.start & ~3u, text_begin_);
            const std::uint64_t last = std::min<std::uint64_t>(range.end, text_end_);
            for (std::uint64_t a = first; a < last; a += 4) mark_data(static_cast<std::uint32_t>(a));
            if (range.kind == "jump_table" && range.end > range.start)
                audited_tables_[range.start] = (range.end - range.start + 3) / 4;
        }
        for (const EntrySeed& seed : inputs.entries) {
            if (!in_text(seed.entry) || seed.entry % 4 != 0)
                throw std::runtime_error("inventory entry 0x" + hex8(seed.entry) + " lies outside the text segment");
            auto [it, inserted] = names_.emplace(seed.entry, seed.name);
            if (!inserted && it->second.empty()) it->second = seed.name;
        }
        // The entry point of a 3DS application is the first word of its text.
        if (text > 0 && !names_.contains(text_begin_) && decode(text_begin_).valid())
            names_.emplace(text_begin_, "entrypoint");
    }

    nlohmann::json run() {
        discover();
        std::vector<FunctionGraph> functions;
        for (const auto& [entry, name] : names_) functions.push_back(build_function(entry, name));
        return document(functions);
    }

private:
    bool in_text(std::uint64_t address) const { return address >= text_begin_ && address + 4 <= text_end_; }
    bool is_data(std::uint32_t address) const { return data_[(address - text_begin_) / 4]; }
    void mark_data(std::uint32_t address) {
        if (in_text(address)) data_[(address - text_begin_) / 4] = true;
    }
    // An address that can hold an instruction of this program. The zero word
    // (andeq r0, r0, r0) is the padding that linkers put after the last
    // function and between sections; no compiler emits it as code.
    bool is_code(std::uint32_t address) {
        if (address % 4 != 0 || !in_text(address) || is_data(address)) return false;
        const DecodedInstruction& d = decode(address);
        return d.valid() && d.raw != 0;
    }

    const DecodedInstruction& decode(std::uint32_t address) {
        auto it = cache_.find(address);
        if (it == cache_.end())
            it = cache_.emplace(address, decode_arm(inputs_.code, address - text_begin_, address)).first;
        return it->second;
    }

    void note_literal(const DecodedInstruction& d) {
        if (!d.literal) return;
        const std::uint32_t first = *d.literal & ~3u;
        const std::uint32_t last = (*d.literal + d.literal_bytes - 1) & ~3u;
        for (std::uint64_t a = first; a <= last; a += 4) mark_data(static_cast<std::uint32_t>(a));
    }

    static bool is_return(const DecodedInstruction& d) {
        const std::uint32_t r = d.raw;
        if ((r & 0x0FFFFFFF) == 0x012FFF1E) return true;  // bx lr
        if ((r & 0x0FFFFFFF) == 0x01A0F00E) return true;  // mov pc, lr
        if (d.opcode == "ldm" && (r & 0x8000u) != 0) return true;  // ldm/pop with pc
        if ((r & 0x0FFFFFFF) == 0x049DF004) return true;  // ldr pc, [sp], #4
        return false;
    }

    // The number of cases of a table indexed by `index`: the bound of the
    // nearest earlier `cmp index, #K`, when the jump itself or a branch in
    // between leaves out every index above K.
    std::optional<std::uint32_t> table_bound(std::uint32_t pc, std::uint32_t index, bool guarded) {
        for (int back = 1; back <= 8; ++back) {
            const std::uint64_t address = static_cast<std::uint64_t>(pc) - 4u * back;
            if (!in_text(address) || is_data(static_cast<std::uint32_t>(address))) return std::nullopt;
            const DecodedInstruction& d = decode(static_cast<std::uint32_t>(address));
            if (!d.valid()) return std::nullopt;
            const std::uint32_t rn = (d.raw >> 16) & 15u, rd = (d.raw >> 12) & 15u;
            if (d.kind == "branch" && d.condition && (*d.condition == "hi" || *d.condition == "cs")) guarded = true;
            if (d.opcode == "cmp" && d.imm && !d.condition && rn == index)
                return guarded && *d.imm < 4096 ? std::optional<std::uint32_t>(*d.imm + 1) : std::nullopt;
            // and index, rX, #2^k-1 bounds the index by itself.
            if (d.opcode == "and" && d.imm && !d.condition && !d.setflags && rd == index && *d.imm < 4096 &&
                ((*d.imm + 1) & *d.imm) == 0)
                return static_cast<std::uint32_t>(*d.imm + 1);
            if ((d.kind == "data_processing" || d.load) && rd == index) return std::nullopt;
            if (d.kind == "call" || d.kind == "indirect_branch") return std::nullopt;
        }
        return std::nullopt;
    }

    // Finds the value given to `reg` by an earlier `adr` (add/sub reg, pc, #imm).
    std::optional<std::uint32_t> adr_value(std::uint32_t pc, std::uint32_t reg) {
        for (int back = 1; back <= 8; ++back) {
            const std::uint64_t address = static_cast<std::uint64_t>(pc) - 4u * back;
            if (!in_text(address) || is_data(static_cast<std::uint32_t>(address))) return std::nullopt;
            const DecodedInstruction& d = decode(static_cast<std::uint32_t>(address));
            const std::uint32_t rn = (d.raw >> 16) & 15u, rd = (d.raw >> 12) & 15u;
            if (d.kind == "data_processing" && d.imm && !d.condition && rd == reg && rn == 15 &&
                (d.opcode == "add" || d.opcode == "sub"))
                return static_cast<std::uint32_t>(d.pc + 8 + (d.opcode == "add" ? *d.imm : -*d.imm));
            if ((d.kind == "data_processing" || d.load) && rd == reg) return std::nullopt;
        }
        return std::nullopt;
    }

    IndirectFlow indirect_flow(const DecodedInstruction& d) {
        IndirectFlow flow;
        const std::uint32_t r = d.raw;
        if (is_return(d)) {
            flow.kind = "return";
            return flow;
        }
        if ((r & 0x0FFFFFF0) == 0x012FFF30) {  // blx register
            flow.kind = "call";
            return flow;
        }
        // mov lr, pc just before: an old-style call through a register or memory.
        if (in_text(static_cast<std::uint64_t>(d.pc) - 4) && (decode(d.pc - 4).raw & 0x0FFFFFFF) == 0x01A0E00F) {
            flow.kind = "call";
            return flow;
        }
        flow.kind = "register";
        const std::uint32_t index = r & 15u;
        const bool guarded = d.condition && *d.condition == "ls";
        std::optional<std::uint32_t> table;
        bool branch_table = false;
        if ((r & 0x0FFFFFF0) == 0x079FF100) {  // ldr pc, [pc, rN, lsl #2]
            table = d.pc + 8;
        } else if ((r & 0x0FF0FFF0) == 0x0790F100) {  // ldr pc, [rB, rN, lsl #2] after adr rB
            table = adr_value(d.pc, (r >> 16) & 15u);
        } else if ((r & 0x0FFFFFF0) == 0x008FF100) {  // add pc, pc, rN, lsl #2 into a branch table
            table = d.pc + 8;
            branch_table = true;
        }
        if (!table || index == 15) return flow;
        std::optional<std::uint32_t> count;
        if (auto audited = audited_tables_.find(*table); audited != audited_tables_.end() && !branch_table)
            count = audited->second;
        else
            count = table_bound(d.pc, index, guarded);
        if (!count || *count == 0) return flow;
        std::vector<std::uint32_t> targets;
        for (std::uint32_t i = 0; i < *count; ++i) {
            const std::uint64_t slot = static_cast<std::uint64_t>(*table) + 4u * i;
            if (!in_text(slot)) return flow;
            std::uint32_t target = static_cast<std::uint32_t>(slot);
            if (!branch_table) {
                const std::size_t offset = slot - text_begin_;
                target = static_cast<std::uint32_t>(inputs_.code[offset]) |
                         (static_cast<std::uint32_t>(inputs_.code[offset + 1]) << 8) |
                         (static_cast<std::uint32_t>(inputs_.code[offset + 2]) << 16) |
                         (static_cast<std::uint32_t>(inputs_.code[offset + 3]) << 24);
                if (target % 4 != 0 || !in_text(target)) return flow;
            }
            targets.push_back(target);
        }
        flow.kind = "jump_table";
        flow.targets = std::move(targets);
        if (!branch_table) {
            flow.table_start = *table;
            flow.table_words = *count;
        }
        return flow;
    }

    // Pass 1: everything reachable, its call targets and its data words.
    void discover() {
        std::deque<std::uint32_t> work, after_calls;
        std::unordered_set<std::uint32_t> seen;
        for (const auto& [entry, name] : names_) work.push_back(entry);
        auto push = [&](std::deque<std::uint32_t>& queue, std::uint32_t address) {
            if (!seen.contains(address)) queue.push_back(address);
        };
        while (!work.empty() || !after_calls.empty()) {
            std::deque<std::uint32_t>& queue = work.empty() ? after_calls : work;
            std::uint32_t pc = queue.front();
            queue.pop_front();
            while (!seen.contains(pc) && is_code(pc)) {
                seen.insert(pc);
                const DecodedInstruction& d = decode(pc);
                note_literal(d);
                const bool conditional = d.condition.has_value();
                if (d.kind == "branch") {
                    push(work, *d.target);
                    if (!conditional) break;
                } else if (d.kind == "call") {
                    if (!d.thumb_target && d.target && is_code(*d.target) && !names_.contains(*d.target)) {
                        names_.emplace(*d.target, std::string());
                        push(work, *d.target);
                    }
                    push(after_calls, pc + 4);
                    break;
                } else if (d.writes_pc) {
                    IndirectFlow flow = indirect_flow(d);
                    for (std::uint32_t i = 0; i < flow.table_words; ++i) mark_data(flow.table_start + 4 * i);
                    for (std::uint32_t target : flow.targets) push(work, target);
                    if (flow.kind == "call") {
                        push(after_calls, pc + 4);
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
        std::map<std::uint32_t, std::vector<Successor>> edges;  // by instruction pc
        std::vector<std::uint32_t> work{entry};
        // Where a path may continue: own code that is not another function's entry.
        auto continues = [&](std::uint32_t address) {
            return (address == entry || !names_.contains(address)) && is_code(address);
        };
        if (!is_code(entry)) f.closed = false;
        while (!work.empty()) {
            std::uint32_t pc = work.back();
            work.pop_back();
            while (!reached.contains(pc) && continues(pc)) {
                reached.insert(pc);
                const DecodedInstruction& d = decode(pc);
                const bool conditional = d.condition.has_value();
                bool ends = false, falls = true;
                auto intra = [&](std::uint32_t target, const char* kind) {
                    if (!continues(target)) {
                        f.closed = false;
                        f.indirect.push_back({pc, "invalid_target", false});
                        return;
                    }
                    leaders.insert(target);
                    edges[pc].push_back({target, kind});
                    work.push_back(target);
                };
                if (d.kind == "branch") {
                    ends = true;
                    falls = conditional;
                    if (*d.target != entry && names_.contains(*d.target))
                        f.tail_calls.emplace_back(pc, *d.target);
                    else
                        intra(*d.target, "branch");
                } else if (d.kind == "call") {
                    ends = true;
                    f.calls.emplace_back(pc, *d.target);
                } else if (d.writes_pc) {
                    ends = true;
                    IndirectFlow flow = indirect_flow(d);
                    falls = conditional || flow.kind == "call";
                    f.indirect.push_back({pc, flow.kind, flow.kind != "register"});
                    if (flow.kind == "register") f.closed = false;
                    for (std::uint32_t target : flow.targets) {
                        if (target != entry && names_.contains(target))
                            f.tail_calls.emplace_back(pc, target);
                        else
                            intra(target, "jump_table");
                    }
                }
                // Running on into another function's entry is a tail call,
                // except after a call, where it means that the callee does
                // not return.
                const bool into_function = pc + 4 != entry && names_.contains(pc + 4) && is_code(pc + 4);
                if (falls && into_function && d.kind != "call") f.tail_calls.emplace_back(pc, pc + 4);
                if (ends) {
                    if (falls && continues(pc + 4)) {
                        leaders.insert(pc + 4);
                        edges[pc].push_back({pc + 4, "fallthrough"});
                        work.push_back(pc + 4);
                    }
                    break;
                }
                if (continues(pc + 4)) edges[pc].push_back({pc + 4, "fallthrough"});
                pc += 4;
            }
        }
        // Blocks: from each reached leader up to the next leader or the end of
        // its straight line.
        for (std::uint32_t start : leaders) {
            if (!reached.contains(start)) continue;
            std::uint32_t pc = start;
            std::set<Successor> out;
            while (true) {
                auto e = edges.find(pc);
                const bool next_inside = reached.contains(pc + 4) && !leaders.contains(pc + 4);
                const bool straight = e != edges.end() && e->second.size() == 1 &&
                                      e->second[0].kind == "fallthrough" && e->second[0].site == pc + 4;
                if (next_inside && straight && !ends_block(pc)) {
                    pc += 4;
                    continue;
                }
                if (e != edges.end()) out.insert(e->second.begin(), e->second.end());
                break;
            }
            f.blocks.emplace_back(start, pc + 4);
            f.successors[start] = std::move(out);
        }
        std::sort(f.calls.begin(), f.calls.end());
        std::sort(f.tail_calls.begin(), f.tail_calls.end());
        f.tail_calls.erase(std::unique(f.tail_calls.begin(), f.tail_calls.end()), f.tail_calls.end());
        std::sort(f.indirect.begin(), f.indirect.end(),
                  [](const IndirectSite& a, const IndirectSite& b) { return a.site < b.site; });
        return f;
    }

    bool ends_block(std::uint32_t pc) {
        const DecodedInstruction& d = decode(pc);
        return d.kind == "branch" || d.kind == "call" || d.writes_pc;
    }

    nlohmann::json document(const std::vector<FunctionGraph>& functions) {
        // Block ids follow the blocks' order by address, so equal inputs give
        // equal documents.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<Successor>> blocks;
        for (const FunctionGraph& f : functions)
            for (const auto& interval : f.blocks) {
                const auto& successors = f.successors.at(interval.first);
                blocks[interval].insert(successors.begin(), successors.end());
            }
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ids;
        nlohmann::json block_list = nlohmann::json::array();
        for (const auto& [interval, successors] : blocks) {
            const auto id = static_cast<std::uint32_t>(ids.size());
            ids[interval] = id;
            nlohmann::json out = nlohmann::json::array();
            for (const Successor& s : successors) out.push_back({{"site", s.site}, {"kind", s.kind}});
            block_list.push_back({{"id", id}, {"pc", interval.first}, {"end_pc", interval.second}, {"successors", out}});
        }
        nlohmann::json function_list = nlohmann::json::array();
        for (const FunctionGraph& f : functions) {
            nlohmann::json block_ids = nlohmann::json::array(), calls = nlohmann::json::array(),
                           tails = nlohmann::json::array(), indirect = nlohmann::json::array();
            for (const auto& interval : f.blocks) block_ids.push_back(ids.at(interval));
            for (const auto& [site, target] : f.calls) calls.push_back({{"site", site}, {"target", target}});
            for (const auto& [site, target] : f.tail_calls) tails.push_back({{"site", site}, {"target", target}});
            for (const IndirectSite& s : f.indirect)
                indirect.push_back({{"site", s.site}, {"kind", s.kind}, {"resolved", s.resolved}});
            function_list.push_back({{"entry", f.entry},
                                     {"name", f.name},
                                     {"blocks", block_ids},
                                     {"closed_static_cfg", f.closed},
                                     {"direct_calls", calls},
                                     {"tail_calls", tails},
                                     {"indirect_sites", indirect}});
        }
        return {{"format", PROGRAM_FORMAT},
                {"code_sha256", sha256_hex(inputs_.code)},
                {"base", inputs_.base},
                {"blocks", block_list},
                {"functions", function_list}};
    }

    const ProgramInputs& inputs_;
    std::uint32_t text_begin_ = 0;
    std::uint64_t text_end_ = 0;
    std::vector<bool> data_;
    std::map<std::uint32_t, std::uint32_t> audited_tables_;  // table start -> words
    std::map<std::uint32_t, std::string> names_;             // function entries
    std::unordered_map<std::uint32_t, DecodedInstruction> cache_;
};

nlohmann::json extract(const ProgramInputs& inputs, const std::vector<DataRange>& ranges) {
    Builder builder(inputs, ranges);
    return builder.run();
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the code image: " + path.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes beside the target and renames, so the output is complete or absent.
void write_atomically(const std::filesystem::path& path, const std::string& text) {
    std::random_device random;
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + hex8(random()) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write the program: " + temporary.string());
        out << text;
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(temporary);
            throw std::runtime_error("cannot write the program: " + temporary.string());
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary);
        throw std::runtime_error("cannot write the program: " + path.string() + ": " + error.message());
    }
}

}  // namespace

nlohmann::json extract_program(const ProgramInputs& inputs) { return extract(inputs, {}); }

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
        const std::vector<std::uint8_t> code = read_bytes(values["--code"]);
        inputs.code = code;
        inputs.entries = read_inventory(values["--inventory"]);
        std::vector<DataRange> ranges;
        if (values.contains("--boundary-audit")) ranges = read_boundary_audit(values["--boundary-audit"]);
        const nlohmann::json program = extract(inputs, ranges);
        write_atomically(output, program.dump(2, ' ', true) + "\n");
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
