// The demo title run two reference ways: its A32 code on an emulated ARM11
// MPCore (Unicorn) and the same C compiled for the build machine. Tests and
// benchmarks compare the natively translated title against both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/demo_title_machine.h"

namespace vornak::testing {

// What a run reported: its exit, r0 at the exit, its debug text, or why it
// did not exit.
using DemoRun = TitleRun;

// Runs the title of a demo build directory (code.bin, demo_title.json) from
// its entry point under Unicorn, stopping after `max_instructions` (0: never).
DemoRun run_demo_under_unicorn(const std::filesystem::path& demo_directory, const DemoInputs& inputs,
                               std::uint64_t max_instructions = 50'000'000);

// Runs the host build of the title's work.
DemoRun run_demo_on_host(const std::filesystem::path& host_program, const DemoInputs& inputs);

}  // namespace vornak::testing
