// The demo title loaded into an emulated ARM11 MPCore, as the 3DS loader and
// kernel present it: code.bin's segments and the BSS, the stack, the
// configuration memory and shared page, and the two supervisor calls the
// title makes (OutputDebugString and ExitProcess).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vornak::testing {

// What the title reported through its supervisor calls.
struct TitleRun {
    bool exited = false;
    std::uint32_t result = 0;  // r0 of ExitProcess
    std::string output;        // OutputDebugString texts, joined
    std::string failure;       // set when the title did something unexpected
};

// The title's run-time inputs: configuration memory +0x40 and +0x30, the
// shared page's running-hardware byte and the main thread's argument (r0),
// the number of extra work rounds.
struct DemoInputs {
    std::uint32_t app_memory, memory_mode, running_hw;
    std::uint32_t rounds = 0;
};

// An emulator with the title from a demo build directory (code.bin and
// demo_title.json) mapped and its registers at the entry point. ExitProcess
// and every failure stop the emulation.
class DemoTitleMachine {
public:
    DemoTitleMachine(const std::filesystem::path& demo_dir, const DemoInputs& inputs);
    ~DemoTitleMachine();
    DemoTitleMachine(const DemoTitleMachine&) = delete;
    DemoTitleMachine& operator=(const DemoTitleMachine&) = delete;

    uc_engine* engine() const { return engine_; }
    std::uint32_t entrypoint() const { return entrypoint_; }
    const TitleRun& run() const { return run_; }
    // True once the title has exited or failed.
    bool ended() const { return run_.exited || !run_.failure.empty(); }
    // Records an emulator failure unless the title already reported one.
    void fail(const std::string& failure);

private:
    static void on_interrupt(uc_engine* engine, std::uint32_t number, void* user);

    uc_engine* engine_ = nullptr;
    std::uint32_t entrypoint_ = 0;
    TitleRun run_;
};

}  // namespace vornak::testing
