// The tests' Unicorn block executor runs exactly the operations it is given
// and refuses operations that are not the guest's own instructions, so a
// plugin run through it proves the plugin's packed words too.
#include "support/block_executor.h"

#include <gtest/gtest.h>

#include "support/demo_title_machine.h"

namespace vornak::testing {
namespace {

const std::filesystem::path DEMO_DIR = KELVO_DEMO_OUTPUT_DIR;
const DemoInputs INPUTS{0x04000000, 0, 1};

// The status of the read is dropped and the word starts at zero, so an address Unicorn cannot read
// gives 0 here instead of an error.
std::uint32_t guest_word(uc_engine* engine, std::uint32_t address)
{
    std::uint32_t word = 0;
    uc_mem_read(engine, address, &word, 4);
    return word;
}

// The packed operations of the title's first count instructions.
std::vector<PackedOp> entry_operations(const DemoTitleMachine& machine, std::uint32_t count)
{
    std::vector<PackedOp> operations;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t word = guest_word(machine.engine(), machine.entrypoint() + 4 * i);
        // The low byte of the metadata is the opcode, 13 here, and the instruction's top four
        // bits, its ARM condition, sit above it. For 0xE92D4800 the condition is 0xE, so the
        // metadata is 0xE0D.
        operations.push_back({word, (word >> 28) << 8 | 13});
    }
    return operations;
}

TEST(UnicornBlockExecutor, RunsExactlyTheBlockAndNamesTheNextPc)
{
    DemoTitleMachine machine(DEMO_DIR, INPUTS);
    int frame = 0;
    UnicornBlockContext context{.engine = machine.engine(), .frame = &frame};
    // push {r11, lr}; mov r11, sp: two instructions of a longer straight run.
    const std::vector<PackedOp> operations = entry_operations(machine, 2);
    Flow flow{};
    execute_unicorn_block(&flow, &frame, &context, machine.entrypoint(), operations.data(), 2);
    EXPECT_EQ(context.failure, "");
    EXPECT_EQ(flow.kind, FLOW_NEXT);
    // The guest code runs on past these two instructions, so stopping 8 bytes after the entry
    // point shows that the count ended the run, not a branch.
    EXPECT_EQ(flow.pc, machine.entrypoint() + 8);
    std::uint32_t r11 = 0, sp = 0;
    uc_reg_read(machine.engine(), UC_ARM_REG_R11, &r11);
    uc_reg_read(machine.engine(), UC_ARM_REG_SP, &sp);
    // The push stores two 4-byte registers and lowers sp from 0x10000000 to 0x0FFFFFF8. The mov
    // then copies that value, so r11 equals sp only if both instructions ran in order.
    EXPECT_EQ(sp, 0x10000000u - 8);
    EXPECT_EQ(r11, sp);
    EXPECT_EQ(context.blocks, 1u);
}

TEST(UnicornBlockExecutor, RefusesOperationsThatAreNotTheGuestsInstructions)
{
    // One thing is wrong in each case. Flipping bit 0 turns 0xE1A0B00D into 0xE1A0B00C, 0x30D
    // claims condition 3 where the word has 0xE, and the offset 0x0FF00000 moves the block from
    // 0x00100000 to 0x10000000.
    const struct {
        const char* name;
        std::uint32_t pc_offset;
        void (*damage)(std::vector<PackedOp>&);
        bool other_frame;
        std::string failure;
    } cases[] = {
        {"raw word", 0, [](std::vector<PackedOp>& ops) { ops[1].raw ^= 1; }, false,
         "block 0x00100000: operation 1: raw word 0xE1A0B00C but guest memory holds 0xE1A0B00D"},
        {"condition", 0, [](std::vector<PackedOp>& ops) { ops[0].metadata = 0x30D; }, false,
         "block 0x00100000: operation 0: condition 3 does not match 0xE92D4800"},
        {"reserved opcode", 0, [](std::vector<PackedOp>& ops) { ops[0].metadata = 0xE0A; }, false,
         "block 0x00100000: operation 0: opcode 10 is not one the executor knows"},
        {"frame", 0, [](std::vector<PackedOp>&) {}, true,
         "block 0x00100000: the frame pointer did not pass through unchanged"},
        {"unmapped pc", 0x0FF00000, [](std::vector<PackedOp>&) {}, false,
         "block 0x10000000: its instructions are not in guest memory"},
    };
    for (const auto& c : cases) {
        // A new machine for each case puts sp back at 0x10000000, which the last check relies on.
        DemoTitleMachine machine(DEMO_DIR, INPUTS);
        int frame = 0, other = 0;
        UnicornBlockContext context{.engine = machine.engine(), .frame = &frame};
        std::vector<PackedOp> operations = entry_operations(machine, 2);
        c.damage(operations);
        Flow flow{};
        execute_unicorn_block(&flow, c.other_frame ? &other : &frame, &context, machine.entrypoint() + c.pc_offset,
                              operations.data(), 2);
        EXPECT_EQ(flow.kind, FLOW_FAULT) << c.name;
        EXPECT_EQ(context.failure, c.failure) << c.name;
        std::uint32_t sp = 0;
        uc_reg_read(machine.engine(), UC_ARM_REG_SP, &sp);
        // The first instruction is the push, so running even that one would have moved sp. The
        // case that damages operation 1 therefore shows that the whole block is checked before its
        // first operation runs.
        EXPECT_EQ(sp, 0x10000000u) << c.name << ": nothing ran";
    }
}

}  // namespace
}  // namespace vornak::testing
