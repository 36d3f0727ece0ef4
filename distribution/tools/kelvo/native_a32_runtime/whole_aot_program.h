// Kelvo structural program builder: finds the functions of an A32 code image
// by recursive traversal and writes the "kelvo_whole_aot_program_v1" document.
// Include as "whole_aot_program.h" (the include root is
// tools/kelvo/native_a32_runtime).
//
// Document (compact, keys sorted, a final line feed): `format`, `code_sha256`,
// `base`, `blocks` (`id`, `pc`, `end_pc` exclusive, `successors`),
// `functions` (`entry`, `name`, `blocks` as ids in address order,
// `closed_static_cfg`, `direct_calls`, `tail_calls`, `indirect_sites`).
// Integers throughout. Block ids number the blocks in address order; a block
// that several functions share appears once.
//
// A successor is `site` (the address control goes to, always the pc of a
// block of the same function) and `kind`: "fallthrough" (the next block, also
// after a conditional transfer or a call), "branch" (a direct branch inside the
// function) or "jump_table" (one case of a recognised table).
// `direct_calls` and `tail_calls` are objects `site` (the pc of the BL/BLX or
// B) and `target`. A direct branch to another function's entry is a tail
// call, and so is running on into the next function's entry (`site` is then
// the last instruction before it), unless that instruction is a call.
//
// `indirect_sites` are objects `site`, `kind` and `resolved` for every
// instruction that writes the pc from a register or memory:
//   "return"          bx lr, mov pc, lr, ldm/pop with pc, ldr pc, [sp], #4
//   "jump_table"      ldr pc, [pc, rN, lsl #2], ldr pc, [rB, rN, lsl #2]
//                     after adr rB, or add pc, pc, rN, lsl #2 into a table of
//                     branches, each bounded by cmp rN, #K with a ls
//                     condition or a hi/cs branch, or by and rN, rX, #2^k-1,
//                     or sized by a "jump_table" range of the boundary
//                     audit; the cases are successors
//   "call"            blx rN, or a pc write just after mov lr, pc: returns to
//                     the next instruction
//   "register"        anything else: unresolved
//   "invalid_target"  a direct branch or table case into data or undefined
//                     words: unresolved
//   "unsupported"     (not an indirect branch) a word that no executor path
//                     of the game module runs (arm_ir.h): BLX into Thumb code,
//                     other coprocessors, privileged forms; unresolved
// Tables are bounded by `cmp rN, #K` with a `ls` (K + 1 cases) or `cc` (K
// cases) jump, or with a `hi` (K + 1) or `cs` (K) branch around it, followed
// back through copies (mov) and stack spills and reloads; `ldr rJ, [rB, rN,
// lsl #2]` followed by `mov pc, rJ` or `bx rJ` is a table jump too.
// A function is closed (`closed_static_cfg`) when it has no unresolved site
// and its entry is an instruction: every word of its blocks is supported.
//
// The fall-through after a call is taken only when the words there are a
// straight run of supported instructions up to a control transfer; otherwise
// the callee is taken not to return (what follows is its literal pool, a
// string or padding).
//
// Data: the words that pc-relative loads (LDR, LDRB/H/D, VLDR) read and the
// words of address tables are never decoded as code; neither are the ranges
// of the boundary audit. A path that reaches data, an undefined word, the
// zero word (linker padding), the end of the text or another function's entry
// stops there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::whole_aot_program {

inline constexpr const char* PROGRAM_FORMAT = "kelvo_whole_aot_program_v1";
// Guest address of the first byte of a 3DS application's text segment.
inline constexpr std::uint32_t DEFAULT_BASE = 0x00100000;

struct EntrySeed {
    std::uint32_t entry = 0;
    std::string name;  // empty: "sub_{entry:08x}"
};

struct ProgramInputs {
    std::span<const std::uint8_t> code;
    std::uint32_t base = DEFAULT_BASE;
    // Bytes of code that are text (instructions and their literal pools); 0
    // means the whole image.
    std::uint32_t executable_size = 0;
    std::vector<EntrySeed> entries;
};

// Writes the program document to `out`. The first word of the text (the
// entry point of a 3DS application) is always a root when it is an instruction.
void write_program(const ProgramInputs& inputs, std::ostream& out);

// The same document as a JSON value, for small programs.
nlohmann::json extract_program(const ProgramInputs& inputs);

// Reads an inventory CSV: a header naming at least `entry` ("0x" and up to 8
// hexadecimal digits), optionally `name`; other columns are ignored.
std::vector<EntrySeed> read_inventory(const std::filesystem::path& path);

// The command-line entry: --code PATH --inventory PATH [--boundary-audit PATH]
// [--base 0xN] [--executable-size 0xN] --output PATH [--force]. The boundary
// audit is a CSV with columns `start`, `end` (exclusive) and `kind`: every
// word of its ranges is data; a "jump_table" range gives the size of the
// address table that starts at it. Writes the
// document atomically; refuses to replace an existing output without
// --force. Returns 0 on success, 2 for a usage error, 1 for any other
// failure, with a message on `diagnostics`.
int main(const std::vector<std::string>& arguments, std::ostream& diagnostics);
int main(const std::vector<std::string>& arguments);

}  // namespace kelvo::whole_aot_program
