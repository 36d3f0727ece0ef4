// Kelvo whole-AOT C++ generator: the structural program (whole_aot_program.h)
// as the generator reads it. The document is scanned as a stream into the
// values the generator uses, so that a large program costs a fraction of its
// whole JSON tree; absent values stay empty, and the generator says which it
// requires. Kept small: a title has hundreds of thousands of blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

struct ProgramBlock {
    enum : std::uint8_t { ID = 1, PC = 2, END = 4, SUCCESSORS = 8 };
    std::int64_t id = 0, pc = 0, end = 0;
    std::uint32_t first_case = 0, cases = 0;  // its sites in ProgramDocument::jump_table_cases
    std::uint8_t present = 0;                 // which of ID, PC, END and SUCCESSORS it has
};

struct ProgramFunction {
    std::optional<std::int64_t> entry;
    std::string name;
    std::optional<std::vector<std::int64_t>> blocks;
};

struct ProgramDocument {
    bool is_object = false;
    std::optional<std::string> format, code_sha256;
    std::optional<std::int64_t> base;
    std::optional<std::vector<ProgramBlock>> blocks;
    std::vector<std::uint32_t> jump_table_cases;  // of all blocks, block by block
    std::optional<std::vector<ProgramFunction>> functions;
};


// The program in `bytes` (read from `path`, which errors name). Text that is
// not JSON, a document that is not a "kelvo_whole_aot_program_v1" object, or
// values of the wrong shape are a WholeAotCppError.
ProgramDocument read_program(const std::string& bytes, const std::filesystem::path& path);

// Refuses the program: "the structural program is malformed: " and `what`.
[[noreturn]] void malformed(const std::string& what);

}  // namespace kelvo
