// The demo title's structural program, made as the translator's preparation
// makes it: entry intervals from the distribution's function inventory, then
// the structural builder over code.bin.
#pragma once

#include <filesystem>

namespace vornak::testing {

// Writes work_dir/inventory.csv and work_dir/aot_program.json from the demo
// build directory (code.bin, exheader.bin) and the translator's data
// directory; returns the program's path. Throws std::runtime_error with the
// builder's diagnostics when it fails.
std::filesystem::path write_demo_structural_program(const std::filesystem::path& demo_dir,
                                                    const std::filesystem::path& translator_dir,
                                                    const std::filesystem::path& work_dir);

}  // namespace vornak::testing
