// Kelvo whole-AOT C++ generator: turns the structural program of a title
// (whole_aot_program.h), its function selection and its code image into C++
// sources, one C++ function per guest function with the guest blocks as
// labels, against the translator headers kelvo_aot_architectural_state.h and
// kelvo_native_a32_vfp_ops.h.
//
// The generated directory holds `whole_aot_cpp_manifest.json` (format
// "kelvo_whole_aot_cpp_v1": `files` name -> SHA-256, `shard_count`,
// `program_sha256`, `code_sha256`), the header `kelvo_whole_aot_generated.h`,
// the shards `kelvo_whole_aot_shard_NNN.cpp` and, with more than one shard,
// the dispatch unit `kelvo_whole_aot_dispatch.cpp`. Functions are placed in
// shards by the "affinity" strategy: a function's shard depends only on its
// entry address, so changing one function rewrites one shard. A file whose
// bytes would not change is not rewritten. A large program is read, emitted
// and compared on several threads; the files' bytes and the result do not
// depend on how many.
//
// The generated code exports (extern "C", declared in the generated header):
//   kelvo_whole_aot_dispatch(state)  continues at r[15] through the table
//   kelvo_whole_aot_run(state)       dispatches until exit_kind is set
//   kelvo_whole_aot_lookup(address)  the function at an entry, or null
//   kelvo_whole_aot_find(address)    the dispatch slot of an entry, or null
//   kelvo_whole_aot_entries[], kelvo_whole_aot_entry_count (sorted by address)
// and one `kelvo_fn_XXXXXXXX` per translated function (XXXXXXXX its entry).
//
// Control flow: a direct call is a native call followed by a check that the
// callee returned to the next instruction (around the call of a function that
// runs no code but its own and that of the functions it branches to, only the
// registers those name go to the state and back, the others only when control
// does not come straight back); a branch to another function's
// entry is a [[clang::musttail]] call; an indirect call finds its callee's
// slot and, when the callee keeps to the calling convention's scratch
// registers (r0-r3, r12, sp, lr, s0-s15, known as for a direct call), moves
// only those, else all; indirect branches and returns set r[15]
// and return to the caller, which continues through the dispatch table
// (resolved jump tables switch to their local blocks first). A target outside
// the translated functions stops with KELVO_EXIT_OUTSIDE_CLOSURE or
// KELVO_EXIT_DISPATCH_MISS and the address in exit_address.
//
// Floating point: kelvo_whole_aot_run enters the host floating-point
// environment of translated code (kelvo_a32::fp_enter: the FPSCR rounding
// mode, sticky flags collecting FPSCR flags) and leaves it with the flags
// folded into FPSCR; the functions and the dispatch entry expect to run
// inside it. Supervisor calls and dispatch-miss callbacks run in the
// caller's rounding mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvo_pack/arm_decode.h"

namespace kelvo {

struct WholeAotCppError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Generates the directory; returns {"format", "functions": [{"entry", "name",
// "shard", "instructions", "optimization"}...], "shard_count",
// "instructions", "files_written", "files_unchanged"}. shard_count 1-512;
// shard_strategy must be "affinity". Throws WholeAotCppError.
nlohmann::ordered_json generate(const std::filesystem::path& program_path, const std::filesystem::path& selection_path,
                                const std::filesystem::path& code_path, const std::filesystem::path& output_directory,
                                int shard_count = 256, const std::string& shard_strategy = "affinity");

// Where control goes at a guest address, as one emitted function sees it.
struct EmitTarget {
    enum Kind { Local, Function, Outside } kind = Outside;
    std::string name;  // label or function name
    // For a function: whether the registers that running it can read or
    // write are known (it reaches no code but its own and that of functions
    // it branches to, all known alike), and which: bit n of `core` rn, bit n
    // of `singles` sn. The flags and FPSCR always count as touched.
    bool registers_known = false;
    std::uint32_t core = 0, singles = 0;
};

// The guest registers a function's statements name. Inside a function the
// core registers r0-r14, the VFP registers and the N, Z, C and V flags are
// C++ locals (r0, s0, f_n, ...) and guest memory is `guest`; the statements
// write them back to the state (KELVO_SPILL) before control leaves the
// function or calls out, and read them again (KELVO_FILL) when it comes
// back. FPSCR is a local too (fpscr). A double register the function
// computes with as a double is one local host double (d0 for d0, its bits
// those of the register: s0 the low and s1 the high word) and its single
// halves are read and written through it; a single register it computes with
// as a single is a local host float (s0), kept equal to its half of such a
// double local if there is one; the other singles are 32-bit words (s0). function_text declares what the body uses.
struct RegisterUse {
    std::uint32_t core = 0;     // bit n: rn
    std::uint32_t vfp = 0;      // bit n: sn as a 32-bit local
    std::uint32_t wide = 0;     // bit k: dk as a local double
    std::uint32_t doubles = 0;  // bit k: dk read or written as a double
    std::uint32_t narrow = 0;   // bit n: sn as a local float
    std::uint32_t singles = 0;  // bit n: sn read or written as a single
    bool fp_flags = false;      // FPSCR N, Z, C, V as the local f_fp
    bool fpscr = false;         // FPSCR as the local fpscr (its N, Z, C, V those of f_fp when that is used)
};

// What one function's emission needs to know about the rest of the program.
struct EmitContext {
    // Resolves a direct branch or call target (and a fall-through address).
    EmitTarget (*resolve)(const void* user, std::uint32_t address) = nullptr;
    const void* user = nullptr;
    // Local targets of an indirect branch at a site (resolved jump tables).
    std::vector<std::uint32_t> (*indirect_targets)(const void* user, std::uint32_t site) = nullptr;
    // Collects the registers the emitted statements name; required.
    RegisterUse* use = nullptr;
    // The double registers kept as local doubles (bit k: dk), usually the
    // `doubles` of an earlier emission of the same statements.
    std::uint32_t wide = 0;
    // The single registers kept as local floats (bit n: sn); one inside a
    // double of `wide` is kept in both, equal at every point.
    std::uint32_t narrow = 0;
    // VFP arithmetic of a group whose inputs are in the group window
    // (whole_aot_vfp_groups.h): the host's operations without tests.
    bool vfp_group = false;
};

// The definition of a function `head` ("void name(KelvoA32State* s)" with
// its linkage and attributes) around emitted statements: the locals of
// `use` loaded from the state, and KELVO_SPILL / KELVO_FILL for them.
std::string function_text(const std::string& head, const std::string& body, const RegisterUse& use);

// Emits a function body twice when it computes with floating point: `emit`
// writes the statements under `context`; the first emission finds the
// registers used as doubles and singles, the second keeps them as host
// values. Returns the body and sets `*context.use` to what it names.
std::string emit_body(EmitContext& context, const std::function<void(std::string&, const EmitContext&)>& emit);

// Emits the C++ statements of one instruction (including its condition).
void emit_instruction(std::string& out, const DecodedInstruction& d, const EmitContext& context);

// Emits straight-line instructions (no label between them), its groups of
// VFP arithmetic computed on the host alone when their inputs are in the
// group window and each instruction as it stands otherwise.
void emit_straight_line(std::string& out, std::span<const DecodedInstruction> run, const EmitContext& context);

// Emits a complete function `name` for the straight-line instruction words
// at `base` (labelled where their direct branches land), ending at the end of
// the words with r[15] set to the address after them; it enters and leaves
// the floating-point environment itself. Used for test blocks.
std::string emit_block_function(const std::string& name, std::uint32_t base, std::span<const std::uint32_t> words);

// The text that starts every generated unit (the includes).
std::string generated_prelude();

}  // namespace kelvo
