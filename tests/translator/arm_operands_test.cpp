// Operand fields of decoded instructions. Each case is assembler text; the
// encoding comes from llvm-mc (ARMv6K with VFPv2), so the table also checks
// that the decoder reads the operands where the assembler put them.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_pack/arm_decode.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"

namespace kelvo {
namespace {

// The fields text is split at spaces and then at '=', so a value can't hold a space. Only the keys
// listed in a case are compared; a field left out of the list is not checked for that case.
struct Case {
    const char* text;
    const char* fields;  // "key=value ..." of the fields that matter for it
};

// The position in this table ties a case to its encoding, so each text must assemble to exactly
// one instruction. Expected values are the raw encoded fields: for "adc r2, r3, #0x3FC" the value
// 255 rotated right by 30 is the same as 255 shifted left by 2, which is 1020 or 0x3FC. In the
// push case r4 to r6 set bits 4 to 6 (0x70) and lr sets bit 14 (0x4000), giving the list 0x4070.
const Case CASES[] = {
    // Data processing: the three shifter forms, the #32 and RRX encodings,
    // immediate rotation, flags read and written, the pc as an operand.
    {"adds r1, r2, r3, lsl #4", "rd=1 rn=2 rm=3 shift=lsl amount=4 written=nzcv read=-"},
    {"movs r0, r1, lsr #32", "rd=0 rn=- rm=1 shift=lsr amount=32 written=nzc read=-"},
    {"mov r0, r1, asr #32", "rd=0 rm=1 shift=asr amount=32 written=-"},
    {"movs r0, r1, rrx", "rd=0 rm=1 shift=rrx written=nzc read=c"},
    {"ands r4, r5, r6, ror r7", "rd=4 rn=5 rm=6 rs=7 shift=ror written=nzc read=c"},
    {"adc r2, r3, #0x3FC", "rd=2 rn=3 immediate=1 value=255 rotation=30 read=c"},
    {"cmp r9, #1", "rd=- rn=9 immediate=1 value=1 rotation=0 written=nzcv"},
    {"addeq r0, pc, #8", "rd=0 rn=15 reads_pc=1 read=z"},
    {"movgt pc, lr", "rd=15 rm=14 read=nzv reads_pc=0"},
    // Loads and stores: every addressing mode.
    {"ldr r0, [r1, #-4]!", "rt=0 rn=1 pre=1 wb=1 add=0 offset=4 size=4"},
    {"str r2, [r3], #8", "rt=2 rn=3 pre=0 wb=1 add=1 offset=8 size=4"},
    {"ldrb r4, [r5, -r6, lsl #2]", "rt=4 rn=5 rm=6 pre=1 wb=0 add=0 register_offset=1 shift=lsl amount=2 size=1"},
    {"ldrsh r7, [r8, #-6]", "rt=7 rn=8 pre=1 add=0 offset=6 size=2 signed=1"},
    {"ldrsb r1, [r2], r3", "rt=1 rn=2 rm=3 pre=0 wb=1 register_offset=1 size=1 signed=1"},
    {"ldrd r2, r3, [r4, #-8]!", "rt=2 rt2=3 rn=4 pre=1 wb=1 add=0 offset=8 size=8"},
    {"strh r0, [r1, r2]", "rt=0 rn=1 rm=2 register_offset=1 size=2 wb=0"},
    {"ldrt r0, [r1], #4", "rt=0 rn=1 pre=0 wb=1 user=1"},
    {"ldr r0, [pc, #16]", "rt=0 rn=15 reads_pc=1 offset=16"},
    // Block transfers.
    {"push {r4-r6, lr}", "rn=13 wb=1 list=0x4070 mode=db user=0"},
    {"ldmib r0, {r1, r2}", "rn=0 wb=0 list=0x6 mode=ib"},
    {"stmda r3!, {r0}", "rn=3 wb=1 list=0x1 mode=da"},
    // Exclusives and swaps.
    {"strexd r0, r2, r3, [r4]", "rd=0 rt=2 rt2=3 rn=4 size=8"},
    {"ldrexb r1, [r2]", "rt=1 rn=2 size=1"},
    {"swp r1, r2, [r3]", "rt=1 rt2=2 rn=3 size=4"},
    // Multiplies.
    {"mlas r0, r1, r2, r3", "rd=0 rn=1 rm=2 ra=3 written=nz"},
    {"umlal r0, r1, r2, r3", "rd_lo=0 rd_hi=1 rn=2 rm=3"},
    {"smlaltb r4, r5, r6, r7", "rd_lo=4 rd_hi=5 rn=6 rm=7 n_top=1 m_top=0"},
    {"smlawt r0, r1, r2, r3", "rd=0 rn=1 rm=2 ra=3 m_top=1 written=q"},
    {"smlaldx r1, r2, r3, r4", "rd_lo=1 rd_hi=2 rn=3 rm=4 exchange=1"},
    {"smuadx r0, r1, r2", "rd=0 rn=1 rm=2 ra=- exchange=1 written=q"},
    {"smmlsr r0, r1, r2, r3", "rd=0 rn=1 rm=2 ra=3 round=1"},
    {"usada8 r0, r1, r2, r3", "rd=0 rn=1 rm=2 ra=3"},
    // Media.
    {"ssat r0, #16, r1, asr #4", "rd=0 rn=1 saturate=16 shift=asr amount=4 written=q"},
    {"usat r0, #7, r1, lsl #2", "rd=0 rn=1 saturate=7 shift=lsl amount=2"},
    {"ssat16 r2, #9, r3", "rd=2 rn=3 saturate=9"},
    {"pkhtb r0, r1, r2, asr #32", "rd=0 rn=1 rm=2 shift=asr amount=32"},
    {"uxtab16 r0, r1, r2, ror #16", "rd=0 rn=1 rm=2 rotate=16"},
    {"sxth r3, r4, ror #8", "rd=3 rn=- rm=4 rotate=8"},
    {"uadd8 r0, r1, r2", "rd=0 rn=1 rm=2 written=ge"},
    {"uqsub16 r0, r1, r2", "written=-"},
    {"sel r0, r1, r2", "rd=0 rn=1 rm=2 read=ge"},
    {"qdsub r0, r1, r2", "rd=0 rm=1 rn=2 written=q"},
    // System and coprocessor.
    {"msr APSR_nzcvq, r3", "rm=3 msr_mask=8 spsr=0 written=nzcvq"},
    {"msr APSR_g, #0xF0000", "immediate=1 msr_mask=4 written=ge"},
    {"mrs r2, apsr", "rd=2 spsr=0"},
    {"mrc p15, #0, r0, c13, c0, #3", "rt=0 coprocessor=15 opc1=0 crn=13 crm=0 opc2=3 to_core=1"},
    {"mcr p15, #0, r1, c7, c10, #5", "rt=1 coprocessor=15 crn=7 crm=10 opc2=5 to_core=0"},
    // VFP: registers in their precision, directions, conversions, transfers.
    {"vmla.f32 s1, s2, s3", "vd=1 vn=2 vm=3 double=0"},
    {"vdiv.f64 d7, d8, d15", "vd=7 vn=8 vm=15 double=1"},
    {"vsqrt.f32 s31, s30", "vd=31 vn=- vm=30"},
    {"vcmpe.f64 d3, #0", "vd=3 vm=- zero=1 quiet_nan=1"},
    {"vcvt.f64.f32 d2, s5", "vd=2 vd_double=1 vm=5 vm_double=0"},
    {"vcvt.f32.u32 s4, s9", "vd=4 vm=9 signed=0"},
    {"vcvtr.s32.f64 s3, d5", "vd=3 vd_double=0 vm=5 vm_double=1 signed=1 rz=0"},
    {"vcvt.u32.f32 s0, s1", "vd=0 vm=1 signed=0 rz=1"},
    {"vmov r0, s17", "rt=0 vn=17 to_core=1"},
    {"vmov d4, r2, r3", "rt=2 rt2=3 vm=4 vm_double=1 to_core=0"},
    {"vmov r1, r2, s3, s4", "rt=1 rt2=2 vm=3 vm_double=0 to_core=1"},
    {"vmrs APSR_nzcv, fpscr", "rt=15 sysreg=1 written=nzcv"},
    {"vmsr fpscr, r5", "rt=5 sysreg=1 to_core=0"},
    {"vldr d3, [r1, #-16]", "vd=3 rn=1 add=0 offset=16 size=8"},
    {"vstr s5, [sp, #4]", "vd=5 rn=13 add=1 offset=4 size=4"},
    {"vpush {d8-d11}", "vd=8 rn=13 wb=1 count=4 mode=db size=8"},
    {"vldmia r0!, {s3-s6}", "vd=3 rn=0 wb=1 count=4 mode=ia size=4"},
};

// An absent register becomes "-", which lets a case state that an operand is missing, as in
// "rn=-", and keeps that apart from register 0.
std::string reg(int n) { return n == NO_REGISTER ? "-" : std::to_string(n); }

// The order of the letters is fixed, and the result is compared as text. A case must therefore
// write "nzcvq" and not, say, "qnzcv"; "ge" is added as one piece after the others.
std::string flags(std::uint8_t f) {
    if (f == 0) return "-";
    std::string text;
    if (f & FLAG_N) text += "n";
    if (f & FLAG_Z) text += "z";
    if (f & FLAG_C) text += "c";
    if (f & FLAG_V) text += "v";
    if (f & FLAG_Q) text += "q";
    if (f & FLAG_GE) text += "ge";
    return text;
}

// Turns decoded operands into the same key and value texts that the cases use. A new field can be
// tested only after it gets a key here. Booleans go through std::to_string and so appear as 0 or
// 1.
std::map<std::string, std::string> render(const ArmOperands& o) {
    // Indexed by the numeric value of shift_type, so the order here must follow that of its
    // enumerators.
    static const char* const SHIFTS[] = {"lsl", "lsr", "asr", "ror", "rrx"};
    // Indexed by the numeric value of mode. The order is that of the P and U bits of a block
    // transfer: 0 is da, 1 is ia, 2 is db and 3 is ib.
    static const char* const MODES[] = {"da", "ia", "db", "ib"};
    char list[16];
    // Upper-case digits without padding: {r1, r2} gives 0x6. The cases must use this spelling,
    // since 0x06 would not compare equal.
    std::snprintf(list, sizeof list, "0x%X", o.register_list);
    // The key "signed" joins two fields, the sign extension of a load and the signedness of a VFP
    // integer conversion. It is 1 when either is set, so a case can't tell which of them the
    // decoder filled.
    return {
        {"rd", reg(o.rd)}, {"rn", reg(o.rn)}, {"rm", reg(o.rm)}, {"rs", reg(o.rs)}, {"rt", reg(o.rt)},
        {"rt2", reg(o.rt2)}, {"rd_lo", reg(o.rd_lo)}, {"rd_hi", reg(o.rd_hi)}, {"ra", reg(o.ra)},
        {"immediate", std::to_string(o.immediate)}, {"value", std::to_string(o.value)},
        {"rotation", std::to_string(o.rotation)}, {"shift", SHIFTS[int(o.shift_type)]},
        {"amount", std::to_string(o.shift_amount)}, {"pre", std::to_string(o.pre_index)},
        {"wb", std::to_string(o.writeback)}, {"add", std::to_string(o.add)},
        {"register_offset", std::to_string(o.register_offset)}, {"offset", std::to_string(o.offset)},
        {"size", std::to_string(o.size)}, {"signed", std::to_string(o.sign_extend || o.integer_signed)},
        {"user", std::to_string(o.user_mode)}, {"list", list}, {"mode", MODES[int(o.mode)]},
        {"read", flags(o.flags_read)}, {"written", flags(o.flags_written)},
        {"saturate", std::to_string(o.saturate_to)}, {"rotate", std::to_string(o.rotate)},
        {"exchange", std::to_string(o.exchange)}, {"round", std::to_string(o.round)},
        {"n_top", std::to_string(o.n_top)}, {"m_top", std::to_string(o.m_top)},
        {"vd", reg(o.vd)}, {"vn", reg(o.vn)}, {"vm", reg(o.vm)}, {"double", std::to_string(o.double_precision)},
        {"vd_double", std::to_string(o.vd_double)}, {"vm_double", std::to_string(o.vm_double)},
        {"to_core", std::to_string(o.to_core)}, {"sysreg", std::to_string(o.system_register)},
        {"rz", std::to_string(o.round_towards_zero)}, {"quiet_nan", std::to_string(o.quiet_nan_exception)},
        {"zero", std::to_string(o.compare_with_zero)}, {"count", std::to_string(o.count)},
        {"coprocessor", std::to_string(o.coprocessor)}, {"opc1", std::to_string(o.opc1)},
        {"crn", std::to_string(o.crn)}, {"crm", std::to_string(o.crm)}, {"opc2", std::to_string(o.opc2)},
        {"msr_mask", std::to_string(o.msr_mask)}, {"spsr", std::to_string(o.spsr)},
        {"reads_pc", std::to_string(o.reads_pc)},
    };
}

// The encodings of all cases, in order, from one llvm-mc run.
std::vector<std::uint32_t> assemble() {
    vornak::testing::TemporaryDirectory directory;
    std::string source;
    // One instruction per line keeps the output of the assembler in the order of the table.
    for (const Case& c : CASES) source += std::string(c.text) + "\n";
    vornak::testing::write_file(directory / "cases.s", source);
    // With --show-encoding, llvm-mc prints the bytes after each instruction. The first case ends
    // in "encoding: [0x03,0x12,0x92,0xe0]".
    const auto result = vornak::testing::run_process(
        KELVO_LLVM_MC, {"--triple=armv6k-none-eabi", "-mattr=+vfp2", "--show-encoding", (directory / "cases.s").string()});
    // A case that the assembler rejects ends the whole run here, with the assembler's own message
    // in the exception.
    if (result.exit_status != 0) throw std::runtime_error("llvm-mc failed: " + result.err);
    std::vector<std::uint32_t> words;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("encoding: [");
        // Lines without an encoding, such as directives echoed by llvm-mc, are skipped and do not
        // count as cases.
        if (at == std::string::npos) continue;
        unsigned b[4];
        // All four bytes must be plain hexadecimal numbers. Throwing on anything else keeps a
        // shorter or unresolved encoding from being dropped, which would pair the later words with
        // the wrong cases.
        if (std::sscanf(line.c_str() + at, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b[0], &b[1], &b[2], &b[3]) != 4)
            throw std::runtime_error("unexpected llvm-mc line: " + line);
        // The bytes are listed in memory order with the lowest first, so 0x03, 0x12, 0x92, 0xe0
        // become 0xE0921203.
        words.push_back(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
    }
    return words;
}

TEST(ArmOperands, FieldsOfAssembledInstructions) {
    const std::vector<std::uint32_t> words = assemble();
    // This has to be fatal: words and cases are paired by index below, and one missing or extra
    // word would shift the pairs after it.
    ASSERT_EQ(words.size(), std::size(CASES));
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(CASES[i].text);
        const DecodedInstruction d = decode_arm_word(words[i], 0x00100000);
        // The operands of an invalid word say nothing about the case, so the test stops before
        // comparing them.
        ASSERT_TRUE(d.valid());
        const auto fields = render(d.operands);
        std::istringstream expected(CASES[i].fields);
        for (std::string item; expected >> item;) {
            const auto equals = item.find('=');
            const std::string key = item.substr(0, equals);
            // A misspelt key in the table is reported here by name; without this check, at() below
            // would throw instead.
            ASSERT_TRUE(fields.count(key)) << key;
            // Not fatal, so one run shows all the fields of a case that differ.
            EXPECT_EQ(fields.at(key), item.substr(equals + 1)) << key;
        }
    }
}

TEST(ArmOperands, UndefinedWordsHaveNoOperands) {
    // The word lies in the space that the architecture keeps permanently undefined, so no decoder
    // table may claim it.
    const DecodedInstruction d = decode_arm_word(0xE7F000F0, 0x00100000);  // UDF
    EXPECT_FALSE(d.valid());
    // Register 0 would look like a real operand, so an undefined word has to give NO_REGISTER and
    // not a zeroed field.
    EXPECT_EQ(d.operands.rd, NO_REGISTER);
    EXPECT_EQ(d.operands.rn, NO_REGISTER);
    EXPECT_EQ(d.operands.flags_written, 0);
}

}  // namespace
}  // namespace kelvo
