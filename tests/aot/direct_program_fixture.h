// A small structural program written to disk for direct backend tests: code
// words at the application base, blocks and functions over them, and a
// selection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace vornak::testing {

inline constexpr std::uint32_t PROGRAM_BASE = 0x00100000;

struct ProgramFiles {
    std::filesystem::path program;
    std::filesystem::path selection;
    std::filesystem::path code;
};

class DirectProgramFixture {
public:
    // Code words; block and function addresses index into them from the base.
    std::vector<std::uint32_t> words;
    json blocks = json::array();
    json functions = json::array();
    json selected = json::array();
    json external = json::array();

    // A block [pc, end_pc) with the next id; gives the id.
    int block(std::uint32_t pc, std::uint32_t end_pc);
    // A closed function over the block ids, selected unless told.
    json& function(std::uint32_t entry, std::vector<int> block_ids, bool select = true);

    std::string code_bytes() const;
    json program_document() const;
    ProgramFiles write(const std::filesystem::path& directory) const;
};

}  // namespace vornak::testing
