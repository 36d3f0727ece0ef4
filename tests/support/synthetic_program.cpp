#include "support/synthetic_program.h"

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"

namespace vornak::testing {

void write_synthetic_program(const std::filesystem::path& directory) {
    constexpr std::uint32_t WORDS[] = {0xE3A00001, 0xE2800002, 0xE5810000, 0xE5912000, 0xE12FFF1E};
    std::string code;
    for (std::uint32_t word : WORDS)
        for (int shift = 0; shift < 32; shift += 8) code += static_cast<char>(word >> shift & 0xFF);
    std::filesystem::create_directories(directory);
    atomic_write_bytes(directory / "synthetic.bin", code);
    const std::uint32_t end = SYNTHETIC_BASE + static_cast<std::uint32_t>(code.size());
    atomic_write_json(directory / "program.json",
                      json{{"format", "kelvo_whole_aot_program_v1"},
                           {"base", SYNTHETIC_BASE},
                           {"code_sha256", sha256_bytes(code)},
                           {"blocks", json::array({{{"id", 0},
                                                    {"pc", SYNTHETIC_BASE},
                                                    {"end_pc", end},
                                                    {"successors", json::array({{{"site", end - 4}, {"kind", "return"}}})}}})},
                           {"functions", json::array({{{"entry", SYNTHETIC_BASE},
                                                       {"name", "SyntheticFunction"},
                                                       {"blocks", json::array({0})},
                                                       {"closed_static_cfg", true},
                                                       {"direct_calls", json::array()},
                                                       {"tail_calls", json::array()},
                                                       {"indirect_sites", json::array()}}})}});
    atomic_write_json(directory / "selection.json",
                      json{{"format", "kelvo_whole_aot_function_selection_v1"},
                           {"functions", json::array({{{"entry", SYNTHETIC_BASE}}})}});
}

}  // namespace vornak::testing
