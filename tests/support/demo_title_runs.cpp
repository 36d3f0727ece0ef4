/*
 * Runs the demo title under emulation or as a host program and reports both in the same DemoRun
 * form, so that results can be compared directly. Problems in a run come back in the failure
 * field.
 */
#include "support/demo_title_runs.h"

#include <unicorn/unicorn.h>

#include <cstdlib>

#include "support/process_runner.h"

namespace vornak::testing {
namespace {

namespace fs = std::filesystem;

std::string number(std::uint32_t value) { return std::to_string(value); }

}  // namespace

DemoRun run_demo_under_unicorn(const fs::path& demo_directory, const DemoInputs& inputs, std::uint64_t max_instructions) {
    DemoTitleMachine machine(demo_directory, inputs);
    // The end address is not meant to be reached: the run ends through the machine's hook, an
    // engine error or the instruction limit.
    const uc_err status = uc_emu_start(machine.engine(), machine.entrypoint(), 0xFFFFFFFF, 0, max_instructions);
    if (status != UC_ERR_OK) {
        std::uint32_t pc = 0;
        uc_reg_read(machine.engine(), UC_ARM_REG_PC, &pc);
        machine.fail(std::string(uc_strerror(status)) + " at pc " + std::to_string(pc));
    }
    DemoRun run = machine.run();
    // Reaching the instruction limit is no error to Unicorn, so a run that neither exited nor
    // failed is marked here.
    if (!run.exited && run.failure.empty()) run.failure = "the title did not exit";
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
    // Output of "0000002a", a newline and "ok" gives result 42 and text "ok".
    run.result = static_cast<std::uint32_t>(std::strtoul(host.out.substr(0, 8).c_str(), nullptr, 16));
    run.output = host.out.substr(9);
    return run;
}

}  // namespace vornak::testing
