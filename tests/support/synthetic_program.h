// The synthetic whole-AOT program: five A32 instructions (mov r0, #1;
// add r0, r0, #2; str r0, [r1]; ldr r2, [r1]; bx lr) at 0x1000 with the
// structural program and selection that describe them. It holds nothing of
// any title and is what the toolchain's ABI probe runs.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vornak::testing {

inline constexpr std::uint32_t SYNTHETIC_BASE = 4096;

// Writes synthetic.bin, program.json and selection.json into `directory`.
void write_synthetic_program(const std::filesystem::path& directory);

}  // namespace vornak::testing
