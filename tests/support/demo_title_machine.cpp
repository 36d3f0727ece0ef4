/*
 * Loads the demo title into a Unicorn ARM engine and records what it reports. The constructor maps
 * and fills memory from demo_title.json and code.bin, sets the registers and hooks exceptions; the
 * caller then starts the engine itself. During emulation the hook decodes each supervisor call and
 * writes output, exit or failure into run_, which the caller reads afterwards.
 */
#include "support/demo_title_machine.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/files.h"
#include "foundation/json.h"

namespace vornak::testing {

DemoTitleMachine::DemoTitleMachine(const std::filesystem::path& demo_dir, const DemoInputs& inputs)
{
    const json demo = load_json_object(demo_dir / "demo_title.json");
    const std::string code = read_file_bytes(demo_dir / "code.bin");
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &engine_) != UC_ERR_OK)
        throw std::runtime_error("cannot open Unicorn");
    uc_ctl_set_cpu_model(engine_, UC_CPU_ARM_11MPCORE);

    // Segments as the 3DS loader maps them: pages of code.bin, then the BSS.
    std::size_t file_offset = 0;
    // The segments lie back to back in code.bin in this order, so file_offset finds each one only
    // if the order is kept.
    for (const char* name : {"text", "rodata", "data"}) {
        const json& segment = demo.at("segments").at(name);
        std::uint32_t address = segment.at("address");
        std::size_t size = segment.at("file_size");
        std::size_t mapped = size;
        // Only the mapping grows for the BSS, in whole pages: a bss_size of 0x1234 adds 0x2000.
        // The write below still uses the file size, so the added memory stays zero.
        if (std::string(name) == "data")
            mapped += (demo.at("bss_size").get<std::size_t>() + 0xFFF) & ~std::size_t{0xFFF};
        if (file_offset + size > code.size())
            throw std::runtime_error(std::string("code.bin is too short for the segment ") + name);
        uc_mem_map(engine_, address, mapped, UC_PROT_ALL);
        uc_mem_write(engine_, address, code.data() + file_offset, size);
        file_offset += size;
    }
    const std::uint32_t stack_size = demo.at("stack_size");
    // The stack ends at 0x10000000, which is also the initial SP, so the first push lands just
    // inside the mapping.
    uc_mem_map(engine_, 0x10000000 - stack_size, stack_size, UC_PROT_READ | UC_PROT_WRITE);
    // Configuration memory and shared page: the title's run-time inputs.
    uc_mem_map(engine_, 0x1FF80000, 0x2000, UC_PROT_READ);
    // The title may only read these pages, but uc_mem_write ignores guest permissions, so the host
    // can still fill them in.
    uc_mem_write(engine_, 0x1FF80040, &inputs.app_memory, 4);
    uc_mem_write(engine_, 0x1FF80030, &inputs.memory_mode, 4);
    std::uint8_t running_hw = static_cast<std::uint8_t>(inputs.running_hw);
    uc_mem_write(engine_, 0x1FF81004, &running_hw, 1);

    std::uint32_t sp = 0x10000000;
    std::uint32_t cpacr = 0x00F00000;  // CP10 and CP11 enabled
    std::uint32_t fpexc = 0x40000000;  // VFP enabled
    std::uint32_t fpscr = 0x03C00010;
    entrypoint_ = demo.at("entrypoint");
    uc_reg_write(engine_, UC_ARM_REG_SP, &sp);
    uc_reg_write(engine_, UC_ARM_REG_R0, &inputs.rounds);
    uc_reg_write(engine_, UC_ARM_REG_C1_C0_2, &cpacr);
    uc_reg_write(engine_, UC_ARM_REG_FPEXC, &fpexc);
    uc_reg_write(engine_, UC_ARM_REG_FPSCR, &fpscr);
    uc_reg_write(engine_, UC_ARM_REG_PC, &entrypoint_);

    uc_hook hook;
    // A begin address above the end address makes the hook apply everywhere. The engine keeps this
    // pointer as the hook's user data, so the object must stay where it is; copying is deleted.
    uc_hook_add(engine_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&DemoTitleMachine::on_interrupt), this, 1, 0);
}

DemoTitleMachine::~DemoTitleMachine() { uc_close(engine_); }

void DemoTitleMachine::fail(const std::string& failure)
{
    if (run_.failure.empty())
        run_.failure = failure;
}

void DemoTitleMachine::on_interrupt(uc_engine* engine, std::uint32_t number, void* user)
{
    auto* machine = static_cast<DemoTitleMachine*>(user);
    TitleRun& run = machine->run_;
    std::uint32_t pc = 0;
    std::uint32_t instruction = 0;
    uc_reg_read(engine, UC_ARM_REG_PC, &pc);
    // Exception 2 is a supervisor call, reported with the PC already past the instruction, hence
    // pc - 4. The mask accepts an A32 SVC under any condition: 0xEF00003D passes, and its low 24
    // bits give call 0x3D.
    if (number != 2 || uc_mem_read(engine, pc - 4, &instruction, 4) != UC_ERR_OK ||
        (instruction & 0x0F000000u) != 0x0F000000u) {
        machine->fail("unexpected exception " + std::to_string(number) + " at pc " + std::to_string(pc));
        uc_emu_stop(engine);
        return;
    }
    std::uint32_t r0 = 0, r1 = 0;
    uc_reg_read(engine, UC_ARM_REG_R0, &r0);
    uc_reg_read(engine, UC_ARM_REG_R1, &r1);
    switch (instruction & 0x00FFFFFFu) {
    case 0x3D: {  // OutputDebugString
        // The buffer is capped at 4096 bytes, so a length of 5000 exceeds text.size() and is
        // refused rather than cut short.
        std::string text(std::min<std::uint32_t>(r1, 4096), '\0');
        if (r1 > text.size() || uc_mem_read(engine, r0, text.data(), text.size()) != UC_ERR_OK)
            machine->fail("bad debug string");
        else
            run.output += text;
        break;
    }
    case 0x03:  // ExitProcess
        run.exited = true;
        run.result = r0;
        uc_emu_stop(engine);
        break;
    default:
        machine->fail("unexpected supervisor call " + std::to_string(instruction & 0x00FFFFFFu));
        uc_emu_stop(engine);
    }
}

}  // namespace vornak::testing
