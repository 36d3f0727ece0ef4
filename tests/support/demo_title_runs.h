// The demo title run two reference ways: its A32 code on an emulated ARM11
// MPCore (Unicorn) and the same C compiled for the build machine. Tests and
// benchmarks compare the natively translated title against both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vornak::testing {

// The title's run-time inputs: configuration memory +0x40 and +0x30, the
// shared page's running-hardware byte and the main thread's argument (r0),
// the number of extra work rounds.
struct DemoInputs {
    std::uint32_t app_memory, memory_mode, running_hw;
    std::uint32_t rounds = 0;
};

struct DemoRun {
    bool exited = false;   // ended through svcExitProcess
    std::uint32_t result = 0;  // r0 at the exit
    std::string output;    // its debug text
    std::string failure;   // why it did not exit, empty when it did
};

// Runs the title of a demo build directory (code.bin, demo_title.json) from
// its entry point under Unicorn, stopping after `max_instructions` (0: never).
DemoRun run_demo_under_unicorn(const std::filesystem::path& demo_directory, const DemoInputs& inputs,
                               std::uint64_t max_instructions = 50'000'000);

// Runs the host build of the title's work.
DemoRun run_demo_on_host(const std::filesystem::path& host_program, const DemoInputs& inputs);

}  // namespace vornak::testing
