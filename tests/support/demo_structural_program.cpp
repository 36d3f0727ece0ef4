/*
 * Turns the demo build's code.bin and ExHeader into aot_program.json in two steps that depend on
 * each other. First an inventory.csv is written into the work directory from the translator's data
 * and the entry point. Then the structural builder is run through its command-line interface with
 * that CSV as input, and a non-zero status becomes an exception carrying its diagnostics.
 */
#include "support/demo_structural_program.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "foundation/files.h"
#include "generate_aot.h"
#include "whole_aot_program.h"

namespace vornak::testing {

namespace generate_aot = kelvo::generate_aot;

std::filesystem::path write_demo_structural_program(const std::filesystem::path& demo_dir,
                                                    const std::filesystem::path& translator_dir,
                                                    const std::filesystem::path& work_dir)
{
    // The ExHeader gives the entry point and the size of the text.
    const std::string exheader = read_file_bytes(demo_dir / "exheader.bin");
    // The last word read below starts at 0x14 and ends before 0x18, so this one check covers both
    // word_at calls.
    if (exheader.size() < 0x18)
        throw std::runtime_error("exheader.bin is too short");
    // Reads a little-endian word from its highest byte down: 78 56 34 12 gives 0x12345678. The
    // cast to an unsigned byte keeps values from 0x80 up from being sign-extended into the higher
    // bits.
    auto word_at = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<std::uint8_t>(exheader[at + i]);
        return value;
    };
    const std::uint32_t entrypoint = word_at(0x10);
    // The ExHeader counts the text in 4 KiB pages, so 3 pages become 0x3000 bytes.
    const std::uint32_t executable_size = word_at(0x14) * 0x1000;

    generate_aot::add_local_entry_intervals(translator_dir / generate_aot::FUNCTION_INVENTORY_FILE,
                                            translator_dir / generate_aot::SUPPLEMENTAL_ENTRIES_FILE, entrypoint,
                                            work_dir / "inventory.csv");
    char base_text[16], size_text[16];
    std::snprintf(base_text, sizeof base_text, "0x%x", kelvo::whole_aot_program::DEFAULT_BASE);
    std::snprintf(size_text, sizeof size_text, "0x%x", executable_size);
    const std::filesystem::path program = work_dir / "aot_program.json";
    std::ostringstream diagnostics;
    const int status = kelvo::whole_aot_program::main(
        {"--code", (demo_dir / "code.bin").string(), "--inventory", (work_dir / "inventory.csv").string(),
         "--boundary-audit", (translator_dir / generate_aot::BOUNDARY_AUDIT_FILE).string(), "--base", base_text,
         "--executable-size", size_text, "--output", program.string(), "--force"},
        diagnostics);
    if (status != 0)
        throw std::runtime_error("the structural builder failed: " + diagnostics.str());
    return program;
}

}  // namespace vornak::testing
