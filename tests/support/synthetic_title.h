// A synthetic structural program at the scale of a real title: random valid
// A32 operations in random blocks (8 on average per function), written as
// the structural program, the function selection and the code image that the
// AOT backends read. It holds nothing of any title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/json.h"

namespace vornak::testing {

inline constexpr std::uint32_t SYNTHETIC_TITLE_BASE = 0x00100000;

struct SyntheticTitle {
    std::filesystem::path program;    // aot_program.json
    std::filesystem::path selection;  // whole_aot_functions.json
    std::filesystem::path code;       // code.bin
    std::size_t blocks = 0;
    std::string code_bytes;
    json document;  // the structural program
};

// Writes a program of `functions` functions into `directory`; the same count
// gives the same bytes.
SyntheticTitle write_synthetic_title(const std::filesystem::path& directory, std::size_t functions);

// Replaces the code word at a guest address and rewrites the code image and
// the program (whose code digest changes with it).
void edit_synthetic_title(SyntheticTitle& title, std::uint32_t address, std::uint32_t word);

}  // namespace vornak::testing
