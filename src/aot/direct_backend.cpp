/*
 * Turns a structural program, a function selection and a code image into a Windows plugin by way
 * of generated LLVM IR, llc and a COFF linker. load_direct_program decodes the selected functions
 * into packed operations and a dispatch table, shard_functions spreads them over IR units, and
 * render_ir_files writes the units and computes their object keys. build_direct_aot_plugin drives
 * these steps in a directory named by a hash of the inputs, compiles the units that lack a
 * matching object, links, and writes the manifest last. Shards, dispatch owners and the registry's
 * function table all index the same list, sorted by entry.
 */
#include "aot/direct_backend.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include "aot/fault_points.h"
#include "foundation/build_progress.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/host.h"
#include "foundation/layout.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "foundation/thread_pool.h"
#include "kelvo_pack/arm_decode.h"
#include "kelvo_pack/arm_ir.h"

namespace vornak::aot {

namespace fs = std::filesystem;

namespace {

constexpr const char* PROGRAM_FORMAT = "kelvo_whole_aot_program_v1";
constexpr const char* SELECTION_FORMAT = "kelvo_whole_aot_function_selection_v1";
constexpr const char* MANIFEST_NAME = "direct-aot.json";
// The refusal texts in build_direct_aot_plugin spell out 512 and 32, so they must change together
// with these two limits.
constexpr int MAX_SHARDS = 512;
constexpr int MAX_JOBS = 32;
// Generous bounds: a tool that hangs must not hold the build forever.
constexpr double COMPILE_TIMEOUT_SECONDS = 3600;
constexpr double LINK_TIMEOUT_SECONDS = 3600;
// Diagnostics beyond this many characters are cut from the front.
constexpr std::size_t DIAGNOSTIC_CHARACTERS = 16000;

// Being noreturn, it lets functions such as opcode_of end in a refusal without a return value.
[[noreturn]] void refuse(const std::string& message) { throw DirectAotError(message); }

// Fills from the right, one digit for every four bits, and keeps leading zeros: 0x8000 gives
// 00008000. Shards and registry both build symbol names from it, so its form must be the same for
// both.
std::string hex8(std::uint32_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) {
        text[i] = DIGITS[value & 0xF];
    }
    return text;
}

// Pads to eight digits but takes wider values: sixteen digits, the prefix and the terminator need
// 19 of the 20 characters.
std::string address_text(std::uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// ---- classifying one instruction --------------------------------------------

bool is_register_branch(std::uint32_t raw) {
    // The mask drops the condition in the top four bits and the register in the lowest four. bx
    // lr, 0xE12FFF1E, is thereby reduced to 0x012FFF10.
    const std::uint32_t form = raw & 0x0FFFFFF0;
    return form == 0x012FFF10 || form == 0x012FFF30;
}

// Asks the core translator first, then the two VFP tests, and gives nothing when none of them
// takes the word, which leaves the refusal to opcode_of. A core category without a mapping stops
// the build at once, because the translator and this table then disagree.
std::optional<DirectOpcode> core_opcode(const kelvo::DecodedInstruction& decoded) {
    if (decoded.state != "arm") {
        return std::nullopt;
    }
    if (kelvo::arm_core_supported(decoded.raw)) {
        const std::string category = kelvo::arm_core_runtime_category(decoded.raw);
        if (category == "system") {
            return DirectOpcode::CoreSystem;
        }
        if (category == "alu") {
            return DirectOpcode::CoreAlu;
        }
        if (category == "memory") {
            return DirectOpcode::CoreMemory;
        }
        refuse("A32 translator gave an unknown runtime category '" + category + "' for instruction " +
               address_text(decoded.pc));
    }
    if (kelvo::arm_vfp_transport_supported(decoded.raw)) {
        return DirectOpcode::VfpTransport;
    }
    if (kelvo::arm_vfp_scalar_supported(decoded.raw)) {
        return DirectOpcode::VfpScalar;
    }
    return std::nullopt;
}

// Tries the dedicated opcodes first. Whatever no branch returns for, such as a data-processing
// instruction other than mov, add, sub or cmp, goes on to core_opcode. An instruction that is
// unknown there too ends the build, so no selected function is emitted with an operation left out.
DirectOpcode opcode_of(const kelvo::DecodedInstruction& decoded) {
    const std::string& kind = decoded.kind;
    if (kind == "data_processing") {
        if (decoded.opcode == "mov") {
            // The test asks whether an immediate is present, not whether it is nonzero, so a mov
            // of #0 is still MovImm.
            return decoded.imm ? DirectOpcode::MovImm : DirectOpcode::MovReg;
        }
        if (decoded.opcode == "add") {
            return DirectOpcode::Add;
        }
        if (decoded.opcode == "sub") {
            return DirectOpcode::Sub;
        }
        if (decoded.opcode == "cmp") {
            return DirectOpcode::Cmp;
        }
    } else if (kind == "memory") {
        return decoded.load ? DirectOpcode::Ldr32 : DirectOpcode::Str32;
    } else if ((kind == "call" || kind == "branch") && decoded.target && !decoded.thumb_target) {
        // A branch without a known target, or one into Thumb code, does not get here; it goes on
        // to core_opcode and is refused if nothing there takes it.
        return DirectOpcode::Branch;
    } else if (kind == "indirect_branch" && is_register_branch(decoded.raw)) {
        return DirectOpcode::BranchReg;
    } else if (kind == "svc") {
        return DirectOpcode::Svc;
    } else if (kind == "system" && (decoded.mnemonic == "mrs" || decoded.mnemonic == "msr")) {
        return DirectOpcode::CoreSystem;
    }
    if (const std::optional<DirectOpcode> core = core_opcode(decoded)) {
        return *core;
    }
    refuse("instruction " + address_text(decoded.pc) + " is outside the direct AOT closure");
}

// Lays out the second word: the opcode from bit 0, the condition in bits 8 to 11, flag setting in
// bit 12, an immediate operand in bit 13, a call in bit 14 and a negative memory offset in bit 17.
// An unconditional add with an immediate that sets no flags gets 0x0E00 + 0x2000 = 0x2E00 on top
// of its opcode. An opcode value must stay below 256, or it would run into the condition.
PackedOperation pack(const kelvo::DecodedInstruction& decoded) {
    std::uint32_t metadata = static_cast<std::uint32_t>(opcode_of(decoded));
    // When the decoder reports no condition, the field becomes 14, the A32 code for "always",
    // whatever the top bits of the raw word hold.
    const std::uint32_t condition = decoded.condition ? (decoded.raw >> 28) & 0xF : 14;
    metadata |= condition << 8;
    if (decoded.setflags) {
        metadata |= 1u << 12;
    }
    if (decoded.kind == "data_processing" && decoded.imm) {
        metadata |= 1u << 13;
    }
    if (decoded.kind == "call" || (decoded.kind == "indirect_branch" && (decoded.raw & 0x0FFFFFF0) == 0x012FFF30)) {
        metadata |= 1u << 14;
    }
    // The sign is tested only when an offset is present, and an offset of zero leaves the bit
    // clear.
    if (decoded.kind == "memory" && decoded.imm && *decoded.imm < 0) {
        metadata |= 1u << 17;
    }
    return {decoded.raw, metadata};
}

// ---- loading the closure ----------------------------------------------------

// A required unsigned 32-bit member of a document record.
std::uint32_t u32_member(const json& record, const char* key, const char* what) {
    // A record that is not an object is treated like one without the key, so a malformed document
    // ends in a refusal that names the record. The range test below keeps the conversion exact:
    // 0xFFFFFFFF passes, while -1 and 0x100000000 are refused.
    const auto found = record.is_object() ? record.find(key) : record.end();
    const std::optional<std::int64_t> value =
        found == record.end() ? std::nullopt : json_integer(*found);
    if (!value || *value < 0 || *value > 0xFFFFFFFFLL) {
        refuse(std::string(what) + " lacks an integer " + key);
    }
    return static_cast<std::uint32_t>(*value);
}

// Has no range test, so the caller must check the value before narrowing it, as
// load_direct_program does for call targets and block addresses.
std::int64_t integer_member(const json& record, const char* key, const char* what) {
    const auto found = record.is_object() ? record.find(key) : record.end();
    const std::optional<std::int64_t> value =
        found == record.end() ? std::nullopt : json_integer(*found);
    if (!value) {
        refuse(std::string(what) + " lacks an integer " + key);
    }
    return *value;
}

// Gives a reference into the document, which must therefore outlive its use, or one shared empty
// array when the key is missing or holds no list. Callers can loop without a test; a selection
// without functions then shows up as an empty closure at the end of loading.
const json& list_member(const json& document, const char* key) {
    static const json empty = json::array();
    const auto found = document.find(key);
    return found != document.end() && found->is_array() ? *found : empty;
}

// A half-open interval: end_pc is the first address after the block. Both stay 64 bits wide until
// the range checks have passed.
struct BlockRecord {
    std::int64_t pc = 0;
    std::int64_t end_pc = 0;
};

}  // namespace

// Checks the program, the selection and the code image against one another before it decodes
// anything. A mismatch is refused as a whole; no partial program is returned.
DirectProgram load_direct_program(const fs::path& program_path, const fs::path& selection_path,
                                  const fs::path& code_path) {
    const json program = load_json_object(program_path);
    const json selection = load_json_object(selection_path);
    const std::string code = read_file_bytes(code_path);
    // With null as the default, a missing format fails the comparison like a wrong one.
    if (program.value("format", json()) != PROGRAM_FORMAT) {
        refuse("unsupported structural AOT program");
    }
    if (selection.value("format", json()) != SELECTION_FORMAT) {
        refuse("unsupported whole-AOT function selection");
    }
    // Ties the program's addresses to exactly these code bytes. The stored digest may be written
    // in upper case, since it is lowered before the comparison.
    const json code_digest = program.value("code_sha256", json(""));
    if (!code_digest.is_string() || sha256_bytes(code) != ascii_lower(code_digest.get<std::string>())) {
        refuse("code.bin does not match the structural AOT program");
    }

    const std::int64_t base = integer_member(program, "base", "structural AOT program");
    std::unordered_map<std::int64_t, BlockRecord> blocks;
    for (const json& block : list_member(program, "blocks")) {
        // Assignment means that a repeated id replaces the earlier block.
        blocks[integer_member(block, "id", "structural AOT block")] = {
            integer_member(block, "pc", "structural AOT block"), integer_member(block, "end_pc", "structural AOT block")};
    }
    std::unordered_map<std::uint32_t, const json*> records;
    for (const json& function : list_member(program, "functions")) {
        // Holds pointers into program, which must stay alive and unchanged until the selected
        // functions are loaded.
        records[u32_member(function, "entry", "structural AOT function")] = &function;
    }
    std::vector<std::uint32_t> selected;
    // External functions are allowed as call targets but are not compiled here, so they go into
    // this set and not into selected.
    std::set<std::uint32_t> callable;
    for (const json& function : list_member(selection, "functions")) {
        selected.push_back(u32_member(function, "entry", "whole-AOT selection function"));
        callable.insert(selected.back());
    }
    for (const json& function : list_member(selection, "external_functions")) {
        callable.insert(u32_member(function, "entry", "whole-AOT external function"));
    }

    const std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
    // A packed operation depends on the word alone (the address only moves a
    // branch target, whose presence is all that counts), so each distinct
    // word is decoded once per build, which is at most once per address.
    std::unordered_map<std::uint32_t, PackedOperation> decoded;
    // Ordered by entry, so the function order, and with it the generated text, does not depend on
    // the order of the selection.
    std::map<std::uint32_t, DirectFunction> functions;
    for (const std::uint32_t entry : selected) {
        // A function that the selection lists twice is loaded once.
        if (functions.contains(entry)) {
            continue;
        }
        const auto found = records.find(entry);
        // Only the JSON value true passes; a missing flag, the number 1 or a text is refused.
        if (found == records.end() || found->second->value("closed_static_cfg", json()) != json(true)) {
            refuse("selected function " + address_text(entry) + " has no closed structural CFG");
        }
        const json& record = *found->second;
        for (const json& call : list_member(record, "direct_calls")) {
            const std::int64_t target = integer_member(call, "target", "structural AOT call");
            // The range is tested before the narrowing, so a target beyond 32 bits cannot wrap
            // round to a callable address.
            if (target < 0 || target > 0xFFFFFFFFLL || !callable.contains(static_cast<std::uint32_t>(target))) {
                refuse("call from " + address_text(entry) + " escapes the selected closure");
            }
        }
        DirectFunction function;
        function.entry = entry;
        for (const json& id : list_member(record, "blocks")) {
            const std::optional<std::int64_t> key = json_integer(id);
            // An id that is not an integer is handled like one that names no block.
            const auto block = key ? blocks.find(*key) : blocks.end();
            if (block == blocks.end()) {
                refuse("function " + address_text(entry) + " references a missing block");
            }
            const auto [pc, end_pc] = block->second;
            // The block must hold at least one whole instruction and must not begin before the
            // image. Its end is not compared with the image here; the loop below does that for
            // each instruction.
            if (pc < base || end_pc <= pc || (end_pc - pc) % 4 != 0 || pc > 0xFFFFFFFFLL) {
                refuse("invalid block interval at " + address_text(static_cast<std::uint64_t>(pc)));
            }
            DirectBlock direct;
            direct.pc = static_cast<std::uint32_t>(pc);
            direct.operations.reserve(static_cast<std::size_t>((end_pc - pc) / 4));
            for (std::int64_t address = pc; address < end_pc; address += 4) {
                // The address is at least base here, so the difference is not negative. With base
                // 0x100000, address 0x100010 gives offset 16 and needs the bytes 16 to 19.
                const std::uint64_t offset = static_cast<std::uint64_t>(address - base);
                if (offset + 4 > image.size() || address > 0xFFFFFFFFLL) {
                    refuse("instruction " + address_text(static_cast<std::uint64_t>(address)) +
                           " is outside code.bin");
                }
                const std::uint32_t word_address = static_cast<std::uint32_t>(address);
                // Puts the word together from little-endian bytes whatever the host's byte order:
                // 1E FF 2F E1 gives 0xE12FFF1E.
                const std::uint32_t raw = static_cast<std::uint32_t>(image[offset]) |
                                          static_cast<std::uint32_t>(image[offset + 1]) << 8 |
                                          static_cast<std::uint32_t>(image[offset + 2]) << 16 |
                                          static_cast<std::uint32_t>(image[offset + 3]) << 24;
                auto known = decoded.find(raw);
                if (known == decoded.end()) {
                    // An unsupported word throws inside pack before anything is stored, and the
                    // message names the first address where the word was met.
                    known = decoded.emplace(raw, pack(kelvo::decode_arm(image, offset, word_address))).first;
                }
                direct.operations.push_back(known->second);
            }
            function.blocks.push_back(std::move(direct));
        }
        const auto name = record.find("name");
        // The IR symbols are built from the entry and not from this name, so two functions with
        // the same name do not clash.
        function.name = name != record.end() && name->is_string() ? name->get<std::string>() : "function_" + hex8(entry);
        functions.emplace(entry, std::move(function));
    }

    DirectProgram result;
    for (auto& [entry, function] : functions) {
        result.functions.push_back(std::move(function));
    }
    // Entries stay with their own function; every other block pc goes to the
    // first function in entry order that holds it.
    std::map<std::uint32_t, std::uint32_t> owners;
    for (std::size_t position = 0; position < result.functions.size(); ++position) {
        // This pass has to come before the next one, whose emplace leaves existing keys alone. If
        // one function holds the blocks 0x1000 and 0x2000 and another starts at 0x2000, then
        // 0x2000 stays with the second.
        owners[result.functions[position].entry] = static_cast<std::uint32_t>(position);
    }
    for (std::size_t position = 0; position < result.functions.size(); ++position) {
        std::vector<std::uint32_t> pcs;
        for (const DirectBlock& block : result.functions[position].blocks) {
            pcs.push_back(block.pc);
        }
        std::sort(pcs.begin(), pcs.end());
        for (const std::uint32_t pc : pcs) {
            owners.emplace(pc, static_cast<std::uint32_t>(position));
        }
    }
    // The map gives the addresses in ascending order without repeats, and both lists grow
    // together, so an index into one fits the other.
    for (const auto& [pc, owner] : owners) {
        result.dispatch_pcs.push_back(pc);
        result.dispatch_owners.push_back(owner);
    }
    if (result.functions.empty() || result.dispatch_pcs.empty()) {
        refuse("direct AOT closure is empty");
    }
    return result;
}

// ---- stable sharding ---------------------------------------------------------

std::vector<std::vector<std::size_t>> shard_functions(const std::vector<DirectFunction>& functions,
                                                      std::size_t shard_count) {
    // Places functions from the heaviest to the lightest, each into the least loaded shard, with a
    // slight pull towards a shard derived from its address. A function weighs as much as it has
    // operations. Nothing but the functions and the shard count enters, so equal input gives equal
    // shards and stored objects stay usable.
    std::vector<std::uint64_t> weights(functions.size());
    for (std::size_t i = 0; i < functions.size(); ++i) {
        for (const DirectBlock& block : functions[i].blocks) {
            weights[i] += block.operations.size();
        }
    }
    std::vector<std::size_t> order(functions.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Entries of a loaded program are unique, so this tie-break gives one fixed order although
        // std::sort is not stable.
        return weights[a] != weights[b] ? weights[a] > weights[b] : functions[a].entry < functions[b].entry;
    });

    std::vector<std::vector<std::size_t>> shards(shard_count);
    std::vector<std::uint64_t> shard_weights(shard_count, 0);
    for (const std::size_t function : order) {
        // Drops the two low bits, which are zero for word-aligned entries, and keeps the low 32
        // bits of the product, so that neighbouring entries land far apart.
        const std::uint32_t h = static_cast<std::uint32_t>((functions[function].entry >> 2) * 2654435761ULL);
        // Scales the hash to the range 0 to shard_count - 1 by taking the high half of the
        // product. With four shards, entry 4 prefers shard 2 and entry 8 prefers shard 0.
        const std::size_t preferred = static_cast<std::size_t>((std::uint64_t{h} * shard_count) >> 32);
        std::size_t chosen = 0;
        std::uint64_t best = UINT64_MAX;
        for (std::size_t shard = 0; shard < shard_count; ++shard) {
            // The other shards are charged one operation extra, so the preference counts only when
            // loads are nearly equal. Loads of 10 and 10 with shard 1 preferred compare as 11 and
            // 10, and shard 1 wins; loads of 9 and 10 compare as 10 and 10, and the tie goes to
            // shard 0.
            const std::uint64_t load = shard_weights[shard] + (shard == preferred ? 0 : 1);
            if (load < best) {  // ties keep the lower index
                best = load;
                chosen = shard;
            }
        }
        shards[chosen].push_back(function);
        shard_weights[chosen] += weights[function];
    }
    for (std::vector<std::size_t>& shard : shards) {
        // Functions arrive in order of weight. Sorting by entry makes a shard's text depend on
        // which functions it holds and not on when each was placed.
        std::sort(shard.begin(), shard.end(),
                  [&](std::size_t a, std::size_t b) { return functions[a].entry < functions[b].entry; });
    }
    // A shard that received no function stays in the list, because unit names come from the
    // positions here.
    return shards;
}

// ---- IR text -----------------------------------------------------------------

namespace {

// Lines joined by single line feeds.
class Lines {
public:
    // The line feed goes in front of each line but the first, which leaves the new line open for
    // operator<<. The text therefore ends with a line feed only when an empty line was added last.
    void line(std::string_view text = {}) {
        if (!first_) {
            text_ += '\n';
        }
        first_ = false;
        text_ += text;
    }
    // Continues the current line.
    Lines& operator<<(std::string_view text) {
        text_ += text;
        return *this;
    }
    // to_chars ignores the locale, so no digit grouping can get into the IR. The largest value has
    // 20 digits and fits the buffer.
    Lines& operator<<(std::uint64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text_.append(digits, end);
        return *this;
    }
    // Moves the text out, so nothing should be added to the object afterwards.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    bool first_ = true;
};

// Shards define and the registry declares the functions under this prefix, followed by the entry
// in hex8 form; the link resolves them by that name.
constexpr const char* FUNCTION_PREFIX = "velmora_aot_function_";

// Emits a function as a dispatch loop. A switch on the pc picks a block, execute_block runs the
// block's operations and fills the flow record, and the record's kind decides between another
// round and the return. The instructions are not translated into IR; they travel as constant
// tables handed to the callback.
void render_function(Lines& out, const DirectFunction& function) {
    const std::string entry = hex8(function.entry);
    for (const DirectBlock& block : function.blocks) {
        // The name holds the entry as well as the block's address, because several functions in
        // one shard may hold the same block.
        out.line("@ops_");
        out << entry << "_" << hex8(block.pc) << " = private constant [" << block.operations.size()
            << " x %velmora.PackedOp] [";
        for (std::size_t i = 0; i < block.operations.size(); ++i) {
            out << (i == 0 ? "" : ", ") << "%velmora.PackedOp { i32 " << block.operations[i].raw << ", i32 "
                << block.operations[i].metadata << " }";
        }
        out << "], align 4";
    }
    out.line();
    out.line("define void @");
    out << FUNCTION_PREFIX << entry
        << "(ptr %output, ptr %frame, ptr %context, i32 %entry_pc, ptr %execute_block) {";
    out.line("entry:");
    // The slot is reserved in the entry block, outside the loop, so the stack does not grow with
    // each round.
    out.line("  %flow = alloca %velmora.Flow, align 4");
    out.line("  br label %dispatch");
    out.line();
    out.line("dispatch:");
    // A phi needs exactly one value for each block that jumps here, namely the entry and every
    // continue block, so this list must match the blocks emitted below.
    out.line("  %pc = phi i32 [ %entry_pc, %entry ]");
    for (std::size_t i = 0; i < function.blocks.size(); ++i) {
        out << ", [ %next_" << i << ", %continue_" << i << " ]";
    }
    // An address that starts no block of this function goes to unknown, which is how control
    // leaves for code held elsewhere.
    out.line("  switch i32 %pc, label %unknown [");
    for (std::size_t i = 0; i < function.blocks.size(); ++i) {
        out.line("    i32 ");
        out << function.blocks[i].pc << ", label %block_" << i;
    }
    out.line("  ]");
    out.line();
    for (std::size_t i = 0; i < function.blocks.size(); ++i) {
        const DirectBlock& block = function.blocks[i];
        out.line("block_");
        out << i << ":";
        out.line("  call void %execute_block(ptr %flow, ptr %frame, ptr %context, i32 ");
        out << block.pc << ", ptr @ops_" << entry << "_" << hex8(block.pc) << ", i32 " << block.operations.size()
            << ")";
        out.line("  %kind_ptr_");
        out << i << " = getelementptr %velmora.Flow, ptr %flow, i32 0, i32 0";
        out.line("  %kind_");
        out << i << " = load i8, ptr %kind_ptr_" << i << ", align 4";
        out.line("  %continues_");
        // Kinds 0 and 1 go round the loop with the address in the record's second field; a higher
        // kind ends the function and hands the record to the caller.
        out << i << " = icmp ule i8 %kind_" << i << ", 1";
        out.line("  br i1 %continues_");
        out << i << ", label %continue_" << i << ", label %done";
        out.line();
        out.line("continue_");
        out << i << ":";
        out.line("  %pc_ptr_");
        out << i << " = getelementptr %velmora.Flow, ptr %flow, i32 0, i32 1";
        out.line("  %next_");
        out << i << " = load i32, ptr %pc_ptr_" << i << ", align 4";
        out.line("  br label %dispatch");
        out.line();
    }
    out.line("done:");
    // Copies the whole record, so the caller receives the kind, address and detail as
    // execute_block left them.
    out.line("  %resolved = load %velmora.Flow, ptr %flow, align 4");
    out.line("  store %velmora.Flow %resolved, ptr %output, align 4");
    out.line("  ret void");
    out.line();
    out.line("unknown:");
    out.line("  %unknown_kind = getelementptr %velmora.Flow, ptr %output, i32 0, i32 0");
    // Reports kind 1 together with the address that has no block here. The third field is cleared
    // as well, so that no old value is left in the caller's record.
    out.line("  store i8 1, ptr %unknown_kind, align 4");
    out.line("  %unknown_pc = getelementptr %velmora.Flow, ptr %output, i32 0, i32 1");
    out.line("  store i32 %pc, ptr %unknown_pc, align 4");
    out.line("  %unknown_detail = getelementptr %velmora.Flow, ptr %output, i32 0, i32 2");
    out.line("  store i32 0, ptr %unknown_detail, align 4");
    out.line("  ret void");
    out.line("}");
    out.line();
}

// Writes the separator before each value but the first, since an LLVM constant list takes no
// trailing comma. The callback appends to out itself.
template <typename Values, typename Write>
void joined(Lines& out, const Values& values, Write write) {
    bool first = true;
    for (const auto& value : values) {
        if (!first) {
            out << ", ";
        }
        first = false;
        write(value);
    }
}

}  // namespace

// The text is hashed into the object key, so even a changed comment line in it makes the affected
// units compile again. Type layouts are repeated in each shard because every unit is compiled on
// its own.
std::string render_function_shard(const std::vector<const DirectFunction*>& functions) {
    Lines out;
    out.line("; Velmora direct AOT function shard");
    out.line("target triple = \"x86_64-pc-windows-msvc\"");
    out.line();
    out.line("%velmora.Flow = type { i8, i32, i32 }");
    out.line("%velmora.PackedOp = type { i32, i32 }");
    out.line();
    for (const DirectFunction* function : functions) {
        render_function(out, *function);
    }
    return out.take();
}

// Emits the table through which a host finds the code. The functions are listed by position, so
// the owner stored beside a dispatch address selects its function directly. The two dispatch lists
// must have the same length, since a single count is written for both.
std::string render_registry(const std::vector<DirectFunction>& functions, const std::vector<std::uint32_t>& dispatch_pcs,
                            const std::vector<std::uint32_t>& dispatch_owners) {
    Lines out;
    out.line("; Velmora direct AOT registry");
    out.line("target triple = \"x86_64-pc-windows-msvc\"");
    out.line();
    out.line("%velmora.Program = type { i32, i32, ptr, ptr, i64, ptr, i64 }");
    for (const DirectFunction& function : functions) {
        // The parameter types must agree with the definition that render_function writes.
        out.line("declare void @");
        out << FUNCTION_PREFIX << hex8(function.entry) << "(ptr, ptr, ptr, i32, ptr)";
    }
    out.line();
    out.line("@dispatch_pcs = private constant [");
    out << dispatch_pcs.size() << " x i32] [";
    joined(out, dispatch_pcs, [&](std::uint32_t pc) { out << "i32 " << pc; });
    out << "], align 4";
    out.line("@dispatch_owners = private constant [");
    out << dispatch_owners.size() << " x i32] [";
    joined(out, dispatch_owners, [&](std::uint32_t owner) { out << "i32 " << owner; });
    out << "], align 4";
    out.line("@functions = private constant [");
    out << functions.size() << " x ptr] [";
    joined(out, functions, [&](const DirectFunction& function) {
        out << "ptr @" << FUNCTION_PREFIX << hex8(function.entry);
    });
    out << "], align 8";
    // The values follow the field order of %velmora.Program above. The leading 1 is the same
    // number that the query function below compares with.
    out.line("@program = private constant %velmora.Program { i32 1, i32 48, ptr @dispatch_pcs, ptr @dispatch_owners, i64 ");
    out << dispatch_pcs.size() << ", ptr @functions, i64 " << functions.size() << " }, align 8";
    out.line();
    // Gives the program for ABI 1 and null for any other number, so a host that expects another
    // layout gets no table to misread.
    out.line("define dllexport ptr @velmora_title_aot_query(i32 %requested_abi) {");
    out.line("  %supported = icmp eq i32 %requested_abi, 1");
    out.line("  %result = select i1 %supported, ptr @program, ptr null");
    out.line("  ret ptr %result");
    out.line("}");
    out.line();
    // Gives null whatever is asked, but it has to be defined because the link command exports it
    // by name.
    out.line("define dllexport ptr @velmora_title_whole_aot_query(i32 %requested_abi) {");
    out.line("  ret ptr null");
    out.line("}");
    out.line();
    return out.take();
}

// ---- building ----------------------------------------------------------------

namespace {

// Expects the 64 digits of a SHA-256 text and turns each pair into one byte: "1f" becomes 31.
std::array<std::uint8_t, 32> raw_digest(const std::string& hex) {
    std::array<std::uint8_t, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return digest;
}

// The separator keeps the borders between the parts in the hash; without it "ab" and "c" would
// give the same digest as "a" and "bc".
std::string nul_joined_digest(std::initializer_list<std::string_view> parts) {
    Sha256 hash;
    bool first = true;
    for (const std::string_view part : parts) {
        if (!first) {
            // The length has to be given, because a view made from the literal alone would end at
            // the NUL and add nothing.
            hash.update(std::string_view("\0", 1));
        }
        first = false;
        hash.update(part);
    }
    return hash.hex_digest();
}

// Digests worked out once per build and then shared by the cache key, the object keys and the
// manifest.
struct Identities {
    std::string llc_sha256;
    std::string toolchain;
    std::string translator;
    std::string cache_key;
    std::string program_sha256;
    std::string code_sha256;
};

Identities identities(const DirectAotRequest& request, const fs::path& llc, const fs::path& linker,
                      const fs::path& backend_identity) {
    Identities result;
    result.llc_sha256 = sha256_file(llc);
    const std::string linker_sha256 = sha256_file(linker);
    const std::string backend_sha256 = sha256_file(backend_identity);
    const DirectAotToolchain& toolchain = request.toolchain;
    // The translator identity includes this one, so a different tool or target changes both.
    result.toolchain =
        nul_joined_digest({toolchain.profile, result.llc_sha256, linker_sha256, toolchain.target_triple});
    result.translator = nul_joined_digest({DIRECT_AOT_FORMAT, backend_sha256, result.toolchain});
    result.program_sha256 = sha256_file(request.program_path);
    result.code_sha256 = sha256_file(request.code_path);

    Sha256 key;
    // The rendering code is not hashed itself; the format text and the backend identity file stand
    // for it. A change to the generated IR therefore needs a change to one of them, or a finished
    // entry is reused as it is. The number of jobs is left out because it affects the speed and
    // not the result.
    key.update(std::string_view(DIRECT_AOT_FORMAT));
    const std::pair<const char*, std::string> inputs[] = {
        {"program", result.program_sha256},         {"selection", sha256_file(request.selection_path)},
        {"code", result.code_sha256},               {"backend", backend_sha256},
        {"llc", result.llc_sha256},                 {"linker", linker_sha256},
    };
    for (const auto& [label, digest] : inputs) {
        // The label says which input a digest belongs to, so two inputs that trade contents give
        // another key. The digests have a fixed length and need no separator after them.
        key.update(std::string_view(label));
        key.update(std::string_view("\0", 1));
        key.update(std::span<const std::uint8_t>(raw_digest(digest)));
    }
    key.update(toolchain.target_triple);
    // Keeps the end of the triple apart from the digits of the shard count.
    key.update(std::string_view("\0", 1));
    key.update(std::to_string(request.shard_count));
    result.cache_key = key.hex_digest();
    return result;
}

// The llc options are fixed in build_direct_aot_plugin and are not hashed here. Whoever changes
// them must change this key too, or stored objects would still count as current.
std::string object_key(const std::string& ir, const std::string& llc_sha256, const std::string& target_triple) {
    Sha256 hash;
    hash.update(ir);
    hash.update(std::span<const std::uint8_t>(raw_digest(llc_sha256)));
    hash.update(target_triple);
    return hash.hex_digest();
}

// reusable_manifest requires each of these keys and result_of copies them in this order. A key
// added here must also be written by build_direct_aot_plugin; stored entries that lack it are then
// built again.
constexpr const char* MANIFEST_KEYS[] = {
    "format",       "status",         "backend",          "profile",      "toolchain_identity_sha256",
    "translator_identity_sha256",     "cache_key",        "plugin",       "plugin_sha256",
    "plugin_bytes", "program_sha256", "code_sha256",      "functions",    "dispatch_entries",
    "shards",       "objects_compiled", "objects_reused",
};

// The stored manifest's values for a reusable plugin; nothing otherwise.
std::optional<json> reusable_manifest(const fs::path& entry, const std::string& key) {
    const fs::path manifest_path = entry / MANIFEST_NAME;
    const fs::path plugin = entry / DIRECT_AOT_PLUGIN_NAME;
    if (!is_file(manifest_path) || !is_file(plugin)) {
        return std::nullopt;
    }
    json manifest;
    try {
        manifest = load_json_object(manifest_path);
    } catch (const std::exception&) {
        return std::nullopt;  // rebuilt in place
    }
    for (const char* name : MANIFEST_KEYS) {
        if (!manifest.contains(name)) {
            return std::nullopt;
        }
    }
    // Hashing the plugin means that a damaged or replaced file leads to a new build although the
    // directory and the manifest fit. The input digests need no comparison, since the cache key
    // covers them.
    if (manifest["format"] != DIRECT_AOT_FORMAT || manifest["cache_key"] != key ||
        manifest["plugin_sha256"] != sha256_file(plugin)) {
        return std::nullopt;
    }
    return manifest;
}

ordered_json result_of(const json& manifest, const std::string& status, const fs::path& plugin, double elapsed) {
    ordered_json result;
    for (const char* name : MANIFEST_KEYS) {
        // Going through text carries the value over from the sorted JSON type to the ordered one.
        result[name] = ordered_json::parse(manifest[name].dump());
    }
    // These assignments replace stored values in place, so the key order stays. For a reused
    // plugin the path is the present one, while the object counts remain those of the build that
    // made it.
    result["status"] = status;
    result["plugin"] = plugin.string();
    result["elapsed_seconds"] = elapsed;
    return result;
}

// Writes an IR file only when its bytes change, so that unchanged files
// keep their timestamps. Not synced: every build compares the file with the
// text it renders, so a file cut short by a crash is simply written again.
void write_if_changed(const fs::path& path, const std::string& text) {
    // The size is compared first, so a text of another length costs no read.
    if (is_file(path) && fs::file_size(path) == text.size() && read_file_bytes(path) == text) {
        return;
    }
    AtomicFile file(path);
    file.write(text);
    file.commit(false);
}

// A different key means that the unit has changed. A different hash means that the object is not
// the one the stamp was written for, as when a build stopped after publishing an object and before
// writing its stamp.
bool object_is_current(const fs::path& object, const fs::path& stamp, const std::string& key) {
    if (!is_file(object) || !is_file(stamp)) {
        return false;
    }
    try {
        const json recorded = load_json_object(stamp);
        return recorded.value("cache_key", json()) == key && recorded.value("sha256", json()) == sha256_file(object);
    } catch (const std::exception&) {
        return false;  // an unreadable stamp only costs a compilation
    }
}

// Runs a tool in the entry directory; a non-zero exit fails with its label.
void run_tool(const std::vector<std::string>& command, const fs::path& directory, const std::string& label,
              double timeout_seconds, const char* started_point) {
    ProcessOptions options;
    options.working_directory = directory;
    options.output = StreamTarget::pipe();
    options.error = StreamTarget::pipe();
    options.text = true;
    options.creation_flags = 0x08000000;  // CREATE_NO_WINDOW on Windows; ignored elsewhere
    Process process = start_process(command, options);
    aot_fault_point(started_point);
    ProcessOutput output;
    try {
        output = process.communicate(std::chrono::duration<double>(timeout_seconds));
    } catch (const ProcessTimeout&) {
        // Waits after the kill so that the tool is gone before the exception leaves. The caller
        // sees ProcessTimeout here and not a DirectAotError.
        process.kill();
        process.wait();
        throw;
    }
    const std::int64_t status = process.wait();
    if (status != 0) {
        const auto trim = [](const std::string& text) {
            const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
            if (first == std::string::npos) {
                return std::string();
            }
            return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
        };
        // Falls back to standard output for a tool that reports its errors there.
        std::string details = trim(output.err);
        if (details.empty()) {
            details = trim(output.out);
        }
        if (details.empty()) {
            details = "no diagnostics";
        }
        refuse(label + " failed with status " + std::to_string(status) + ": " +
               last_characters(details, DIAGNOSTIC_CHARACTERS));
    }
}

// The stamped objects of the other entries in the cache root, by object key.
// An object key covers everything an object is made of, so an edited program
// recompiles only the shards whose text changed, although its new cache key
// names a new entry.
std::map<std::string, fs::path> earlier_objects(const fs::path& entry) {
    std::map<std::string, fs::path> found;
    // With an error code, a directory that cannot be opened gives an empty loop, so a sibling
    // without an objects directory is passed over.
    std::error_code error;
    for (const fs::directory_entry& sibling : fs::directory_iterator(entry.parent_path(), error)) {
        // Entry directories are named by a cache key of 64 hex digits, so the length test passes
        // over anything else in the cache root. The current entry is left out because its own
        // objects are checked directly.
        if (sibling.path() == entry || sibling.path().filename().string().size() != 64 || sibling.is_symlink() ||
            !sibling.is_directory()) {
            continue;
        }
        for (const fs::directory_entry& item : fs::directory_iterator(sibling.path() / "objects", error)) {
            if (item.path().extension() != ".json" || !item.is_regular_file()) {
                continue;
            }
            try {
                const json stamp = load_json_object(item.path());
                const auto key = stamp.find("cache_key");
                if (key != stamp.end() && key->is_string()) {
                    // emplace keeps the first object found for a key. The object itself is not
                    // checked here; build_direct_aot_plugin runs object_is_current on it before
                    // copying.
                    found.emplace(key->get<std::string>(), fs::path(item.path()).replace_extension(".obj"));
                }
            } catch (const std::exception&) {
                // An unreadable stamp only means one object fewer to borrow.
            }
        }
    }
    return found;
}

fs::path create_link_directory(const fs::path& entry) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    for (;;) {
        char unique[17];
        std::snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(generator()));
        const fs::path directory = entry / (std::string(".link-") + unique);
        // create_directory gives false when the name is already taken, and the loop then draws
        // another; other errors are thrown.
        if (fs::create_directory(directory)) {
            return directory;
        }
    }
}

}  // namespace

std::vector<IrFile> render_ir_files(const DirectProgram& program, const std::vector<std::vector<std::size_t>>& shards,
                                    const fs::path& ir_directory, const std::string& llc_sha256,
                                    const std::string& target_triple, unsigned jobs) {
    // One slot for each shard and a last one for the registry. The slots exist before the parallel
    // loop and each task writes only its own, so no lock is needed and the order does not depend
    // on timing.
    std::vector<IrFile> files(shards.size() + 1);
    parallel_for(files.size(), jobs, [&](std::size_t index, unsigned) {
        std::string ir;
        if (index < shards.size()) {
            char name[32];
            // Index 7 gives shard_007. Three digits are enough for the largest shard count.
            std::snprintf(name, sizeof name, "shard_%03zu", index);
            files[index].name = name;
            std::vector<const DirectFunction*> functions;
            for (const std::size_t position : shards[index]) {
                functions.push_back(&program.functions[position]);
            }
            ir = render_function_shard(functions);
        } else {
            files[index].name = "registry";
            ir = render_registry(program.functions, program.dispatch_pcs, program.dispatch_owners);
        }
        write_if_changed(ir_directory / (files[index].name + ".ll"), ir);
        // The key is taken from the text in memory, so it is the same whether or not the file had
        // to be written.
        files[index].key = object_key(ir, llc_sha256, target_triple);
    });
    return files;
}

// The arguments and tools are checked first, then the reuse test runs, and loading, compiling and
// linking follow only when it fails. A failed build leaves its entry in place, so the next attempt
// finds the objects that were already stamped.
ordered_json build_direct_aot_plugin(const DirectAotRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    if (request.shard_count < 1 || request.shard_count > MAX_SHARDS) {
        refuse("direct AOT shard count must be between 1 and 512");
    }
    if (request.jobs < 1 || request.jobs > MAX_JOBS) {
        refuse("direct AOT jobs must be between 1 and 32");
    }
    const DirectAotToolchain& toolchain = request.toolchain;
    if (toolchain.profile != DIRECT_AOT_PROFILE) {
        refuse("unsupported direct AOT profile: " + toolchain.profile);
    }
    // Resolved here because run_tool starts the tools inside the entry directory, where a relative
    // path would point elsewhere.
    const fs::path llc = resolve_path(expand_user(toolchain.llc));
    if (!is_file(llc)) {
        refuse("LLVM object compiler is unavailable: " + llc.string());
    }
    const fs::path linker = resolve_path(expand_user(toolchain.linker));
    if (!is_file(linker)) {
        refuse("LLVM COFF linker is unavailable: " + linker.string());
    }

    const fs::path distribution = request.distribution_root.empty() ? distribution_root() : request.distribution_root;
    const Identities ids = identities(request, llc, linker, distribution / DIRECT_BACKEND_IDENTITY);
    const fs::path entry = resolve_path(expand_user(request.cache_root)) / ids.cache_key;
    const fs::path plugin = entry / DIRECT_AOT_PLUGIN_NAME;
    // The reuse test needs the inputs hashed but not parsed, so a finished entry returns before
    // any decoding.
    if (std::optional<json> manifest = reusable_manifest(entry, ids.cache_key)) {
        return result_of(*manifest, "reused", plugin, elapsed());
    }

    const DirectProgram program = load_direct_program(request.program_path, request.selection_path, request.code_path);
    // Comes after loading, so a program that is refused leaves no new entry behind.
    fs::create_directories(entry / "ir");
    fs::create_directories(entry / "objects");
    const std::vector<std::vector<std::size_t>> shards =
        shard_functions(program.functions, static_cast<std::size_t>(request.shard_count));

    const std::vector<IrFile> units = render_ir_files(program, shards, entry / "ir", ids.llc_sha256,
                                                      toolchain.target_triple, static_cast<unsigned>(request.jobs));

    // Goes into the names of temporary objects, so that two processes building the same entry do
    // not write to the same file.
    const std::string pid = std::to_string(current_process_id());
    const fs::path objects = entry / "objects";
    const std::map<std::string, fs::path> earlier = earlier_objects(entry);
    std::vector<const IrFile*> queue;
    // A unit keeps its own current object, borrows one with the same key from another entry, or is
    // queued for llc. The queue points into units, which must not change from here on.
    for (const IrFile& unit : units) {
        const fs::path object = objects / (unit.name + ".obj");
        const fs::path stamp = objects / (unit.name + ".json");
        if (object_is_current(object, stamp, unit.key)) {
            continue;
        }
        const auto found = earlier.find(unit.key);
        if (found != earlier.end() &&
            object_is_current(found->second, fs::path(found->second).replace_extension(".json"), unit.key)) {
            // Copied under a temporary name and then renamed, so a copy that is cut short does not
            // appear as the object.
            const fs::path temporary = objects / (unit.name + "." + pid + ".tmp.obj");
            fs::copy_file(found->second, temporary, fs::copy_options::overwrite_existing);
            fs::rename(temporary, object);
            atomic_write_json(stamp, {{"cache_key", unit.key}, {"sha256", sha256_file(object)}});
            continue;
        }
        queue.push_back(&unit);
    }
    std::atomic<std::size_t> finished{0};
    if (!queue.empty()) {
        report_build_units(0, queue.size());
    }
    parallel_for(queue.size(), static_cast<unsigned>(request.jobs), [&](std::size_t index, unsigned) {
        const IrFile& unit = *queue[index];
        const std::string temporary = "objects/" + unit.name + "." + pid + ".tmp.obj";
        // Clears what an earlier process with the same id may have left behind.
        fs::remove(entry / temporary);
        run_tool({llc.string(), "--filetype=obj", "--mtriple=" + toolchain.target_triple, "--O=2",
                  "ir/" + unit.name + ".ll", "-o", temporary},
                 entry, "compiling " + unit.name + ".ll", COMPILE_TIMEOUT_SECONDS, "llc-started");
        const fs::path object = entry / "objects" / (unit.name + ".obj");
        // The object has to be in place before its stamp is written, since the stamp records the
        // hash of the file under this name.
        fs::rename(entry / temporary, object);
        aot_fault_point("object-published");
        atomic_write_json(entry / "objects" / (unit.name + ".json"),
                          {{"cache_key", unit.key}, {"sha256", sha256_file(object)}});
        // The atomic increment gives each finished unit its own number, though the reports may
        // arrive out of order.
        report_build_units(++finished, queue.size());
    });

    // The link works in a directory of its own, so two builds of one entry
    // never share a temporary; paths are relative to the entry, because
    // lld-link reads an argument that begins with a slash as an option.
    const fs::path link_directory = create_link_directory(entry);
    // Removes the link directory on every way out of the function, including a failed link. On
    // success the plugin has already been moved out. The error code keeps the destructor from
    // throwing.
    struct LinkCleanup {
        fs::path path;
        ~LinkCleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{link_directory};
    const std::string link_name = link_directory.filename().string();
    std::string response;
    // Lists the objects in unit order with the registry last, so the linker's input does not
    // depend on which of them were compiled, copied or kept.
    for (const IrFile& unit : units) {
        response += "\"objects/" + unit.name + ".obj\"\n";
    }
    atomic_write_bytes(link_directory / "objects.rsp", response);
    const std::string temporary_plugin = link_name + "/" + DIRECT_AOT_PLUGIN_NAME;
    // The generated code reaches the runtime only through the pointers it is given, so the DLL
    // links without an entry point or default libraries. /Brepro keeps the build time out of the
    // file, so equal objects can give an equal plugin.
    run_tool({linker.string(), "/dll", "/noentry", "/nodefaultlib", "/machine:x64", "/opt:ref", "/opt:icf", "/Brepro",
              "/export:velmora_title_aot_query", "/export:velmora_title_whole_aot_query", "/out:" + temporary_plugin,
              "@" + link_name + "/objects.rsp"},
             entry, "linking direct AOT plugin", LINK_TIMEOUT_SECONDS, "link-started");
    // The plugin moves into place before the manifest is written, because the manifest records the
    // hash of the file under its final name.
    fs::rename(entry / temporary_plugin, plugin);
    aot_fault_point("plugin-published");

    json manifest;
    manifest["format"] = DIRECT_AOT_FORMAT;
    manifest["status"] = "built";
    manifest["backend"] = DIRECT_AOT_BACKEND;
    manifest["profile"] = toolchain.profile;
    manifest["toolchain_identity_sha256"] = ids.toolchain;
    manifest["translator_identity_sha256"] = ids.translator;
    manifest["cache_key"] = ids.cache_key;
    manifest["plugin"] = plugin.string();
    manifest["plugin_sha256"] = sha256_file(plugin);
    manifest["plugin_bytes"] = fs::file_size(plugin);
    manifest["program_sha256"] = ids.program_sha256;
    manifest["code_sha256"] = ids.code_sha256;
    manifest["functions"] = program.functions.size();
    manifest["dispatch_entries"] = program.dispatch_pcs.size();
    manifest["shards"] = request.shard_count;
    manifest["objects_compiled"] = queue.size();
    // Counts kept and borrowed objects alike. The registry is a unit too, so compiled and reused
    // add up to the shard count plus one: with 8 shards and 2 compilations, 7 are reused.
    manifest["objects_reused"] = units.size() - queue.size();
    // Written last, since reusable_manifest takes a fitting manifest as the sign of a finished
    // entry.
    atomic_write_json(entry / MANIFEST_NAME, manifest);
    return result_of(manifest, "built", plugin, elapsed());
}

}  // namespace vornak::aot
