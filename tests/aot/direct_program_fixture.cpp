/*
 * Collects blocks, functions and selections as JSON in call order, then writes them with the code
 * words as three files. Blocks come first, since functions refer to them by the ids handed back.
 * The hash in the program document and the code file use the same byte serialisation, so they
 * agree.
 */
#include "aot/direct_program_fixture.h"

#include "foundation/digest.h"
#include "foundation/files.h"

namespace vornak::testing {

int DirectProgramFixture::block(std::uint32_t pc, std::uint32_t end_pc) {
    // The id is the block's index in the array, so ids stay unique as long as blocks are only
    // appended.
    const int id = static_cast<int>(blocks.size());
    blocks.push_back({{"id", id}, {"pc", pc}, {"end_pc", end_pc}, {"successors", json::array()}});
    return id;
}

json& DirectProgramFixture::function(std::uint32_t entry, std::vector<int> block_ids, bool select) {
    functions.push_back({{"entry", entry},
                         {"blocks", block_ids},
                         {"closed_static_cfg", true},
                         {"direct_calls", json::array()},
                         {"tail_calls", json::array()},
                         {"indirect_sites", json::array()}});
    if (select) {
        selected.push_back({{"entry", entry}});
    }
    // Refers into the array: another call may reallocate it and leave this reference dangling.
    return functions.back();
}

std::string DirectProgramFixture::code_bytes() const {
    std::string bytes;
    for (const std::uint32_t word : words) {
        // Lowest byte first: 0x11223344 becomes 44 33 22 11.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
        }
    }
    return bytes;
}

json DirectProgramFixture::program_document() const {
    return {{"format", "kelvo_whole_aot_program_v1"},
            {"code_sha256", sha256_bytes(code_bytes())},
            {"base", PROGRAM_BASE},
            {"blocks", blocks},
            {"functions", functions}};
}

ProgramFiles DirectProgramFixture::write(const std::filesystem::path& directory) const {
    ProgramFiles files{directory / "aot_program.json", directory / "whole_aot_functions.json", directory / "code.bin"};
    atomic_write_bytes(files.code, code_bytes());
    atomic_write_json(files.program, program_document());
    atomic_write_json(files.selection, {{"format", "kelvo_whole_aot_function_selection_v1"},
                                        {"functions", selected},
                                        {"external_functions", external}});
    return files;
}

}  // namespace vornak::testing
