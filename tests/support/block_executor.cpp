/*
 * Runs a program's native functions in a dispatch loop and executes the guest blocks they hand
 * over on Unicorn. run_direct_program finds the function for a pc and passes it the block
 * executor; the Flow written during that call supplies the next pc or ends the run. Guest memory
 * and registers live in the Unicorn engine and carry over from block to block. A block that cannot
 * run is reported through FLOW_FAULT and the context's failure text, whereas dispatch errors are
 * thrown.
 */
#include "support/block_executor.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace vornak::testing {
namespace {

constexpr std::uint32_t OPCODE_BRANCH_REG = 8;
constexpr std::uint32_t OPCODE_CORE_RESERVED = 10;
constexpr std::uint32_t OPCODE_LAST = 15;
constexpr std::uint32_t CONDITION_ALWAYS = 14;
constexpr std::uint32_t CPSR_THUMB = 1u << 5;

std::string hex8(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Why an operation does not describe the guest word it stands for, or "".
std::string operation_mismatch(const PackedOp& operation, std::uint32_t word)
{
    if (operation.raw != word)
        return "raw word " + hex8(operation.raw) + " but guest memory holds " + hex8(word);
    // The low byte of metadata is the opcode and the next four bits are the condition: 0xE08 gives
    // opcode 8 and condition 14.
    const std::uint32_t opcode = operation.metadata & 0xFF;
    if (opcode > OPCODE_LAST || opcode == OPCODE_CORE_RESERVED)
        return "opcode " + std::to_string(opcode) + " is not one the executor knows";
    // The condition field is the word's own, or "always" for the
    // unconditional instruction space.
    const std::uint32_t condition = operation.metadata >> 8 & 0xF;
    // For a word starting with 0xF, both 15 and 14 are accepted; for a word starting with 0x1,
    // only 1 is.
    if (condition != word >> 28 && !(condition == CONDITION_ALWAYS && word >> 28 == 0xF))
        return "condition " + std::to_string(condition) + " does not match " + hex8(word);
    return {};
}

}  // namespace

__attribute__((ms_abi)) void execute_unicorn_block(Flow* flow, void* frame, void* context, std::uint32_t pc,
                                                   const PackedOp* operations, std::uint32_t count)
{
    auto* state = static_cast<UnicornBlockContext*>(context);
    // The fault keeps the block's own pc, and its kind is above FLOW_INDIRECT, so the dispatch
    // loop stops there.
    auto fault = [&](const std::string& why) {
        state->failure = "block " + hex8(pc) + ": " + why;
        *flow = {FLOW_FAULT, pc, 0};
    };
    if (frame != state->frame)
        return fault("the frame pointer did not pass through unchanged");
    if (count == 0)
        return fault("a block without operations");
    // Counting comes before the comparison, so a limit of 2 lets two blocks past and faults on the
    // third.
    if (++state->blocks > state->block_limit)
        return fault("the block limit was reached");

    // The plugin's packed operations must be the guest's own instructions.
    thread_local std::vector<std::uint32_t> words;
    words.resize(count);
    if (uc_mem_read(state->engine, pc, words.data(), std::size_t{count} * 4) != UC_ERR_OK)
        return fault("its instructions are not in guest memory");
    for (std::uint32_t i = 0; i < count; ++i) {
        if (std::string why = operation_mismatch(operations[i], words[i]); !why.empty())
            return fault("operation " + std::to_string(i) + ": " + why);
    }

    std::uint32_t cpsr = 0;
    uc_reg_read(state->engine, UC_ARM_REG_CPSR, &cpsr);
    // Unicorn takes the instruction set from bit 0 of the start address, so a Thumb guest must
    // have it set again here or it would resume as ARM.
    const std::uint64_t begin = pc | ((cpsr & CPSR_THUMB) ? 1u : 0u);
    // The instruction count is what bounds the run; the end address is a placeholder and the zero
    // means no timeout.
    const uc_err status = uc_emu_start(state->engine, begin, 0xFFFFFFFF, 0, count);
    std::uint32_t next = 0;
    uc_reg_read(state->engine, UC_ARM_REG_PC, &next);
    // Asked before the status is examined, so an emulation error that accompanies the guest's end
    // does not become a fault.
    if (state->guest_ended && state->guest_ended()) {
        *flow = {FLOW_ENDED, next, 0};
        return;
    }
    if (status != UC_ERR_OK)
        return fault(std::string(uc_strerror(status)) + " at pc " + hex8(next));
    const bool indirect = (operations[count - 1].metadata & 0xFF) == OPCODE_BRANCH_REG;
    *flow = {indirect ? FLOW_INDIRECT : FLOW_NEXT, next, 0};
}

ProgramRun run_direct_program(const Program& program, std::uint32_t pc, void* frame, void* context,
                              BlockExecutor execute_block, std::uint64_t call_limit)
{
    const std::uint32_t* pcs_end = program.dispatch_pcs + program.dispatch_count;
    ProgramRun run;
    for (;;) {
        // The binary search needs dispatch_pcs in ascending order. The position found also indexes
        // dispatch_owners, so the two tables must stay parallel.
        const std::uint32_t* at = std::lower_bound(program.dispatch_pcs, pcs_end, pc);
        if (at == pcs_end || *at != pc)
            throw std::runtime_error("no native function for guest pc " + hex8(pc));
        const std::uint32_t owner = program.dispatch_owners[at - program.dispatch_pcs];
        if (owner >= program.function_count)
            throw std::runtime_error("dispatch owner " + std::to_string(owner) + " of " + hex8(pc) + " is out of range");
        // Checked before the call, so exactly call_limit native calls can complete.
        if (run.native_calls == call_limit)
            throw std::runtime_error("the native call limit was reached at " + hex8(pc));
        Flow flow{0xFF, 0, 0};  // a function that writes nothing ends the run
        program.functions[owner](&flow, frame, context, pc, execute_block);
        ++run.native_calls;
        if (flow.kind > FLOW_INDIRECT) {
            run.flow = flow;
            return run;
        }
        pc = flow.pc;
    }
}

}  // namespace vornak::testing
