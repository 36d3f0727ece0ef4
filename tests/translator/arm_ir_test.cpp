// The classifiers answer from the decoder: every word is handled by exactly
// one executor path (or none), and the core category exists exactly for the
// core words.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "kelvo_pack/arm_decode.h"
#include "kelvo_pack/arm_ir.h"

namespace {

using namespace kelvo;

// Checks which executor path a word is routed to, by asking three support predicates and folding
// their answers into one string. A fixed table pins down the path of chosen words, including valid
// instructions that must have none. A random sweep then compares the same string with the kind the
// decoder reports, so that routing and decoding can't drift apart. The runtime category may be
// asked for core words only; for others it must throw.
struct Expected {
    std::uint32_t raw;
    const char* path;  // "core:<category>", "transport", "scalar" or "none"
    const char* text;
};

// Queries the three predicates before choosing, so an overlap is noticed instead of being hidden
// by the order of the tests below. The category is fetched only once the word is known to be core,
// because that call throws otherwise.
std::string path_of(std::uint32_t raw) {
    const bool core = arm_core_supported(raw);
    const bool transport = arm_vfp_transport_supported(raw);
    const bool scalar = arm_vfp_scalar_supported(raw);
    EXPECT_LE(int(core) + int(transport) + int(scalar), 1) << std::hex << raw;
    if (core) return "core:" + arm_core_runtime_category(raw);
    if (transport) return "transport";
    if (scalar) return "scalar";
    return "none";
}

// The category follows what the word does, not whether it branches: bx lr is alu, but pop {r4, pc}
// is memory. For msr, the mask decides: 8 (flags), 4 (GE) and both together are accepted, while 9
// is refused because it adds the control field to the flags. Words that return from an exception
// by restoring the saved status, such as movs pc, lr, have no path.
TEST(ArmIr, ClassifiesEachFamily) {
    const Expected cases[] = {
        {0xE0910002, "core:alu", "adds r0, r1, r2"},
        {0xE3A00001, "core:alu", "mov r0, #1"},
        {0xE0000291, "core:alu", "mul r0, r1, r2"},
        {0xE6BF0F31, "core:alu", "rev r0, r1"},
        {0xEA00003E, "core:alu", "b"},
        {0xEBFFFFFC, "core:alu", "bl"},
        {0xE12FFF1E, "core:alu", "bx lr"},
        {0xE1A0F00E, "core:alu", "mov pc, lr"},
        {0xE5910004, "core:memory", "ldr r0, [r1, #4]"},
        {0xE1CD00D8, "core:memory", "ldrd r0, r1, [sp, #8]"},
        {0xE92D4010, "core:memory", "push {r4, lr}"},
        {0xE8BD8010, "core:memory", "pop {r4, pc}"},
        {0xE79FF100, "core:memory", "ldr pc, [pc, r0, lsl #2]"},
        {0xE1910F9F, "core:memory", "ldrex r0, [r1]"},
        {0xEF000003, "core:system", "svc #3"},
        {0xE10F0000, "core:system", "mrs r0, apsr"},
        {0xE320F000, "core:system", "nop"},
        {0xF57FF01F, "core:system", "clrex"},
        {0xEE070FBA, "core:system", "mcr p15 barrier"},
        {0xEE1D0F70, "core:system", "mrc p15 thread id"},
        {0xF550F004, "core:system", "pld"},
        {0xEE001A10, "transport", "vmov s0, r1"},
        {0xEEF1FA10, "transport", "vmrs APSR_nzcv, fpscr"},
        {0xED900B02, "transport", "vldr d0, [r0, #8]"},
        {0xED2D8B04, "transport", "vpush {d8, d9}"},
        {0xEE300A81, "scalar", "vadd.f32"},
        {0xEEB70AE0, "scalar", "vcvt.f64.f32"},
        {0xEEB40BC1, "scalar", "vcmpe.f64"},
        {0xFA00003E, "none", "blx into Thumb code"},
        {0xF1020013, "none", "cps"},
        {0xF1010200, "none", "setend be"},
        {0xF96D0513, "none", "srsdb"},
        {0xE12FFF23, "none", "bxj r3"},
        {0xEE110E62, "none", "cdp p14"},
        {0xED905E01, "none", "ldc p14"},
        {0xE3012345, "none", "movw (v6T2)"},
        {0xFFFFFFFF, "none", "undefined"},
        // User-mode CP15: the thread ID registers and the barriers only.
        {0xEE1D0F50, "core:system", "mrc p15, 0, r0, c13, c0, 2"},
        {0xEE0D0F50, "core:system", "mcr p15, 0, r0, c13, c0, 2"},
        {0xEE070F9A, "core:system", "mcr p15, 0, r0, c7, c10, 4"},
        {0xEE070F95, "core:system", "mcr p15, 0, r0, c7, c5, 4"},
        {0xEE0D0F70, "none", "mcr p15, 0, r0, c13, c0, 3 (read-only register)"},
        {0xEE110F10, "none", "mrc p15, 0, r0, c1, c0, 0 (SCTLR)"},
        {0xEE070F1E, "none", "mcr p15, 0, r0, c7, c14, 0 (cache maintenance)"},
        {0xEE1DFF70, "none", "mrc p15 into the flags"},
        {0xED932901, "none", "ldc p9"},
        // Privileged forms.
        {0xE128F000, "core:system", "msr APSR_nzcvq, r0"},
        {0xE124F000, "core:system", "msr APSR_g, r0"},
        {0xE32CF20F, "core:system", "msr APSR_nzcvqg, #0xf0000000"},
        {0xE121F000, "none", "msr CPSR_c, r0"},
        {0xE129F000, "none", "msr CPSR_fc, r0"},
        {0xE168F000, "none", "msr SPSR_f, r0"},
        {0xE14F0000, "none", "mrs r0, spsr"},
        {0xE8D08002, "none", "ldm r0, {r1, pc}^"},
        {0xE94D0003, "none", "stmdb sp, {r0, r1}^"},
        {0xE1B0F00E, "none", "movs pc, lr"},
        {0xE25EF004, "none", "subs pc, lr, #4"},
    };
    for (const Expected& c : cases) EXPECT_EQ(path_of(c.raw), c.path) << c.text;
    // A word that another path runs and an undefined one are rejected alike, so support has to be
    // tested before asking for a category.
    EXPECT_THROW(arm_core_runtime_category(0xEE300A81), std::invalid_argument);
    EXPECT_THROW(arm_core_runtime_category(0xFFFFFFFF), std::invalid_argument);
}

// The last check leaves out calls and indirect branches on purpose of their kind: a blx into Thumb
// code is a valid call and movs pc, lr a valid indirect branch, yet both have no path.
TEST(ArmIr, AgreesWithTheDecoderOnRandomWords) {
    // The kinds a core word may have. The reverse doesn't hold: cps has kind "system" and still
    // has no path.
    const std::set<std::string> core_kinds{"data_processing", "multiply", "media", "branch", "call",
                                           "memory", "memory_extra", "block_transfer", "exclusive",
                                           "indirect_branch", "svc", "system", "pld", "coprocessor"};
    // A fixed seed gives the same words on every run, so a failure can be repeated.
    std::mt19937 random(0x5eed);
    for (int i = 0; i < 50000; ++i) {
        const std::uint32_t raw = random();
        const DecodedInstruction d = decode_arm_word(raw, 0x00100000);
        const std::string path = path_of(raw);
        // A word the decoder refuses must have no path, and the checks below make sense only for
        // decoded words.
        if (!d.valid()) {
            ASSERT_EQ(path, "none") << std::hex << raw;
            continue;
        }
        // Comparing two truth values checks both directions: transport words have this kind, and
        // words of this kind are transport. The fatal form stops at the first mismatch.
        ASSERT_EQ(path == "transport", d.kind == "vfp_transport") << std::hex << raw;
        ASSERT_EQ(path == "scalar", d.kind == "vfp_data") << std::hex << raw;
        if (path.rfind("core:", 0) == 0) {
            ASSERT_TRUE(core_kinds.contains(d.kind)) << std::hex << raw << " " << d.kind;
            // Memory words, and only they, are in the memory category.
            const bool memory = d.kind == "memory" || d.kind == "memory_extra" || d.kind == "block_transfer" ||
                                d.kind == "exclusive" || (d.kind == "indirect_branch" && d.load);
            // An indirect branch counts as memory only if it loads the pc, so ldr pc belongs here
            // and mov pc, lr does not.
            ASSERT_EQ(path == "core:memory", memory) << std::hex << raw;
        } else {
            // Reached by transport and scalar words and by valid words without a path.
            ASSERT_THROW(arm_core_runtime_category(raw), std::invalid_argument) << std::hex << raw;
        }
        // Every ALU, memory and branch word of ARM code runs somewhere.
        if (d.kind == "data_processing" || d.kind == "memory" || d.kind == "branch" || d.kind == "multiply")
            ASSERT_NE(path, "none") << std::hex << raw;
    }
}

}  // namespace
