// A title-neutral block executor for direct-AOT plugins, for tests: each
// guest block that a native function hands over runs on an emulated ARM11
// (Unicorn), from the block's pc for exactly its operations. With the
// plugin's native control flow between the blocks and a dispatch loop over
// its program record, this runs a whole title.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <string>

#include "support/direct_aot_abi.h"

namespace vornak::testing {

// Flow kinds this executor writes.
enum FlowKind : std::uint8_t {
    FLOW_NEXT = 0,       // continue at pc (fall-through or direct branch)
    FLOW_INDIRECT = 1,   // continue at pc, reached through a register branch
    FLOW_ENDED = 2,      // the guest ended (guest_ended answered true)
    FLOW_FAULT = 3,      // the block could not run; failure says why
};

// The context pointer native functions pass to execute_unicorn_block.
struct UnicornBlockContext {
    uc_engine* engine = nullptr;
    // The frame pointer the native functions must pass through untouched.
    const void* frame = nullptr;
    // True once the guest has ended (its supervisor call handler decides).
    std::function<bool()> guest_ended;
    std::uint64_t block_limit = 10'000'000;

    std::uint64_t blocks = 0;  // blocks executed
    std::string failure;       // why the last block wrote FLOW_FAULT
};

// The block executor: checks the operations against guest memory, executes
// them and writes the next pc and kind into flow.
__attribute__((ms_abi)) void execute_unicorn_block(Flow* flow, void* frame, void* context, std::uint32_t pc,
                                                   const PackedOp* operations, std::uint32_t count);

// How a dispatch loop over a program ended.
struct ProgramRun {
    Flow flow{};                    // the first flow of a kind above 1
    std::uint64_t native_calls = 0;
};

// Runs a plugin's program from pc as the game module does: the dispatch
// table names the native function of each pc; flows of kind 0 and 1 are
// dispatched again, the first larger kind ends the run. A pc without a
// native function throws std::runtime_error.
ProgramRun run_direct_program(const Program& program, std::uint32_t pc, void* frame, void* context,
                              BlockExecutor execute_block, std::uint64_t call_limit = 100'000'000);

}  // namespace vornak::testing
