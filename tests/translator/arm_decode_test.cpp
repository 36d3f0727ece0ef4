// Decoder tables: encodings produced by an assembler for ARMv6K with VFPv2,
// one family per table, checked field by field.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_pack/arm_decode.h"

namespace {

using kelvo::decode_arm;
using kelvo::decode_arm_word;

// Feeds fixed ARM words to the decoder and compares the decoded fields with hand-written
// expectations. Table rows go through one shared checker, which also enforces rules that hold
// across instruction families, such as when a word may write the pc. Branch targets, literal
// addresses and refused encodings are asserted directly, because the table rows have no column for
// them. The tests share only constants and that checker, so they can run in any order.
// Address-dependent results are mostly written as offsets from one fixed instruction address, and
// the last test covers reading words out of a byte buffer.
constexpr std::uint32_t PC = 0x00100000;
// Marks a row whose instruction must report no immediate. Zero can't play that part, because mvn
// r0, #0 has a real immediate of 0.
constexpr std::int64_t NO_IMM = INT64_MIN;

// One word and the fields it must decode to. The opcode is the base operation, while the mnemonic
// adds the S suffix, addressing mode or data type: 0xE0910002 is "add" and "adds", 0xE92D4010 is
// "stm" and "stmdb". The trailing members have defaults, so a row that omits them expects no
// immediate, no load, no flags and no condition.
struct Case {
    std::uint32_t raw;
    const char* kind;
    const char* opcode;
    const char* mnemonic;
    // The meaning depends on the family: a zero-extended 32-bit constant for data processing, a
    // signed byte offset for single loads and stores, a register mask for ldm and stm, and a word
    // count for vldm and vstm. Being 64 bits wide, it holds both 0xFF000000 and -4 without
    // confusion.
    std::int64_t imm = NO_IMM;
    // True when the instruction reads memory into registers, even if its kind is a branch or
    // system one: pop {r4, pc}, swp and rfe are loads, but the pld hint is not.
    bool load = false;
    bool setflags = false;
    // The empty string demands that the decoder leave the condition unset. An "al" instruction is
    // therefore written as empty, not as "al".
    const char* condition = "";
    const char* text = "";
};

// Uses non-fatal checks, so one bad row doesn't hide the rows after it.
void check_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Adds the assembly text to any failure message in this pass of the loop; the checks
        // themselves don't use it.
        SCOPED_TRACE(c.text);
        const kelvo::DecodedInstruction d = decode_arm_word(c.raw, PC);
        EXPECT_EQ(d.raw, c.raw);
        EXPECT_EQ(d.pc, PC);
        EXPECT_EQ(d.state, "arm");
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.opcode, c.opcode);
        EXPECT_EQ(d.mnemonic, c.mnemonic);
        // Streaming *d.imm is fine here although the immediate should be absent: gtest evaluates
        // the message only when the check fails, which is exactly when a value exists.
        if (c.imm == NO_IMM)
            EXPECT_FALSE(d.imm.has_value()) << *d.imm;
        else
            EXPECT_EQ(d.imm, std::optional<std::int64_t>(c.imm));
        EXPECT_EQ(d.load, c.load);
        EXPECT_EQ(d.setflags, c.setflags);
        if (*c.condition == '\0')
            EXPECT_FALSE(d.condition.has_value());
        else
            EXPECT_EQ(d.condition, std::optional<std::string>(c.condition));
        // Holds for bx and blx with a register too, since bit 0 of the register picks the
        // instruction set at run time and the word alone can't tell.
        EXPECT_FALSE(d.thumb_target);
        // Only a direct branch or call has a destination that can be computed from the word and
        // its address. An indirect branch must leave the target empty.
        if (d.kind != "branch" && d.kind != "call") EXPECT_FALSE(d.target.has_value());
        // Ties writes_pc to the kind in both directions. The rfe forms are the exception: their
        // kind is "system", yet they load the pc, so they are recognised by an opcode prefix. A
        // direct branch or call row added to a table would have to report writes_pc as false.
        EXPECT_EQ(d.writes_pc, d.kind == "indirect_branch" || d.opcode.rfind("rfe", 0) == 0);
    }
}

// Covers the shifter encodings where a zero amount has a special meaning: a zero lsr is lsr #32
// (0xE0643025) and a zero ror is rrx (0xE1C00061). An immediate is eight bits rotated right by
// twice the four-bit field, so 0x4FF in the first row is 0xFF rotated by 8, giving 0xFF000000. The
// compare instructions set flags without an S in the mnemonic.
TEST(ArmDecode, DataProcessingWithEveryShifterForm) {
    check_table({
        {0xE20104FF, "data_processing", "and", "and", 0xFF000000, false, false, "", "and r0, r1, #0xff000000"},
        {0xE3E00000, "data_processing", "mvn", "mvn", 0, false, false, "", "mvn r0, #0"},
        {0xE350000A, "data_processing", "cmp", "cmp", 10, false, true, "", "cmp r0, #10"},
        {0xE0910002, "data_processing", "add", "adds", NO_IMM, false, true, "", "adds r0, r1, r2"},
        {0xE0443185, "data_processing", "sub", "sub", NO_IMM, false, false, "", "sub r3, r4, r5, lsl #3"},
        {0xE0643025, "data_processing", "rsb", "rsb", NO_IMM, false, false, "", "rsb r3, r4, r5, lsr #32"},
        {0x008433C5, "data_processing", "add", "add", NO_IMM, false, false, "eq", "addeq r3, r4, r5, asr #7"},
        {0xE18002E1, "data_processing", "orr", "orr", NO_IMM, false, false, "", "orr r0, r0, r1, ror #5"},
        {0xE1C00061, "data_processing", "bic", "bic", NO_IMM, false, false, "", "bic r0, r0, r1, rrx"},
        {0xE0221413, "data_processing", "eor", "eor", NO_IMM, false, false, "", "eor r1, r2, r3, lsl r4"},
        {0xE1B00231, "data_processing", "mov", "movs", NO_IMM, false, true, "", "movs r0, r1, lsr r2"},
        {0x11100251, "data_processing", "tst", "tst", NO_IMM, false, true, "ne", "tstne r0, r1, asr r2"},
        // Writing the pc makes any of them an indirect branch.
        {0xE1A0F00E, "indirect_branch", "mov", "mov", NO_IMM, false, false, "", "mov pc, lr"},
        {0xE08FF100, "indirect_branch", "add", "add", NO_IMM, false, false, "", "add pc, pc, r0, lsl #2"},
    });
    // Rotated immediates wrap around.
    EXPECT_EQ(decode_arm_word(0xE3A004FF, PC).imm, 0xFF000000);  // mov r0, #0xff000000
    // Here 0x3F is rotated right by 2: its two lowest bits land at the top as 0xC0000000 and the
    // other four stay as 0xF.
    EXPECT_EQ(decode_arm_word(0xE3A0013F, PC).imm, 0xC000000F);  // mov r0, #0xc000000f
}

// Some forms differ only in a register field: smuad is smlad with 15 in the accumulator field
// (0xE700F211 against 0xE7003211). The exchange suffix x appears in the mnemonic alone, so smlaldx
// keeps the opcode smlald, while the halfword choice in smlabt is part of the opcode.
TEST(ArmDecode, Multiplies) {
    check_table({
        {0xE0000291, "multiply", "mul", "mul", NO_IMM, false, false, "", "mul r0, r1, r2"},
        {0xE0303291, "multiply", "mla", "mlas", NO_IMM, false, true, "", "mlas r0, r1, r2, r3"},
        {0xE0810392, "multiply", "umull", "umull", NO_IMM, false, false, "", "umull r0, r1, r2, r3"},
        {0xE0E10392, "multiply", "smlal", "smlal", NO_IMM, false, false, "", "smlal r0, r1, r2, r3"},
        {0xE0410392, "multiply", "umaal", "umaal", NO_IMM, false, false, "", "umaal r0, r1, r2, r3"},
        {0xE10032C1, "multiply", "smlabt", "smlabt", NO_IMM, false, false, "", "smlabt r0, r1, r2, r3"},
        {0xE12002A1, "multiply", "smulwb", "smulwb", NO_IMM, false, false, "", "smulwb r0, r1, r2"},
        {0xE700F211, "multiply", "smuad", "smuad", NO_IMM, false, false, "", "smuad r0, r1, r2"},
        {0xE7003211, "multiply", "smlad", "smlad", NO_IMM, false, false, "", "smlad r0, r1, r2, r3"},
        {0xE750F211, "multiply", "smmul", "smmul", NO_IMM, false, false, "", "smmul r0, r1, r2"},
        {0xE780F211, "multiply", "usad8", "usad8", NO_IMM, false, false, "", "usad8 r0, r1, r2"},
        {0xE7410312, "multiply", "smlald", "smlald", NO_IMM, false, false, "", "smlald r0, r1, r2, r3"},
        {0xE7410332, "multiply", "smlald", "smlaldx", NO_IMM, false, false, "", "smlaldx r0, r1, r2, r3"},
        {0xE7410372, "multiply", "smlsld", "smlsldx", NO_IMM, false, false, "", "smlsldx r0, r1, r2, r3"},
    });
}

// The sign of an offset comes from the up/down bit, so 0xE5310004 gives -4, and register offsets
// leave the immediate empty even when negative. The direction can't always be read from bit 20:
// ldrd has it clear, as strd does, but must still report a load. A load into the pc becomes an
// indirect branch and keeps its load flag and offset.
TEST(ArmDecode, LoadsAndStoresWithEveryAddressingMode) {
    check_table({
        {0xE5910004, "memory", "ldr", "ldr", 4, true, false, "", "ldr r0, [r1, #4]"},
        {0xE5310004, "memory", "ldr", "ldr", -4, true, false, "", "ldr r0, [r1, #-4]!"},
        {0xE4910008, "memory", "ldr", "ldr", 8, true, false, "", "ldr r0, [r1], #8"},
        {0xE7810102, "memory", "str", "str", NO_IMM, false, false, "", "str r0, [r1, r2, lsl #2]"},
        {0xE7310002, "memory", "ldr", "ldr", NO_IMM, true, false, "", "ldr r0, [r1, -r2]!"},
        {0xE59F0010, "memory", "ldr", "ldr", 16, true, false, "", "ldr r0, [pc, #16]"},
        {0xE5D10001, "memory_extra", "ldrb", "ldrb", 1, true, false, "", "ldrb r0, [r1, #1]"},
        {0xE4E10001, "memory_extra", "strbt", "strbt", 1, false, false, "", "strbt r0, [r1], #1"},
        {0xE15100B6, "memory_extra", "ldrh", "ldrh", -6, true, false, "", "ldrh r0, [r1, #-6]"},
        {0xE18100B2, "memory_extra", "strh", "strh", NO_IMM, false, false, "", "strh r0, [r1, r2]"},
        {0xE1F100D1, "memory_extra", "ldrsb", "ldrsb", 1, true, false, "", "ldrsb r0, [r1, #1]!"},
        {0xE05100F2, "memory_extra", "ldrsh", "ldrsh", -2, true, false, "", "ldrsh r0, [r1], #-2"},
        {0xE1CD00D8, "memory_extra", "ldrd", "ldrd", 8, true, false, "", "ldrd r0, r1, [sp, #8]"},
        {0xE10020F1, "memory_extra", "strd", "strd", NO_IMM, false, false, "", "strd r2, r3, [r0, -r1]"},
        {0xE15F00B8, "memory_extra", "ldrh", "ldrh", -8, true, false, "", "ldrh r0, [pc, #-8]"},
        {0xE1910F9F, "exclusive", "ldrex", "ldrex", NO_IMM, true, false, "", "ldrex r0, [r1]"},
        {0xE1812F90, "exclusive", "strex", "strex", NO_IMM, false, false, "", "strex r2, r0, [r1]"},
        {0xE1B20F9F, "exclusive", "ldrexd", "ldrexd", NO_IMM, true, false, "", "ldrexd r0, r1, [r2]"},
        {0xE1020091, "exclusive", "swp", "swp", NO_IMM, true, false, "", "swp r0, r1, [r2]"},
        {0xE49DF004, "indirect_branch", "ldr", "ldr", 4, true, false, "", "ldr pc, [sp], #4"},
        {0xE79FF100, "indirect_branch", "ldr", "ldr", NO_IMM, true, false, "", "ldr pc, [pc, r0, lsl #2]"},
    });
    // Literal addresses of pc-relative loads (the pc reads as the address plus 8).
    EXPECT_EQ(decode_arm_word(0xE59F0010, PC).literal, PC + 24);
    // The size of the access, which tells a reader of the literal how many bytes to fetch.
    EXPECT_EQ(decode_arm_word(0xE59F0010, PC).literal_bytes, 4);
    // The offset -8 cancels the pc's lead of 8, so the halfword comes from the instruction's own
    // address.
    EXPECT_EQ(decode_arm_word(0xE15F00B8, PC).literal, PC);
    EXPECT_EQ(decode_arm_word(0xE15F00B8, PC).literal_bytes, 2);
    // The base is r1, whose value isn't known at decode time, so no address can be given.
    EXPECT_FALSE(decode_arm_word(0xE5910004, PC).literal.has_value());
    EXPECT_FALSE(decode_arm_word(0xE49FF004, PC).literal.has_value());  // post-indexed from pc: not a literal
    EXPECT_FALSE(decode_arm_word(0xE58F0010, PC).literal.has_value());  // str r0, [pc, #16] reads nothing
    // v6T2 user-mode halfword forms, and a pair that would start at the pc.
    EXPECT_EQ(decode_arm_word(0xE0F100B2, PC).kind, "undefined");  // ldrht
    EXPECT_EQ(decode_arm_word(0xE1C0F0D0, PC).kind, "undefined");  // ldrd pc, ?, [r0]
}

// The immediate is the register mask, with bit n standing for rn: {r4, lr} is 0x10 + 0x4000 =
// 0x4010. A load whose mask has bit 15 set writes the pc and so changes kind from block_transfer
// to indirect_branch. The push and pop aliases aren't used; the mnemonic gives the stm or ldm form
// with its addressing mode.
TEST(ArmDecode, BlockTransfers) {
    check_table({
        {0xE8B0000E, "block_transfer", "ldm", "ldmia", 0x000E, true, false, "", "ldmia r0!, {r1, r2, r3}"},
        {0xE92D4010, "block_transfer", "stm", "stmdb", 0x4010, false, false, "", "push {r4, lr}"},
        {0xE8000002, "block_transfer", "stm", "stmda", 0x0002, false, false, "", "stmda r0, {r1}"},
        {0xE8BD8010, "indirect_branch", "ldm", "ldmia", 0x8010, true, false, "", "pop {r4, pc}"},
        {0xE9908002, "indirect_branch", "ldm", "ldmib", 0x8002, true, false, "", "ldmib r0, {r1, pc}"},
    });
    EXPECT_EQ(decode_arm_word(0xE8BD0000, PC).kind, "undefined");  // empty register list
}

// A target is the instruction's address plus 8 plus the signed 24-bit field times 4. For
// 0xEA00003E that is 8 + 0x3E * 4 = 0x100, and for 0xEBFFFFFC it is 8 - 16 = -8. The immediate blx
// uses its H bit to add 2 more, as a Thumb destination may be halfword aligned.
TEST(ArmDecode, BranchesAndCalls) {
    struct Branch {
        std::uint32_t raw;
        const char* kind;
        const char* opcode;
        // Unsigned 32-bit, so the arithmetic wraps as ARM addresses do. The farthest backward row
        // expects 0x00100008 - 0x02000000 = 0xFE100008.
        std::uint32_t target;
        bool thumb;
        // Empty for the immediate blx rows as well: their top four bits are 15, which is not a
        // condition.
        const char* condition;
    };
    const Branch branches[] = {
        {0xEA00003E, "branch", "b", PC + 0x100, false, ""},   // b .+0x100
        {0x1AFFFFFF, "branch", "b", PC + 4, false, "ne"},     // bne .+4
        {0xEAFFFFFE, "branch", "b", PC, false, ""},           // b .
        {0xEBFFFFFC, "call", "bl", PC - 8, false, ""},        // bl .-8
        {0xFA00003E, "call", "blx", PC + 0x100, true, ""},    // blx .+0x100 (Thumb)
        {0xFB00003E, "call", "blx", PC + 0x102, true, ""},    // blx .+0x102, H set
        {0xEB7FFFFF, "call", "bl", PC + 8 + 0x1FFFFFC, false, ""},  // the farthest forward reach
        {0xEB800000, "call", "bl", PC + 8 - 0x2000000, false, ""},  // the farthest backward, wrapping
    };
    for (const Branch& b : branches) {
        // The trace prints the word in decimal, since it is streamed as a plain integer.
        SCOPED_TRACE(b.raw);
        const auto d = decode_arm_word(b.raw, PC);
        EXPECT_EQ(d.kind, b.kind);
        EXPECT_EQ(d.opcode, b.opcode);
        // Compares an optional with a value, so a missing target fails here too.
        EXPECT_EQ(d.target, b.target);
        EXPECT_EQ(d.thumb_target, b.thumb);
        EXPECT_EQ(d.condition.value_or(""), b.condition);
        EXPECT_FALSE(d.load);
    }
    // Register branches fit the shared table because they must report no target. The linking blx
    // r3 is an indirect_branch, not a call; the kind "call" is expected of the immediate forms.
    check_table({
        {0xE12FFF1E, "indirect_branch", "bx", "bx", NO_IMM, false, false, "", "bx lr"},
        {0xE12FFF33, "indirect_branch", "blx", "blx", NO_IMM, false, false, "", "blx r3"},
        {0x012FFF1E, "indirect_branch", "bx", "bx", NO_IMM, false, false, "eq", "bxeq lr"},
    });
}

// The saturation bound and the shift amount aren't reported as immediates. The flag column stays
// false although qadd can set Q and sadd16 sets GE, so setflags doesn't cover those bits. Note
// that qadd and clz are encoded among the data-processing words but must come out as media, and
// that sxtb is sxtab with 15 as its first operand.
TEST(ArmDecode, MediaAndSaturatingInstructions) {
    check_table({
        {0xE1020051, "media", "qadd", "qadd", NO_IMM, false, false, "", "qadd r0, r1, r2"},
        {0xE6A70211, "media", "ssat", "ssat", NO_IMM, false, false, "", "ssat r0, #8, r1, lsl #4"},
        {0xE6E70F31, "media", "usat16", "usat16", NO_IMM, false, false, "", "usat16 r0, #7, r1"},
        {0xE6110F12, "media", "sadd16", "sadd16", NO_IMM, false, false, "", "sadd16 r0, r1, r2"},
        {0xE6610FF2, "media", "uqsub8", "uqsub8", NO_IMM, false, false, "", "uqsub8 r0, r1, r2"},
        {0xE6810412, "media", "pkhbt", "pkhbt", NO_IMM, false, false, "", "pkhbt r0, r1, r2, lsl #8"},
        {0xE6AF0071, "media", "sxtb", "sxtb", NO_IMM, false, false, "", "sxtb r0, r1"},
        {0xE6F10072, "media", "uxtah", "uxtah", NO_IMM, false, false, "", "uxtah r0, r1, r2"},
        {0xE6BF0F31, "media", "rev", "rev", NO_IMM, false, false, "", "rev r0, r1"},
        {0xE6810FB2, "media", "sel", "sel", NO_IMM, false, false, "", "sel r0, r1, r2"},
        {0xE16F0F11, "media", "clz", "clz", NO_IMM, false, false, "", "clz r0, r1"},
    });
}

// Immediates are assembled from their encoded pieces: bkpt joins 0x001 and 0x2 into 0x12, msr
// rotates 0xF right by 4 into 0xF0000000, and ldc scales its offset of 1 word to 4 bytes.
// Coprocessor operation numbers, as in cdp p14, #1, are not put in the immediate.
TEST(ArmDecode, SystemInstructions) {
    check_table({
        {0xEF000003, "svc", "svc", "svc", 3, false, false, "", "svc #3"},
        {0xE10F0000, "system", "mrs", "mrs", NO_IMM, false, false, "", "mrs r0, apsr"},
        {0xE128F000, "system", "msr", "msr", NO_IMM, false, false, "", "msr cpsr_f, r0"},
        {0xE328F20F, "system", "msr", "msr", 0xF0000000, false, false, "", "msr cpsr_f, #0xf0000000"},
        {0xE1200172, "system", "bkpt", "bkpt", 0x12, false, false, "", "bkpt #0x12"},
        {0xE320F000, "system", "nop", "nop", NO_IMM, false, false, "", "nop"},
        {0xE320F003, "system", "wfi", "wfi", NO_IMM, false, false, "", "wfi"},
        {0xE320F001, "system", "yield", "yield", NO_IMM, false, false, "", "yield"},
        {0xEE070FBA, "coprocessor", "mcr", "mcr", NO_IMM, false, false, "", "mcr p15, #0, r0, c7, c10, #5"},
        {0xEE1D0F70, "coprocessor", "mrc", "mrc", NO_IMM, false, false, "", "mrc p15, #0, r0, c13, c0, #3"},
        {0xEE110E62, "coprocessor", "cdp", "cdp", NO_IMM, false, false, "", "cdp p14, #1, c0, c1, c2, #3"},
        {0xED905E01, "coprocessor", "ldc", "ldc", 4, true, false, "", "ldc p14, c5, [r0, #4]"},
        {0xEC410E12, "coprocessor", "mcrr", "mcrr", NO_IMM, false, false, "", "mcrr p14, #1, r0, r1, c2"},
    });
    // MSR with no field to write is not an instruction; neither is BKPT under a condition.
    EXPECT_EQ(decode_arm_word(0xE3206000, PC).kind, "undefined");
    // The bkpt word from the table with its first digit changed from E to 0, which is the
    // condition eq.
    EXPECT_EQ(decode_arm_word(0x01200172, PC).kind, "undefined");
}

// With 15 in the condition field these words have no condition, and the decoder must report none.
// The mode numbers of cps and srs aren't given as immediates. rfe counts as a load because it
// fetches the pc and status from memory, whereas pld keeps its offset but loads nothing into a
// register.
TEST(ArmDecode, UnconditionalSpace) {
    check_table({
        {0xF1020013, "system", "cps", "cps", NO_IMM, false, false, "", "cps #0x13"},
        {0xF10C00C0, "system", "cps", "cps", NO_IMM, false, false, "", "cpsid if"},
        {0xF1010200, "system", "setend", "setend", NO_IMM, false, false, "", "setend be"},
        {0xF96D0513, "system", "srs", "srsdb", NO_IMM, false, false, "", "srsdb sp!, #0x13"},
        {0xF8B00A00, "system", "rfe", "rfeia", NO_IMM, true, false, "", "rfeia r0!"},
        {0xF57FF01F, "system", "clrex", "clrex", NO_IMM, false, false, "", "clrex"},
        {0xF550F004, "pld", "pld", "pld", -4, false, false, "", "pld [r0, #-4]"},
        {0xF7D0F001, "pld", "pld", "pld", NO_IMM, false, false, "", "pld [r0, r1]"},
        {0xFC205E02, "coprocessor", "stc2", "stc2", -8, false, false, "", "stc2 p14, c5, [r0], #-8"},
    });
    // Later architectures' unconditional instructions: barriers, PLI,
    // Advanced SIMD, and VFP through the unconditional coprocessor forms.
    for (std::uint32_t raw : {0xF57FF05Fu, 0xF57FF04Fu, 0xF450F000u, 0xF2000000u, 0xF4200000u, 0xFE000A00u,
                              0xFD905A01u, 0xF1000000u})
        EXPECT_EQ(decode_arm_word(raw, PC).kind, "undefined") << std::hex << raw;
}

// Arithmetic and register copies within the VFP bank are vfp_data; moves to or from core registers
// and memory are vfp_transport. For vldm and vstm the immediate counts words, not registers, so
// vpush {d8, d9} gives 4, while vldr scales its field to bytes. In vmrs, 15 as the destination
// means the APSR flags, hence setflags is true and writes_pc is not; vcmp changes only the FPSCR
// and leaves setflags false.
TEST(ArmDecode, VfpArithmeticAndTransfers) {
    check_table({
        {0xEE300A81, "vfp_data", "vadd", "vadd.f32", NO_IMM, false, false, "", "vadd.f32 s0, s1, s2"},
        {0xEE310B42, "vfp_data", "vsub", "vsub.f64", NO_IMM, false, false, "", "vsub.f64 d0, d1, d2"},
        {0xEE200A81, "vfp_data", "vmul", "vmul.f32", NO_IMM, false, false, "", "vmul.f32 s0, s1, s2"},
        {0xEE210B42, "vfp_data", "vnmul", "vnmul.f64", NO_IMM, false, false, "", "vnmul.f64 d0, d1, d2"},
        {0xEE843B05, "vfp_data", "vdiv", "vdiv.f64", NO_IMM, false, false, "", "vdiv.f64 d3, d4, d5"},
        {0xEE000A81, "vfp_data", "vmla", "vmla.f32", NO_IMM, false, false, "", "vmla.f32 s0, s1, s2"},
        {0xEE110B02, "vfp_data", "vnmls", "vnmls.f64", NO_IMM, false, false, "", "vnmls.f64 d0, d1, d2"},
        {0xEEB00AE0, "vfp_data", "vabs", "vabs.f32", NO_IMM, false, false, "", "vabs.f32 s0, s1"},
        {0xEEB10B41, "vfp_data", "vneg", "vneg.f64", NO_IMM, false, false, "", "vneg.f64 d0, d1"},
        {0xEEB10BC1, "vfp_data", "vsqrt", "vsqrt.f64", NO_IMM, false, false, "", "vsqrt.f64 d0, d1"},
        {0xEEB00A60, "vfp_data", "vmov", "vmov.f32", NO_IMM, false, false, "", "vmov.f32 s0, s1"},
        {0xEEB40BC1, "vfp_data", "vcmpe", "vcmpe.f64", NO_IMM, false, false, "", "vcmpe.f64 d0, d1"},
        {0xEEB50A40, "vfp_data", "vcmp", "vcmp.f32", NO_IMM, false, false, "", "vcmp.f32 s0, #0"},
        {0xEEB70AE0, "vfp_data", "vcvt", "vcvt.f64.f32", NO_IMM, false, false, "", "vcvt.f64.f32 d0, s1"},
        {0xEEB80AE0, "vfp_data", "vcvt", "vcvt.f32.s32", NO_IMM, false, false, "", "vcvt.f32.s32 s0, s1"},
        {0xEEBD0BC1, "vfp_data", "vcvt", "vcvt.s32.f64", NO_IMM, false, false, "", "vcvt.s32.f64 s0, d1"},
        {0xEEBC0A60, "vfp_data", "vcvtr", "vcvtr.u32.f32", NO_IMM, false, false, "", "vcvtr.u32.f32 s0, s1"},
        {0xEE001A10, "vfp_transport", "vmov", "vmov", NO_IMM, false, false, "", "vmov s0, r1"},
        {0xEE111A90, "vfp_transport", "vmov", "vmov", NO_IMM, false, false, "", "vmov r1, s3"},
        {0xEC410B10, "vfp_transport", "vmov", "vmov", NO_IMM, false, false, "", "vmov d0, r0, r1"},
        {0xEC510A11, "vfp_transport", "vmov", "vmov", NO_IMM, false, false, "", "vmov r0, r1, s2, s3"},
        {0xEE212B10, "vfp_transport", "vmov", "vmov", NO_IMM, false, false, "", "vmov.32 d1[1], r2"},
        {0xEEF1FA10, "vfp_transport", "vmrs", "vmrs", NO_IMM, false, true, "", "vmrs APSR_nzcv, fpscr"},
        {0xEEE10A10, "vfp_transport", "vmsr", "vmsr", NO_IMM, false, false, "", "vmsr fpscr, r0"},
        {0xED900B02, "vfp_transport", "vldr", "vldr.64", 8, true, false, "", "vldr d0, [r0, #8]"},
        {0xED410A01, "vfp_transport", "vstr", "vstr.32", -4, false, false, "", "vstr s1, [r1, #-4]"},
        {0xED1F1B04, "vfp_transport", "vldr", "vldr.64", -16, true, false, "", "vldr d1, [pc, #-16]"},
        {0xED2D8B04, "vfp_transport", "vstm", "vstmdb", 4, false, false, "", "vpush {d8, d9}"},
        {0xECB00A03, "vfp_transport", "vldm", "vldmia", 3, true, false, "", "vldmia r0!, {s0, s1, s2}"},
        {0xECBD8B02, "vfp_transport", "vldm", "vldmia", 2, true, false, "", "vpop {d8}"},
    });
    // Moves the instruction by 4 to show that the literal follows it: 0x00100004 + 8 - 16 =
    // 0x000FFFFC. That address is only word aligned, so rounding it to the size of the double
    // would give a wrong result.
    EXPECT_EQ(decode_arm_word(0xED1F1B04, PC + 4).literal, PC + 4 + 8 - 16);
    EXPECT_EQ(decode_arm_word(0xED1F1B04, PC).literal_bytes, 8);
    // VFPv3 and later: immediate moves, fixed-point and half-precision
    // conversions, fused multiply-add.
    for (std::uint32_t raw : {0xEEB00A00u, 0xEEBA0A60u, 0xEEB20A40u, 0xEEA00A00u})
        EXPECT_EQ(decode_arm_word(raw, PC).kind, "undefined") << std::hex << raw;
}

// Bit 22 selects the long form: it is set in 0xEDD32101 and clear in 0xED932901. Only the mnemonic
// shows it, after any 2, as in ldc2l. The p9 row also checks that a coprocessor number just below
// VFP's 10 and 11 isn't taken for VFP.
TEST(ArmDecode, CoprocessorTransfersNameTheLongForm) {
    check_table({
        {0xEDD32101, "coprocessor", "ldc", "ldcl", 4, true, false, "", "ldcl p1, c2, [r3, #4]"},
        {0xEC632102, "coprocessor", "stc", "stcl", -8, false, false, "", "stcl p1, c2, [r3], #-8"},
        {0xFDD32101, "coprocessor", "ldc2", "ldc2l", 4, true, false, "", "ldc2l p1, c2, [r3, #4]"},
        {0xED932901, "coprocessor", "ldc", "ldc", 4, true, false, "", "ldc p9, c2, [r3, #4]"},
    });
}

// For a double, the D, N or M bit is the top bit of a five-bit register number, so setting it
// names d16 or above. For a single the same bit is the lowest one and is legal, which is why a
// blanket refusal of these bits would break s1 or s31. In the pair rows, lr is even but still
// refused, because its partner would be the pc.
TEST(ArmDecode, RefusesRegistersAndCountsTheArchitectureLacks) {
    const struct {
        std::uint32_t raw;
        const char* text;
    } refused[] = {
        // D16-D31 through the D, N and M bits (VFPv3-D32 only).
        {0xEEF10B4A, "vneg.f64 d16, d10"},
        {0xEE300BA1, "vadd.f64 d0, d0, d17"},
        {0xEE300B82, "vadd.f64 d0, d16, d2"},
        {0xEE700B01, "vadd.f64 d16, d0, d1"},
        {0xEEF50B40, "vcmp.f64 d16, #0"},
        {0xEEB70BE0, "vcvt.f32.f64 s0, d16"},
        {0xEEF70AC0, "vcvt.f64.f32 d16, s0"},
        {0xEEF80BC0, "vcvt.f64.s32 d16, s0"},
        {0xEEBD0BE0, "vcvt.s32.f64 s0, d16"},
        {0xEDD00B00, "vldr d16, [r0]"},
        {0xEE202B90, "vmov.32 d16[1], r2"},
        {0xEC410B30, "vmov d16, r0, r1"},
        // VLDM/VSTM of no register, of more than 16 doubles or past D15/S31.
        {0xECD00B20, "vldmia r0, {d16-d31}"},
        {0xEC900B22, "vldmia r0, {d0-d16}"},
        {0xEC900B00, "vldmia r0, {} (doubles)"},
        {0xEC900A00, "vldmia r0, {} (singles)"},
        {0xEC908B12, "vldmia r0, {d8-d16}"},
        {0xECD0FA02, "vldmia r0, {s31, s32}"},
        {0xEC900B01, "fldmiax r0, {} (no double)"},
        // Register pairs: even first register, never the pc.
        {0xE1C0E0D0, "ldrd lr, pc, [r0]"},
        {0xE1C010D0, "ldrd r1, r2, [r0]"},
        {0xE1C030F0, "strd r3, r4, [r0]"},
        {0xE1B01F9F, "ldrexd r1, r2, [r0]"},
        {0xE1A20F91, "strexd r0, r1, r2, [r2]"},
    };
    // Transfer lists are limited by both length and end. The field counts words, so 0x22 is 17
    // doubles and is refused while 0x20 is 16 and passes; {d8-d16} has only 9 doubles but runs
    // past d15.
    for (const auto& c : refused) EXPECT_EQ(decode_arm_word(c.raw, PC).kind, "undefined") << c.text;
    // The same forms inside the architecture decode.
    for (std::uint32_t raw : {0xEC900B20u /* vldmia r0, {d0-d15} */, 0xEC900A20u /* vldmia r0, {s0-s31} */,
                              0xEE212B10u /* vmov.32 d1[1], r2 */, 0xE1C020D0u /* ldrd r2, r3, [r0] */,
                              0xE1B02F9Fu /* ldrexd r2, r3, [r0] */, 0xEEB70BC0u /* vcvt.f32.f64 s0, d0 */,
                              0xEEF70AC0u & ~0x00400000u /* vcvt.f64.f32 d0, s0 */})
        EXPECT_TRUE(decode_arm_word(raw, PC).valid()) << std::hex << raw;
}

TEST(ArmDecode, ConditionsAndLaterArchitectureEncodings) {
    // Indexed by the condition field. The last entry keeps the positions complete but is not
    // compared, because 14 must decode to no condition.
    const char* const names[15] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                   "hi", "ls", "ge", "lt", "gt", "le", "al"};
    // Stops before 15, which selects the unconditional space rather than a condition.
    for (std::uint32_t cond = 0; cond < 15; ++cond) {
        // The base word has zeros in its top four bits, so the condition can simply be or-ed in: 1
        // gives 0x11A00001, movne r0, r1.
        const auto d = decode_arm_word((cond << 28) | 0x01A00001, PC);  // mov<cond> r0, r1
        EXPECT_EQ(d.opcode, "mov");
        if (cond == 14)
            EXPECT_FALSE(d.condition.has_value());
        else
            EXPECT_EQ(d.condition, std::optional<std::string>(names[cond]));
    }
    // Words of v6T2, v7 and the permanently undefined space.
    for (std::uint32_t raw : {0xE3012345u /* movw */, 0xE3412345u /* movt */, 0xE7E00050u /* ubfx */,
                              0xE7C0001Fu /* bfc */, 0xE0600291u /* mls */, 0xE710F011u /* sdiv */,
                              0xE7F000F0u /* udf */, 0xE6FF0F31u /* rbit */, 0xE1A10002u /* mov with Rn */}) {
        const auto d = decode_arm_word(raw, PC);
        EXPECT_EQ(d.kind, "undefined") << std::hex << raw;
        // Callers may test either the kind or valid(), so the two must agree on a refused word.
        EXPECT_FALSE(d.valid());
    }
}

// The offset into the bytes and the address reported as the pc are separate arguments; a word is
// read from the first and labelled with the second.
TEST(ArmDecode, ReadsLittleEndianWordsInsideTheImage) {
    // Two words, lowest byte first: 0xE1A00000 (mov r0, r0) and 0xE12FFF1E (bx lr).
    const std::array<std::uint8_t, 8> code{0x00, 0x00, 0xA0, 0xE1, 0x1E, 0xFF, 0x2F, 0xE1};
    const auto d = decode_arm(code, 4, 0x00100004);
    EXPECT_EQ(d.raw, 0xE12FFF1Eu);
    EXPECT_EQ(d.pc, 0x00100004u);
    EXPECT_EQ(d.opcode, "bx");
    EXPECT_EQ(decode_arm(code, 0, 0x00100000).opcode, "mov");
    // An offset equal to the size is aligned but has no bytes left to read.
    EXPECT_THROW(decode_arm(code, 8, 0x00100008), std::out_of_range);
    // Offset 6 is misaligned and its word would also run past the end; the misalignment must be
    // the error reported.
    EXPECT_THROW(decode_arm(code, 6, 0x00100006), std::invalid_argument);
    // Offset 4 lies inside the seven bytes, but the word needs bytes 4 to 7 and the last is
    // absent. Checking only the start offset would miss this.
    EXPECT_THROW(decode_arm(std::span<const std::uint8_t>(code.data(), 7), 4, 0), std::out_of_range);
}

}  // namespace
