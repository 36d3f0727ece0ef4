// The decoder against Capstone 4 (ARM mode): both must agree on which words
// are instructions, on direct branch targets and on the direction of memory
// transfers. Capstone decodes every architecture up to ARMv8 with Advanced
// SIMD, so the words that only it accepts are explained below, class by
// class, each by a test on the word itself; any other disagreement counts as
// unexplained.
#pragma once

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_pack/arm_decode.h"

namespace kelvo_oracle {

// Runs one ARM word at a time through two decoders and sorts the outcome into running counts, so
// that a test can sweep many words and fail once at the end with a summary. A caller creates one
// Capstone object and one Tally, passes both to compare for each word, and finally hands the tally
// to report. When Capstone alone accepts a word, compare walks the explanations table and files
// the word under the first entry that covers it. A word that only the kelvo decoder accepts has no
// such way out and lands in the unexplained map, as does a differing branch target or transfer
// direction. The bit tests all go through field, whose range must be narrower than 32 bits because
// the mask is built by shifting a 32-bit one.
inline std::uint32_t field(std::uint32_t w, int high, int low) { return (w >> low) & ((1u << (high - low + 1)) - 1u); }
// Condition field 1111 is no condition at all but selects a separate encoding space.
inline bool unconditional(std::uint32_t w) { return field(w, 31, 28) == 15; }
// Bits 11-8 hold the coprocessor number; dropping bit 8 makes 10 (1010) and 11 (1011) both read as
// 5 (101).
inline bool vfp_coprocessor(std::uint32_t w) { return field(w, 11, 9) == 5; }

// One excuse for a word that Capstone alone accepts. The test in applies looks at bits only, so it
// may be loose where covers has already matched the name, but must be strict where covers ignores
// the name.
struct Explanation {
    const char* cls;  // Capstone's instruction name
    std::function<bool(std::uint32_t)> applies;
    const char* reason;
};

// VFP words that name D16-D31 (through the D, N or M bit of a double
// register) or transfer no register or more than VFPv2 has; Capstone decodes
// them as VFPv3-D32.
inline bool beyond_vfpv2(std::uint32_t w) {
    // Coprocessor 11 means double precision and 10 single. This is only a first filter: add r0,
    // r0, #1024 (0xE2800B01) also has 11 in bits 11-8, and is turned away by the final return
    // false because no encoding group below matches it.
    if (field(w, 11, 8) != 11 && field(w, 11, 8) != 10) return false;
    const bool dbl = field(w, 11, 8) == 11;
    // For a double register these bits are the fifth, highest bit of its number, so a set bit
    // means D16 or above. For a single register they are the lowest bit and harmless, which is why
    // most returns below also require dbl.
    const bool d = w & (1u << 22), n = w & (1u << 7), m = w & (1u << 5);
    if (field(w, 27, 24) == 0xE && !(w & 0x10u)) {  // data processing
        // In the one-operand group bit 7 belongs to the opcode rather than to a register number,
        // so n is left out of the check for it.
        const bool unary = field(w, 23, 23) == 1 && field(w, 21, 20) == 3;
        // The two operands differ in size here, so the bit to test depends on which one is the
        // double: the source (M) for coprocessor 11, the destination (D) for coprocessor 10. For
        // example 0xEEF70AC0 converts s0 to d16; dbl is false, d is set, and the word counts as
        // beyond VFPv2.
        if (unary && field(w, 19, 16) == 7) return dbl ? m : d;  // VCVT between single and double
        return dbl && (d || m || (!unary && n));
    }
    if (field(w, 27, 24) == 0xE) return dbl && n;                   // VMOV scalar
    // Must come before the VLDM/VSTM test, since 0x62 also has 6 in bits 27-25 and the low byte
    // would then be taken for a register count.
    if (field(w, 27, 21) == 0x62) return dbl && m;                  // VMOV pair
    // Also part of the 27-25 == 6 space, but with an address offset in the low byte. A set bit 21
    // (writeback) makes it a VLDM/VSTM, which is left to the next test.
    if (field(w, 27, 24) == 0xD && !(w & (1u << 21))) return dbl && d;  // VLDR/VSTR
    if (field(w, 27, 25) == 6) {                                    // VLDM/VSTM
        // The count is in words, so a double takes two; an odd count for doubles rounds down, 5
        // giving 2 registers.
        const std::uint32_t count = field(w, 7, 0);
        // A single register number is the four-bit field followed by the D bit: field 15 with D
        // clear is s30. For doubles D is checked separately in the return.
        const std::uint32_t first = dbl ? field(w, 15, 12) : (field(w, 15, 12) << 1) | (d ? 1 : 0);
        const std::uint32_t registers = dbl ? count / 2 : count;
        // The list may end exactly at the last register but not run past it. From d14, count 4 is
        // 2 registers and 14 + 2 = 16 passes; count 6 is 3 registers and 17 > 16 is beyond. From
        // s30, count 4 gives 34 > 32.
        return (dbl && d) || registers == 0 || first + registers > (dbl ? 16u : 32u);
    }
    return false;
}

// LDRD/STRD/LDREXD/STREXD of an odd first register or of the pair lr, pc.
inline bool bad_register_pair(std::uint32_t w) {
    // STREXD keeps its status register in bits 15-12 and the pair in bits 3-0; the other three
    // have the pair's first register in 15-12. For 0xE1A10F92 (strexd r0, r2, r3, [r1]) the mask
    // matches and rt is 2, an accepted pair.
    const std::uint32_t rt = (w & 0x0FF00FF0u) == 0x01A00F90u ? field(w, 3, 0) : field(w, 15, 12);
    return rt % 2 != 0 || rt == 14;
}

// Words that Capstone decodes and ARMv6K with VFPv2 does not define.
inline const std::vector<Explanation>& explanations() {
    // Built once, on the first call. Order matters because compare stops at the first entry that
    // covers a word: the entries matched by bits alone take words away from named ones further
    // down, so a PLI with 4 in bits 27-24 is counted as advanced_simd.
    static const std::vector<Explanation> table = {
        {"vfp_d32", beyond_vfpv2, "VFP registers D16-D31 and VLDM/VSTM register counts that VFPv2 lacks (VFPv3-D32)"},
        {"ldrd", bad_register_pair, "LDRD of an odd first register or of lr, pc (undefined or unpredictable)"},
        {"strd", bad_register_pair, "as ldrd"},
        {"ldrexd", bad_register_pair, "as ldrd"},
        {"strexd", bad_register_pair, "as ldrd"},
        {"advanced_simd", [](std::uint32_t w) { return unconditional(w) && (field(w, 27, 25) == 1 || field(w, 27, 24) == 4); },
         "Advanced SIMD data processing and element loads (ARMv7)"},
        {"vfp_unconditional", [](std::uint32_t w) { return unconditional(w) && field(w, 27, 25) >= 6 && vfp_coprocessor(w); },
         "unconditional forms on coprocessors 10/11: VSEL, VMAXNM, VRINTA.. (ARMv8) and LDC2/STC2, which VFPv2 does not implement"},
        {"movw", [](std::uint32_t w) { return field(w, 27, 20) == 0x30; }, "MOVW (v6T2)"},
        {"movt", [](std::uint32_t w) { return field(w, 27, 20) == 0x34; }, "MOVT (v6T2)"},
        {"bfc", [](std::uint32_t w) { return field(w, 27, 21) == 0x3E && field(w, 6, 4) == 1; }, "BFC (v6T2)"},
        {"bfi", [](std::uint32_t w) { return field(w, 27, 21) == 0x3E && field(w, 6, 4) == 1; }, "BFI (v6T2)"},
        {"sbfx", [](std::uint32_t w) { return field(w, 27, 21) == 0x3D && field(w, 6, 4) == 5; }, "SBFX (v6T2)"},
        {"ubfx", [](std::uint32_t w) { return field(w, 27, 21) == 0x3F && field(w, 6, 4) == 5; }, "UBFX (v6T2)"},
        {"rbit", [](std::uint32_t w) { return field(w, 27, 20) == 0x6F && field(w, 7, 4) == 3; }, "RBIT (v6T2)"},
        {"mls", [](std::uint32_t w) { return field(w, 27, 20) == 0x06 && field(w, 7, 4) == 9; }, "MLS (v6T2)"},
        {"ldrht", [](std::uint32_t w) { return field(w, 27, 25) == 0 && !(w & (1u << 24)) && (w & (1u << 21)); },
         "LDRHT (v6T2)"},
        {"ldrsbt", [](std::uint32_t w) { return field(w, 27, 25) == 0 && !(w & (1u << 24)) && (w & (1u << 21)); },
         "LDRSBT (v6T2)"},
        {"ldrsht", [](std::uint32_t w) { return field(w, 27, 25) == 0 && !(w & (1u << 24)) && (w & (1u << 21)); },
         "LDRSHT (v6T2)"},
        {"strht", [](std::uint32_t w) { return field(w, 27, 25) == 0 && !(w & (1u << 24)) && (w & (1u << 21)); },
         "STRHT (v6T2)"},
        {"sdiv", [](std::uint32_t w) { return field(w, 27, 20) == 0x71; }, "SDIV (ARMv7 virtualization)"},
        {"udiv", [](std::uint32_t w) { return field(w, 27, 20) == 0x73; }, "UDIV (ARMv7 virtualization)"},
        {"hvc", [](std::uint32_t w) { return field(w, 27, 20) == 0x14 && field(w, 7, 4) == 7; }, "HVC (ARMv7 virtualization)"},
        {"mrs", [](std::uint32_t w) { return field(w, 19, 16) != 15 || field(w, 11, 0) != 0; },
         "MRS of banked registers (ARMv7 virtualization); ARMv6K requires bits 19-16 set and 11-0 clear"},
        {"msr", [](std::uint32_t w) { return field(w, 27, 25) == 0 && field(w, 11, 4) != 0; },
         "MSR of banked registers (ARMv7 virtualization)"},
        {"pldw", [](std::uint32_t w) { return unconditional(w) && field(w, 22, 20) == 1; }, "PLDW (ARMv7 multiprocessing)"},
        {"pli", [](std::uint32_t w) { return unconditional(w) && (field(w, 27, 24) == 4 || field(w, 27, 24) == 6); },
         "PLI (ARMv7)"},
        {"vdup", [](std::uint32_t w) { return (w & 0x0F900F5Fu) == 0x0E800B10u; }, "VDUP from a core register (Advanced SIMD)"},
        {"udf", [](std::uint32_t w) { return field(w, 27, 20) == 0x7F && field(w, 7, 4) == 15; },
         "the permanently undefined space, which Capstone names UDF"},
        {"cps", [](std::uint32_t w) { return unconditional(w) && field(w, 27, 20) == 0x10; },
         "CPS with unpredictable fields (no mode change without M, set should-be-zero bits); Capstone accepts some"},
        {"rfeda", [](std::uint32_t w) { return (w & (1u << 21)) && field(w, 15, 0) != 0x0A00; },
         "RFE with writeback and set should-be-zero bits, which Capstone 4 misreads as an immediate"},
        {"rfedb", [](std::uint32_t w) { return (w & (1u << 21)) && field(w, 15, 0) != 0x0A00; }, "as rfeda"},
        {"rfeia", [](std::uint32_t w) { return (w & (1u << 21)) && field(w, 15, 0) != 0x0A00; }, "as rfeda"},
        {"rfeib", [](std::uint32_t w) { return (w & (1u << 21)) && field(w, 15, 0) != 0x0A00; }, "as rfeda"},
        {"mov", [](std::uint32_t w) { return field(w, 19, 16) != 0; },
         "MOV with a non-zero first-operand field (unpredictable), which Capstone accepts in a few shift forms"},
        {"vmsr", [](std::uint32_t w) { return field(w, 7, 0) != 0x10; },
         "VMSR with set should-be-zero bits 7-0, which Capstone ignores for some registers"},
        {"vmrs", [](std::uint32_t w) { return field(w, 19, 16) == 5; }, "VMRS of MVFR2 (ARMv8)"},
        {"vmov", [](std::uint32_t w) {
             // In the scalar transfers a 32-bit lane, which VFPv2 does have, keeps bits 22, 6 and
             // 5 clear; a set one selects an 8- or 16-bit lane.
             return (field(w, 11, 8) == 11 && (field(w, 6, 5) != 0 || (w & (1u << 22)))) ||  // NEON scalar sizes
                    (field(w, 27, 23) == 0x1D && field(w, 21, 20) == 3 && field(w, 7, 4) == 0);  // VFPv3 immediate
         },
         "VMOV of 8/16-bit scalars (Advanced SIMD) and VMOV immediate (VFPv3)"},
        {"vcvt", [](std::uint32_t w) { return (field(w, 19, 16) & 0xA) == 0xA; }, "VCVT between floating and fixed point (VFPv3)"},
        {"vcvtb", [](std::uint32_t w) { return (field(w, 19, 16) & 0xE) == 2; }, "VCVTB half precision (VFPv3 extension)"},
        {"vcvtt", [](std::uint32_t w) { return (field(w, 19, 16) & 0xE) == 2; }, "VCVTT half precision (VFPv3 extension)"},
        {"vfma", [](std::uint32_t w) { return field(w, 23, 23) == 1 && field(w, 21, 20) == 2; }, "VFMA (VFPv4)"},
        {"vfms", [](std::uint32_t w) { return field(w, 23, 23) == 1 && field(w, 21, 20) == 2; }, "VFMS (VFPv4)"},
        {"vfnma", [](std::uint32_t w) { return field(w, 23, 23) == 1 && field(w, 21, 20) == 1; }, "VFNMA (VFPv4)"},
        {"vfnms", [](std::uint32_t w) { return field(w, 23, 23) == 1 && field(w, 21, 20) == 1; }, "VFNMS (VFPv4)"},
        {"vrintr", [](std::uint32_t w) { return field(w, 19, 16) == 6; }, "VRINTR (ARMv8)"},
        {"vrintz", [](std::uint32_t w) { return field(w, 19, 16) == 6; }, "VRINTZ (ARMv8)"},
        {"vrintx", [](std::uint32_t w) { return field(w, 19, 16) == 7; }, "VRINTX (ARMv8)"},
    };
    return table;
}

// Whether an explanation covers a word that Capstone decodes as `cls`: by
// Capstone's name, or for the classes named after an encoding space, by the word alone.
inline bool covers(const Explanation& e, const std::string& cls, std::uint32_t word) {
    // Capstone names the operation, not the encoding space: a vadd on d16 arrives as "vadd", which
    // would never equal "vfp_d32".
    const std::string name = e.cls;
    // These strings must stay equal to the cls values in the table, or the entry would wait for an
    // instruction of that name and cover nothing.
    const bool by_space = name == "advanced_simd" || name == "vfp_unconditional" || name == "vfp_d32";
    return (by_space || cls == name) && e.applies(word);
}

// Gives 1 for a load, 0 for a store and -1 for anything else, so that compare can set the result
// directly against the decoder's load flag. Prefixes are used because the mnemonic carries size
// and condition suffixes: "ldrbeq" still starts with "ldr".
inline int memory_direction(const std::string& mnemonic) {
    // Searching backwards from position 0 can match only at the start of the string.
    auto starts = [&](const char* prefix) { return mnemonic.rfind(prefix, 0) == 0; };
    for (const char* load : {"ldr", "ldm", "pop", "vldr", "vldm", "vpop", "fldm", "ldc", "rfe"})
        if (starts(load)) return 1;
    for (const char* store : {"str", "stm", "push", "vstr", "vstm", "vpush", "fstm", "stc", "srs"})
        if (starts(store)) return 0;
    return -1;
}

// Owns a Capstone handle and a single instruction buffer that is reused for each decode, which
// avoids an allocation per word in long sweeps.
class Capstone {
public:
    Capstone() {
        if (cs_open(CS_ARCH_ARM, CS_MODE_ARM, &handle_) != CS_ERR_OK) throw std::runtime_error("Capstone is unavailable");
        // Has to precede cs_malloc, which allocates the detail block only when this option is on;
        // compare reads operands from that block.
        cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
        insn_ = cs_malloc(handle_);
    }
    ~Capstone() {
        cs_free(insn_, 1);
        cs_close(&handle_);
    }
    // Returns null when Capstone rejects the word. Otherwise the pointer refers to the shared
    // buffer, so its contents last only until the next decode or the end of this object.
    const cs_insn* decode(std::uint32_t word, std::uint32_t address) {
        // Capstone reads memory in little-endian order here, so the low byte goes first:
        // 0xE1A00001 becomes 01 00 A0 E1.
        const std::uint8_t bytes[4] = {std::uint8_t(word), std::uint8_t(word >> 8), std::uint8_t(word >> 16),
                                       std::uint8_t(word >> 24)};
        // cs_disasm_iter advances the pointer, size and address it is given, hence the local
        // copies. The address matters because branch targets are computed from it.
        const std::uint8_t* code = bytes;
        std::size_t size = 4;
        std::uint64_t pc = address;
        return cs_disasm_iter(handle_, &code, &size, &pc, insn_) ? insn_ : nullptr;
    }
    // The name for the instruction id has no condition suffix, unlike the mnemonic, so a
    // conditional "moveq" still matches the table entry "mov".
    const char* name(const cs_insn* insn) const { return cs_insn_name(handle_, insn->id); }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
};

struct Tally {
    // Class name to the number of words seen and the first such word, kept as an example for
    // report.
    std::map<std::string, std::pair<std::size_t, std::uint32_t>> explained, unexplained;
    // agreed includes words that both decoders reject, while valid counts words both accept even
    // if their targets or directions then differ; neither figure bounds the other.
    std::size_t agreed = 0, valid = 0, branches = 0, transfers = 0;
};

inline void compare(Capstone& capstone, std::uint32_t word, std::uint32_t address, Tally& tally) {
    const cs_insn* theirs = capstone.decode(word, address);
    const kelvo::DecodedInstruction ours = kelvo::decode_arm_word(word, address);
    std::string cls;
    std::function<bool(std::uint32_t)> unused;
    if (theirs != nullptr && !ours.valid()) {
        cls = capstone.name(theirs);
        for (const Explanation& e : explanations()) {
            if (covers(e, cls, word)) {
                auto& slot = tally.explained[e.cls];
                // A new map slot starts at zero, so the post-increment is 0 only for the first
                // word of the class, and later words leave the example alone.
                if (slot.first++ == 0) slot.second = word;
                // An explained word counts neither as agreed nor as valid.
                return;
            }
        }
    } else if (theirs == nullptr && ours.valid()) {
        cls = "kelvo accepts " + ours.opcode;
    } else if (theirs != nullptr) {
        ++tally.valid;
        if (ours.kind == "branch" || ours.kind == "call") {
            ++tally.branches;
            const cs_arm& arm = theirs->detail->arm;
            // Capstone must show an immediate first operand equal to our target. A missing target
            // becomes 0xFFFFFFFF, which no word-aligned branch target can equal, so it is reported
            // as a mismatch.
            if (arm.op_count < 1 || arm.operands[0].type != ARM_OP_IMM ||
                static_cast<std::uint32_t>(arm.operands[0].imm) != ours.target.value_or(~0u))
                cls = "branch target of " + ours.opcode;
        }
        const int direction = memory_direction(theirs->mnemonic);
        if (direction >= 0) {
            ++tally.transfers;
            // Replaces a branch message if both checks fail, so a word is filed under one class at
            // most.
            if (direction != static_cast<int>(ours.load)) cls = "memory direction of " + ours.opcode;
        }
        // cls is still empty only if neither check found a difference.
        if (cls.empty()) {
            ++tally.agreed;
            return;
        }
    } else {
        ++tally.agreed;
        return;
    }
    // Reached only by disagreements without an explanation; the other paths have returned.
    auto& slot = tally.unexplained[cls];
    if (slot.first++ == 0) slot.second = word;
}

// Prints the figures and fails the running test on any unexplained class.
inline void report(const Tally& tally, const char* what, std::size_t words) {
    std::printf("decoder oracle (%s): %zu words, %zu agreed (%zu valid for both, %zu branches, %zu transfers)\n", what,
                words, tally.agreed, tally.valid, tally.branches, tally.transfers);
    for (const auto& [cls, slot] : tally.explained)
        std::printf("  explained %-18s %7zu (e.g. 0x%08x)\n", cls.c_str(), slot.first, slot.second);
    // ADD_FAILURE does not stop the test, so all the unexplained classes are listed in one run.
    for (const auto& [cls, slot] : tally.unexplained)
        ADD_FAILURE() << "unexplained disagreement: " << cls << " x" << slot.first << " (e.g. 0x" << std::hex
                      << slot.second << ")";
}

}  // namespace kelvo_oracle
