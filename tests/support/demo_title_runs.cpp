#include "support/demo_title_runs.h"

#include <unicorn/unicorn.h>

#include <cstdlib>

#include "foundation/files.h"
#include "foundation/json.h"
#include "support/process_runner.h"

namespace vornak::testing {
namespace {

namespace fs = std::filesystem;

void on_interrupt(uc_engine* uc, std::uint32_t number, void* user) {
    auto* run = static_cast<DemoRun*>(user);
    std::uint32_t pc = 0;
    std::uint32_t instruction = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    if (number != 2 || uc_mem_read(uc, pc - 4, &instruction, 4) != UC_ERR_OK || (instruction & 0x0F000000u) != 0x0F000000u) {
        run->failure = "unexpected exception " + std::to_string(number) + " at pc " + std::to_string(pc);
        uc_emu_stop(uc);
        return;
    }
    std::uint32_t r0 = 0, r1 = 0;
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    uc_reg_read(uc, UC_ARM_REG_R1, &r1);
    switch (instruction & 0x00FFFFFFu) {
    case 0x3D: {  // OutputDebugString
        std::string text(r1, '\0');
        if (r1 > 4096 || uc_mem_read(uc, r0, text.data(), r1) != UC_ERR_OK) run->failure = "bad debug string";
        run->output += text;
        break;
    }
    case 0x03:  // ExitProcess
        run->exited = true;
        run->result = r0;
        uc_emu_stop(uc);
        break;
    default:
        run->failure = "unexpected supervisor call " + std::to_string(instruction & 0x00FFFFFFu);
        uc_emu_stop(uc);
    }
}

std::string number(std::uint32_t value) { return std::to_string(value); }

}  // namespace

DemoRun run_demo_under_unicorn(const fs::path& demo_directory, const DemoInputs& inputs, std::uint64_t max_instructions) {
    const json demo = load_json_object(demo_directory / "demo_title.json");
    const std::string code = read_file_bytes(demo_directory / "code.bin");
    DemoRun run;
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) {
        run.failure = "cannot open Unicorn";
        return run;
    }
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_11MPCORE);

    // Segments as the 3DS loader maps them: pages of code.bin, then the BSS.
    std::size_t file_offset = 0;
    for (const char* name : {"text", "rodata", "data"}) {
        const json& segment = demo.at("segments").at(name);
        std::uint32_t address = segment.at("address");
        std::size_t size = segment.at("file_size");
        std::size_t mapped = size;
        if (std::string(name) == "data") mapped += (demo.at("bss_size").get<std::size_t>() + 0xFFF) & ~std::size_t{0xFFF};
        uc_mem_map(uc, address, mapped, UC_PROT_ALL);
        uc_mem_write(uc, address, code.data() + file_offset, size);
        file_offset += size;
    }
    const std::uint32_t stack_size = demo.at("stack_size");
    uc_mem_map(uc, 0x10000000 - stack_size, stack_size, UC_PROT_READ | UC_PROT_WRITE);
    // Configuration memory and shared page: the title's run-time inputs.
    uc_mem_map(uc, 0x1FF80000, 0x2000, UC_PROT_READ);
    uc_mem_write(uc, 0x1FF80040, &inputs.app_memory, 4);
    uc_mem_write(uc, 0x1FF80030, &inputs.memory_mode, 4);
    std::uint8_t running_hw = static_cast<std::uint8_t>(inputs.running_hw);
    uc_mem_write(uc, 0x1FF81004, &running_hw, 1);

    std::uint32_t sp = 0x10000000;
    std::uint32_t cpacr = 0x00F00000;  // CP10 and CP11 enabled
    std::uint32_t fpexc = 0x40000000;  // VFP enabled
    std::uint32_t fpscr = 0x03C00010;
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc, UC_ARM_REG_R0, &inputs.rounds);
    uc_reg_write(uc, UC_ARM_REG_C1_C0_2, &cpacr);
    uc_reg_write(uc, UC_ARM_REG_FPEXC, &fpexc);
    uc_reg_write(uc, UC_ARM_REG_FPSCR, &fpscr);

    uc_hook hook;
    uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), &run, 1, 0);
    uc_err status = uc_emu_start(uc, demo.at("entrypoint").get<std::uint32_t>(), 0xFFFFFFFF, 0, max_instructions);
    if (status != UC_ERR_OK && run.failure.empty()) {
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        run.failure = std::string(uc_strerror(status)) + " at pc " + std::to_string(pc);
    }
    if (!run.exited && run.failure.empty()) run.failure = "the title did not exit";
    uc_close(uc);
    return run;
}

DemoRun run_demo_on_host(const fs::path& host_program, const DemoInputs& inputs) {
    std::vector<std::string> arguments = {number(inputs.app_memory), number(inputs.memory_mode), number(inputs.running_hw)};
    if (inputs.rounds != 0) arguments.push_back(number(inputs.rounds));
    const ProcessResult host = run_process(host_program, arguments);
    DemoRun run;
    // Eight hexadecimal digits of the result on one line, then the report text.
    if (host.exit_status != 0 || host.out.size() < 9 || host.out[8] != '\n') {
        run.failure = "the host build failed (" + std::to_string(host.exit_status) + "): " + host.err;
        return run;
    }
    run.exited = true;
    run.result = static_cast<std::uint32_t>(std::strtoul(host.out.substr(0, 8).c_str(), nullptr, 16));
    run.output = host.out.substr(9);
    return run;
}

}  // namespace vornak::testing
