// Kelvo structural program builder: finds the functions of an A32 code image
// by recursive traversal and writes the "kelvo_whole_aot_program_v1" document.
// Include as "whole_aot_program.h" (the include root is
// tools/kelvo/native_a32_runtime).
//
// Document: `format`, `code_sha256`, `base`, `blocks` (`id`, `pc`, `end_pc`
// exclusive, `successors` of `site` (the pc of the transferring instruction)
// and `kind`), `functions` (`entry`, `name`, `blocks` as ids, `closed_static_cfg`,
// `direct_calls` of `target` and `site`, `tail_calls` of `target` and `site`,
// `indirect_sites` of `site`, `kind` and `resolved`). Integers throughout.
//
// Successor kinds: "fallthrough" (the next block, also after a conditional
// transfer or a call), "branch" (a direct branch inside the function),
// "jump_table" (one case of a recognised table).
//
// Indirect sites: "return" (bx lr, pop/ldm with pc, ldr pc, [sp], #4, mov pc,
// lr) closes a path; "jump_table" (`ldr pc, [pc, rN, lsl #2]` after a bounds
// check, or `addls pc, pc, rN, lsl #2` followed by a branch table) is resolved
// into successors; anything else ("register") leaves the function open
// (`closed_static_cfg` false).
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

// Builds the program document (format, code_sha256, base, blocks, functions).
nlohmann::ordered_json extract_program(const ProgramInputs& inputs);

// Reads an inventory CSV: a header naming at least `entry` (hexadecimal with
// "0x" or decimal), optionally `name`; other columns are ignored.
std::vector<EntrySeed> read_inventory(const std::filesystem::path& path);

// The command-line entry: --code PATH --inventory PATH [--boundary-audit PATH]
// --base 0xN --executable-size 0xN --output PATH [--force]. Writes the
// document atomically; refuses to replace an existing output without
// --force. Returns 0 on success, 2 for a usage error, 1 for any other
// failure, with a message on `diagnostics`.
int main(const std::vector<std::string>& arguments, std::ostream& diagnostics);
int main(const std::vector<std::string>& arguments);

}  // namespace kelvo::whole_aot_program
