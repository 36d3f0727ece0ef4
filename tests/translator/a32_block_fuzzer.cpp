/*
 * Makes random A32 blocks and guest states, runs them in Unicorn and as native code, and reports
 * where the end states differ. The generators take all randomness from the caller's engine and
 * avoid encodings whose result the architecture leaves open. Both runners load a GuestSnapshot,
 * execute and write the result back into it, so each side needs its own copy of the start state.
 * GeneratedLibrary compiles C++ units into a shared library and looks up the functions in it.
 * Blocks can load their own words, so the native side needs write_code before it runs.
 */
#include "a32_block_fuzzer.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <future>
#include <sstream>

#include "support/process_runner.h"
#include <stdexcept>

namespace kelvo::testing {
namespace {

using Rng = std::mt19937_64;

// Gives 0 to n - 1; n must not be 0. Each call uses up one draw, so adding or removing a call
// changes everything generated after it.
std::uint32_t pick(Rng& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }
bool chance(Rng& rng, int percent) { return pick(rng, 100) < static_cast<std::uint32_t>(percent); }

// Registers that blocks write freely: r0-r12 and lr (sp stays a plain register too).
std::uint32_t dest(Rng& rng) {
    // Draws 0 to 13 and turns 13 into 14, so neither sp nor pc is ever a destination. A write to
    // pc would leave the block.
    const std::uint32_t r = pick(rng, 14);
    return r == 13 ? 14 : r;
}
// Any register but pc, which many of the encodings below do not allow as an operand.
std::uint32_t source(Rng& rng) { return pick(rng, 15); }
// Half of the draws are 14, always, and the rest spread over 0 to 14. The value 15 never appears
// because it selects the unconditional instruction space.
std::uint32_t condition(Rng& rng) { return chance(rng, 50) ? 14 : pick(rng, 15); }

std::uint32_t data_processing(Rng& rng) {
    const std::uint32_t op = pick(rng, 16);
    // Operations 8 to 11 are TST, TEQ, CMP and CMN. They need the S bit, since without it the same
    // bits encode other instructions, and their rd field is zero.
    const bool compare = op >= 8 && op <= 11;
    const std::uint32_t s = compare ? 1 : pick(rng, 2);
    const std::uint32_t rd = compare ? 0 : dest(rng);
    // Form 0 is an immediate, 1 a register shifted by an immediate, 2 a register shifted by a
    // register. Only the first two may read pc as an operand.
    const std::uint32_t form = pick(rng, 3);
    // MOV (13) and MVN (15) have no first operand, so that field stays zero.
    std::uint32_t rn = (op == 13 || op == 15) ? 0 : (form == 2 ? source(rng) : pick(rng, 16));
    if (form == 2 && rn == 15) rn = 0;
    // Condition 14, op 4, s 0, rn 1 and rd 2 give 0xE0812000. With form 0, rotation 0 and
    // immediate 5 this becomes 0xE2812005, add r2, r1, #5.
    std::uint32_t w = condition(rng) << 28 | op << 21 | s << 20 | rn << 16 | rd << 12;
    if (form == 0) return w | 1u << 25 | pick(rng, 16) << 8 | pick(rng, 256);
    if (form == 1) {
        // Amount 0 gives LSL #0, LSR #32, ASR #32 and RRX.
        const std::uint32_t amount = chance(rng, 30) ? 0 : pick(rng, 32);
        return w | amount << 7 | pick(rng, 4) << 5 | pick(rng, 16);
    }
    // Bit 4 selects the shift by register. Bit 7 has to stay clear, because with both set the word
    // belongs to the multiplies and extra loads and stores.
    return w | source(rng) << 8 | pick(rng, 4) << 5 | 1u << 4 | source(rng);
}

std::uint32_t multiply(Rng& rng) {
    const std::uint32_t cond = condition(rng) << 28;
    const std::uint32_t rn = source(rng), rm = source(rng), ra = source(rng);
    // The long multiplies write two registers, and their result is unpredictable when both are the
    // same, so hi is redrawn until it differs.
    std::uint32_t lo = dest(rng), hi = dest(rng);
    while (hi == lo) hi = dest(rng);
    const std::uint32_t rd = dest(rng);
    // Used by the first three cases only; the other multiplies have no flag-setting form.
    const std::uint32_t s = pick(rng, 2) << 20;
    switch (pick(rng, 16)) {
    case 0: return cond | 0x00000090 | s | rd << 16 | rm << 8 | rn;
    case 1: return cond | 0x00200090 | s | rd << 16 | ra << 12 | rm << 8 | rn;
    // Adding 0 to 3 at bit 21 steps through UMULL, UMLAL, SMULL and SMLAL; 2 gives 0x00C00090,
    // which is SMULL.
    case 2: return cond | (0x00800090 + (pick(rng, 4) << 21)) | s | hi << 16 | lo << 12 | rm << 8 | rn;
    case 3: return cond | 0x00400090 | hi << 16 | lo << 12 | rm << 8 | rn;
    case 4: return cond | 0x01000080 | rd << 16 | ra << 12 | rm << 8 | pick(rng, 4) << 5 | rn;
    case 5: return cond | 0x01200080 | rd << 16 | ra << 12 | rm << 8 | pick(rng, 2) << 6 | rn;
    case 6: return cond | 0x012000A0 | rd << 16 | rm << 8 | pick(rng, 2) << 6 | rn;
    case 7: return cond | 0x01400080 | hi << 16 | lo << 12 | rm << 8 | pick(rng, 4) << 5 | rn;
    case 8: return cond | 0x01600080 | rd << 16 | rm << 8 | pick(rng, 4) << 5 | rn;
    // An accumulator field of 15 means no accumulation, turning SMLAD into SMUAD. source never
    // gives 15, so it is chosen separately here and in the similar cases below.
    case 9: return cond | 0x07000010 | rd << 16 | (chance(rng, 30) ? 15 : ra) << 12 | rm << 8 | pick(rng, 2) << 5 | rn;
    case 10: return cond | 0x07000050 | rd << 16 | (chance(rng, 30) ? 15 : ra) << 12 | rm << 8 | pick(rng, 2) << 5 | rn;
    case 11: return cond | 0x07400010 | hi << 16 | lo << 12 | rm << 8 | pick(rng, 2) << 5 | rn;
    case 12: return cond | 0x07400050 | hi << 16 | lo << 12 | rm << 8 | pick(rng, 2) << 5 | rn;
    case 13: return cond | 0x07500010 | rd << 16 | (chance(rng, 30) ? 15 : ra) << 12 | rm << 8 | pick(rng, 2) << 5 | rn;
    // SMMLS has no form without an accumulator, so 15 must not be offered here.
    case 14: return cond | 0x075000D0 | rd << 16 | ra << 12 | rm << 8 | pick(rng, 2) << 5 | rn;
    default: return cond | 0x07800010 | rd << 16 | (chance(rng, 30) ? 15 : ra) << 12 | rm << 8 | rn;
    }
}

std::uint32_t media(Rng& rng) {
    const std::uint32_t cond = condition(rng) << 28;
    const std::uint32_t rd = dest(rng), rn = source(rng), rm = source(rng);
    switch (pick(rng, 12)) {
    case 0:
    case 1: {
        // Parallel adds and subtracts. The tables leave out op1 values 0 and 4 and op2 values 5
        // and 6, which are not defined instructions.
        static const std::uint32_t OP1[] = {1, 2, 3, 5, 6, 7};
        static const std::uint32_t OP2[] = {0, 1, 2, 3, 4, 7};
        return cond | 0x06000F10 | OP1[pick(rng, 6)] << 20 | rn << 16 | rd << 12 | OP2[pick(rng, 6)] << 5 | rm;
    }
    // QADD, QSUB, QDADD and QDSUB, selected by the two bits at 21.
    case 2: return cond | (0x01000050 + (pick(rng, 4) << 21)) | rn << 16 | rd << 12 | rm;
    // SSAT or USAT with a shifted operand. With the shift type bit set, an amount of 0 means ASR
    // #32.
    case 3: return cond | (pick(rng, 2) ? 0x06A00010 : 0x06E00010) | pick(rng, 32) << 16 | rd << 12 | pick(rng, 32) << 7 | pick(rng, 2) << 6 | rn;
    case 4: return cond | (pick(rng, 2) ? 0x06A00F30 : 0x06E00F30) | pick(rng, 16) << 16 | rd << 12 | rn;
    case 5: return cond | (pick(rng, 2) ? 0x06800010 : 0x06800050) | rn << 16 | rd << 12 | pick(rng, 32) << 7 | rm;
    // SEL picks each byte by a GE flag, so it makes the GE results of earlier parallel operations
    // visible in a register.
    case 6: return cond | 0x06800FB0 | rn << 16 | rd << 12 | rm;
    case 7: {
        // REV, REV16, REVSH and CLZ.
        static const std::uint32_t REV[] = {0x06BF0F30, 0x06BF0FB0, 0x06FF0FB0, 0x016F0F10};
        return cond | REV[pick(rng, 4)] | rd << 12 | rm;
    }
    default: {
        // Sign and zero extensions that add rn. An rn field of 15 selects the form without the
        // addition, and the bits at 10 rotate rm by 0, 8, 16 or 24.
        static const std::uint32_t EXT[] = {0x06800070, 0x06A00070, 0x06B00070, 0x06C00070, 0x06E00070, 0x06F00070};
        return cond | EXT[pick(rng, 6)] | (chance(rng, 40) ? 15 : rn) << 16 | rd << 12 | pick(rng, 4) << 10 | rm;
    }
    }
}

// mov rb, #SCRATCH_BASE; add rb, rb, #0x1000; add rb, rb, #k (k < 1024, a multiple of 8)
void scratch_base(Rng& rng, std::uint32_t rb, std::vector<std::uint32_t>& out) {
    // The three words run unconditionally, so the base is valid whatever condition the access
    // gets. Starting 0x1000 above the scratch base leaves room for negative offsets.
    out.push_back(0xE3A00602 | rb << 12);
    out.push_back(0xE2800A01 | rb << 16 | rb << 12);
    // A rotation field of 15 multiplies the 8-bit value by 4: a draw of 5 gives field 10 and k =
    // 40. Multiples of 8 satisfy the doubleword exclusives.
    out.push_back(0xE2800F00 | rb << 16 | rb << 12 | (pick(rng, 128) * 2));
}

// Redraws until the register is not in the list. dest has 14 possible results, so a short list
// always leaves a choice; repeated entries do no harm.
std::uint32_t other_than(Rng& rng, std::initializer_list<std::uint32_t> taken) {
    for (;;) {
        const std::uint32_t r = dest(rng);
        bool used = false;
        for (std::uint32_t t : taken) used = used || t == r;
        if (!used) return r;
    }
}

void memory(Rng& rng, std::vector<std::uint32_t>& out) {
    const std::uint32_t rb = dest(rng);
    scratch_base(rng, rb, out);
    const std::uint32_t cond = condition(rng) << 28;
    // Write-back with the same register as base and data is unpredictable, so the two are kept
    // apart.
    const std::uint32_t rt = other_than(rng, {rb});
    // Three quarters of the accesses are pre-indexed. Post-indexed ones write back anyway, and
    // there the W bit would select a different instruction, so it stays 0.
    const std::uint32_t p = pick(rng, 4) != 0, u = pick(rng, 2), w = p ? pick(rng, 2) : 0;
    const std::uint32_t l = pick(rng, 2);
    switch (pick(rng, 7)) {
    case 0: {  // word or byte, immediate or scaled register
        const std::uint32_t b = pick(rng, 2);
        if (pick(rng, 2)) {
            out.push_back(cond | 0x04000000 | p << 24 | u << 23 | b << 22 | w << 21 | l << 20 | rb << 16 | rt << 12 | pick(rng, 256) * 4);
        } else {
            const std::uint32_t rm = other_than(rng, {rb, rt});
            // The index is a multiple of 4 up to 252, shifted left by at most 2, so the offset
            // reaches 1008 at most. It is set unconditionally and must differ from base and data.
            out.push_back(0xE3A00000 | rm << 12 | pick(rng, 64) * 4);
            out.push_back(cond | 0x06000000 | p << 24 | u << 23 | b << 22 | w << 21 | l << 20 | rb << 16 | rt << 12 | pick(rng, 3) << 7 | rm);
        }
        return;
    }
    case 1: {  // halfword and signed byte/halfword
        static const std::uint32_t SH[] = {0xB0, 0xD0, 0xF0};
        // A load may be unsigned halfword, signed byte or signed halfword. With the L bit clear
        // the last two codes mean LDRD and STRD, so a store uses 0xB0 only.
        const std::uint32_t sh = l ? SH[pick(rng, 3)] : 0xB0;
        const std::uint32_t offset = pick(rng, 128) * 2;
        if (pick(rng, 2)) {
            // The immediate is split into two nibbles: offset 0xA6 puts 0xA at bit 8 and 6 at bit
            // 0.
            out.push_back(cond | 0x00400000 | p << 24 | u << 23 | w << 21 | l << 20 | rb << 16 | rt << 12 | (offset >> 4) << 8 | sh | (offset & 15));
        } else {
            const std::uint32_t rm = other_than(rng, {rb, rt});
            out.push_back(0xE3A00000 | rm << 12 | offset);
            out.push_back(cond | p << 24 | u << 23 | w << 21 | l << 20 | rb << 16 | rt << 12 | sh | rm);
        }
        return;
    }
    case 2: {  // LDRD/STRD
        // The pair starts at an even register from r0 to r10, so its second half is r11 at most.
        const std::uint32_t pair = pick(rng, 6) * 2;
        // The pair must not include the base. The group then holds just the base set-up, which is
        // still a valid group.
        if (pair == rb || pair + 1 == rb) return;
        const std::uint32_t offset = pick(rng, 32) * 8;
        // The L bit is clear for both directions; 0xD0 loads and 0xF0 stores.
        out.push_back(cond | 0x00400000 | p << 24 | u << 23 | w << 21 | rb << 16 | pair << 12 | (offset >> 4) << 8 | (l ? 0xD0 : 0xF0) | (offset & 15));
        return;
    }
    case 3: {  // LDM/STM
        // The mask leaves out sp and pc, and the base is removed too, so at most 13 registers
        // move.
        std::uint32_t list = static_cast<std::uint32_t>(rng()) & 0x5FFF & ~(1u << rb);
        // An empty list is unpredictable, so one register other than the base is put in.
        if (list == 0) list = 1u << (rb == 0 ? 1 : 0);
        // The two bits at 23 choose among DA, IA, DB and IB.
        out.push_back(cond | 0x08000000 | pick(rng, 4) << 23 | pick(rng, 2) << 21 | l << 20 | rb << 16 | list);
        return;
    }
    case 4: {  // exclusive pair, swap
        const std::uint32_t size = pick(rng, 4);  // word, doubleword, byte, halfword
        const std::uint32_t t = size == 1 ? pick(rng, 6) * 2 : rt;
        if (size == 1 && (t == rb || t + 1 == rb)) return;
        // The status register must differ from the base and from each stored register. For a
        // doubleword that includes t + 1; otherwise the last entry just repeats t.
        const std::uint32_t status = other_than(rng, {rb, t, t + (size == 1)});
        // The exclusive load is unconditional and sets the monitor for the conditional store that
        // follows.
        out.push_back(0xE1900F9F | size << 21 | rb << 16 | t << 12);
        out.push_back(cond | 0x01800F90 | size << 21 | rb << 16 | status << 12 | t);
        if (chance(rng, 30)) out.push_back(cond | (pick(rng, 2) ? 0x01000090 : 0x01400090) | rb << 16 | rt << 12 | other_than(rng, {rb}));
        return;
    }
    case 5: {  // VLDR/VSTR
        const std::uint32_t dbl = pick(rng, 2);
        const std::uint32_t v = dbl ? pick(rng, 16) : pick(rng, 32);
        // A single register number is split into its upper four bits and its lowest bit: s5
        // becomes vd 2 and D 1.
        const std::uint32_t vd = dbl ? v : v >> 1, dbit = dbl ? 0 : v & 1;
        out.push_back(cond | 0x0D000A00 | u << 23 | dbit << 22 | l << 20 | rb << 16 | vd << 12 | dbl << 8 | pick(rng, 256));
        return;
    }
    default: {  // VLDM/VSTM
        const std::uint32_t dbl = pick(rng, 2);
        const std::uint32_t count = 1 + pick(rng, 4);
        // The start is limited so that the last register exists: four doubles start at d12 at the
        // latest.
        const std::uint32_t first = dbl ? pick(rng, 16 - count + 1) : pick(rng, 32 - count + 1);
        const std::uint32_t vd = dbl ? first : first >> 1, dbit = dbl ? 0 : first & 1;
        const bool db = chance(rng, 40);
        // Decrement-before always writes back, because the same bits without W encode VLDR or
        // VSTR.
        const std::uint32_t puw = db ? (1u << 24 | 1u << 21) : (1u << 23 | pick(rng, 2) << 21);
        // The count field is in words, so three doubles give 6.
        out.push_back(cond | 0x0C000A00 | puw | dbit << 22 | l << 20 | rb << 16 | vd << 12 | dbl << 8 | (dbl ? 2 * count : count));
        return;
    }
    }
}

std::uint32_t vfp_register_fields(std::uint32_t n, bool dbl, int field_low, int extra_bit) {
    // As a destination s5 gives 2 at bit 12 and 1 at bit 22. A double leaves the extra bit clear,
    // which limits it to d0 to d15.
    return dbl ? (n << field_low) : (((n >> 1) << field_low) | ((n & 1) << extra_bit));
}

void vfp(Rng& rng, std::vector<std::uint32_t>& out) {
    const std::uint32_t cond = condition(rng) << 28;
    const bool dbl = pick(rng, 2);
    const std::uint32_t limit = dbl ? 16 : 32;
    const std::uint32_t sz = dbl ? 1u << 8 : 0;
    // Each call of these helpers draws a new register; the argument says whether it is a double.
    auto vd = [&](bool d) { return vfp_register_fields(pick(rng, d ? 16 : 32), d, 12, 22); };
    auto vn = [&](bool d) { return vfp_register_fields(pick(rng, d ? 16 : 32), d, 16, 7); };
    auto vm = [&](bool d) { return vfp_register_fields(pick(rng, d ? 16 : 32), d, 0, 5); };
    (void)limit;
    // VMLA, VMLS, VNMLS, VNMLA, VMUL, VNMUL, VADD, VSUB, VDIV.
    static const std::uint32_t ARITHMETIC[] = {0x0E000A00, 0x0E000A40, 0x0E100A00, 0x0E100A40, 0x0E200A00,
                                               0x0E200A40, 0x0E300A00, 0x0E300A40, 0x0E800A00};
    switch (pick(rng, 11)) {
    case 0:
    case 1:
    case 2:
        out.push_back(cond | ARITHMETIC[pick(rng, 9)] | sz | vd(dbl) | vn(dbl) | vm(dbl));
        return;
    case 9: {
        // A new mode that keeps the cumulative flags, a run of arithmetic
        // under it, and the flags read back.
        const std::uint32_t rt = dest(rng);
        out.push_back(0xEEF10A10 | rt << 12);                       // vmrs rt, fpscr
        // Clearing bits 22 to 25 drops the rounding mode, flush-to-zero and default NaN but keeps
        // the cumulative flags just read.
        out.push_back(0xE3C0050F | rt << 16 | rt << 12);            // bic rt, rt, #0x03C00000
        // A draw of 5 sets bits 22 and 24: rounding towards plus infinity with flush-to-zero.
        out.push_back(0xE3800500 | rt << 16 | rt << 12 | pick(rng, 16));  // orr rt, rt, #(0..15) << 22
        out.push_back(cond | 0x0EE10A10 | rt << 12);                // vmsr fpscr, rt
        for (std::uint32_t i = 0, n = 2 + pick(rng, 5); i < n; ++i) {
            // Size and condition are drawn for each operation, so single and double results mix
            // under the same mode.
            const bool d = pick(rng, 2);
            out.push_back(condition(rng) << 28 | ARITHMETIC[pick(rng, 9)] | (d ? 1u << 8 : 0u) | vd(d) | vn(d) | vm(d));
        }
        out.push_back(0xEEF10A10 | dest(rng) << 12);  // vmrs rX, fpscr
        return;
    }
    case 3: {
        // VMOV, VABS, VNEG, VSQRT, VCMP and VCMPE.
        static const std::uint32_t OPS[] = {0x0EB00A40, 0x0EB00AC0, 0x0EB10A40, 0x0EB10AC0, 0x0EB40A40, 0x0EB40AC0};
        out.push_back(cond | OPS[pick(rng, 6)] | sz | vd(dbl) | vm(dbl));
        return;
    }
    case 4:
        out.push_back(cond | (pick(rng, 2) ? 0x0EB50A40 : 0x0EB50AC0) | sz | vd(dbl));
        // Copies the comparison flags to the core flags, where the conditions of later
        // instructions depend on them.
        if (chance(rng, 70)) out.push_back(0xEEF1FA10);  // vmrs APSR_nzcv, fpscr
        return;
    case 5:
        // Converts between the two sizes. The size bit describes the source, so the destination
        // takes the opposite size.
        out.push_back(cond | 0x0EB70AC0 | sz | vd(!dbl) | vm(dbl));
        return;
    case 6:
        // Integer to floating point: the integer always sits in a single register, and bit 7 marks
        // it as signed.
        out.push_back(cond | 0x0EB80A40 | sz | pick(rng, 2) << 7 | vd(dbl) | vm(false));
        return;
    case 7:
        // Floating point to integer. Bit 16 selects a signed result; bit 7 selects rounding
        // towards zero instead of the mode in FPSCR.
        out.push_back(cond | 0x0EBC0A40 | pick(rng, 2) << 16 | sz | pick(rng, 2) << 7 | vd(false) | vm(dbl));
        return;
    case 8: {  // FPSCR: a new mode, read back
        const std::uint32_t rt = dest(rng);
        // Starting from a constant, this also clears the cumulative flags when the write executes,
        // unlike the case above that reads FPSCR first.
        out.push_back(0xE3A00500 | rt << 12 | pick(rng, 16));  // mov rt, #(0..15) << 22: RMode, FZ, DN
        out.push_back(cond | 0x0EE10A10 | rt << 12);           // vmsr fpscr, rt
        out.push_back(0xEEF10A10 | dest(rng) << 12);            // vmrs rX, fpscr
        return;
    }
    default: {
        const std::uint32_t rt = dest(rng);
        if (pick(rng, 2)) {
            out.push_back(cond | 0x0E000A10 | pick(rng, 2) << 20 | vn(false) | rt << 12);
        } else {
            // The two core registers must differ, since a transfer into the same register twice is
            // unpredictable.
            const std::uint32_t rt2 = other_than(rng, {rt});
            // With singles the transfer covers two neighbours, so the first is s30 at most.
            out.push_back(cond | 0x0C400A10 | sz | pick(rng, 2) << 20 | rt2 << 16 | rt << 12 |
                          (dbl ? vm(true) : vfp_register_fields(pick(rng, 31), false, 0, 5)));
        }
        return;
    }
    }
}

void status(Rng& rng, std::vector<std::uint32_t>& out, std::size_t position) {
    if (chance(rng, 30)) {
        // mrs rX, apsr, keeping only the flags and GE (the mode and mask
        // bits are the emulator's, not the title's).
        const std::uint32_t rd = dest(rng);
        out.push_back(condition(rng) << 28 | 0x010F0000 | rd << 12);
        // Both clears run unconditionally, so the register is masked whether or not the mrs was
        // executed.
        out.push_back(0xE3C000FF | rd << 16 | rd << 12);  // bic rd, rd, #0xFF
        out.push_back(0xE3C00C03 | rd << 16 | rd << 12);  // bic rd, rd, #0x300
        return;
    }
    if (chance(rng, 15)) {
        // The thread ID registers: read the read-only one, read or write
        // the read/write one.
        static const std::uint32_t ACCESS[] = {0x0E1D0F70, 0x0E1D0F50, 0x0E0D0F50};
        // In table order: read the read-only register (opc2 3), read the read/write one (opc2 2)
        // and write it.
        out.push_back(condition(rng) << 28 | ACCESS[pick(rng, 3)] | dest(rng) << 12);
        return;
    }
    if (chance(rng, 20)) {
        // A pc-relative load of an earlier word of the block (or itself).
        const std::uint32_t back = 8 + 4 * pick(rng, static_cast<std::uint32_t>(position) + 1);
        out.push_back(condition(rng) << 28 | 0x051F0000 | dest(rng) << 12 | back);
        return;
    }
    // msr APSR_nzcvq / APSR_g from a register or an immediate.
    const std::uint32_t mask = pick(rng, 3) + 1;  // g, nzcvq, both
    // The field bit 8 covers the flags and 4 covers GE; a mask of 3 gives 12, both.
    const std::uint32_t fields = (mask & 2 ? 8u : 0u) | (mask & 1 ? 4u : 0u);
    if (pick(rng, 2))
        out.push_back(condition(rng) << 28 | 0x0120F000 | fields << 16 | source(rng));
    else
        out.push_back(condition(rng) << 28 | 0x0320F000 | fields << 16 | pick(rng, 16) << 8 | pick(rng, 256));
}

}  // namespace

// Makes the given number of groups, not words: a memory group alone starts with three words of
// base set-up. The branches only go forward and no instruction writes pc, so execution always
// arrives just past the last word.
std::vector<std::uint32_t> random_block(Rng& rng, int groups) {
    std::vector<std::uint32_t> words;
    for (int g = 0; g < groups; ++g) {
        std::vector<std::uint32_t> group;
        // Out of 100: 30 data processing, 12 multiply, 12 media, 18 memory, 22 VFP and 6 status.
        const std::uint32_t family = pick(rng, 100);
        if (family < 30) group.push_back(data_processing(rng));
        else if (family < 42) group.push_back(multiply(rng));
        else if (family < 54) group.push_back(media(rng));
        else if (family < 72) memory(rng, group);
        else if (family < 94) vfp(rng, group);
        else status(rng, group, words.size());
        // Now and then a conditional branch over the group.
        if (chance(rng, 10))
            words.push_back(condition(rng) << 28 | 0x0A000000 | (static_cast<std::uint32_t>(group.size()) - 1));
        // A branch over the group precedes it. Because pc is 8 ahead, its offset is the group size
        // minus 1: three words give 2, a target 16 bytes on, just after them. No generator leaves
        // a group empty, so the subtraction cannot wrap.
        words.insert(words.end(), group.begin(), group.end());
    }
    return words;
}

GuestSnapshot random_state(Rng& rng) {
    static const std::uint32_t SINGLES[] = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001,
                                            0x7F800001, 0xFFA00000, 0x00000001, 0x80400000, 0x00800000, 0x80800000,
                                            0x7F7FFFFF, 0x3F800000, 0xBF800000, 0x4F000000, 0xCF000000, 0x4F800000,
                                            0x3F000000, 0x3FC00000, 0x00FFFFFF, 0x007FFFFF};
    static const std::uint64_t DOUBLES[] = {0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
                                            0x7FF8000000000000, 0x7FF0000000000001, 0xFFF4000000000000, 0x0000000000000001,
                                            0x000FFFFFFFFFFFFF, 0x0010000000000000, 0x7FEFFFFFFFFFFFFF, 0x3FF0000000000000,
                                            0xC1E0000000000000, 0x41DFFFFFFFC00000, 0x41EFFFFFFFE00000, 0x3FE0000000000000,
                                            0x3FF8000000000000, 0x380FFFFFF0000000, 0x36A0000000000000};
    GuestSnapshot state;
    // Covers r0 to r14. The values mix small numbers, small negatives, numbers within 4 of the
    // signed overflow boundary and fully random words, so carry and overflow occur often.
    for (int i = 0; i < 15; ++i) {
        switch (pick(rng, 4)) {
        case 0: state.r[i] = pick(rng, 64); break;
        case 1: state.r[i] = static_cast<std::uint32_t>(-static_cast<std::int32_t>(pick(rng, 64))); break;
        case 2: state.r[i] = pick(rng, 2) ? 0x7FFFFFFFu - pick(rng, 4) : 0x80000000u + pick(rng, 4); break;
        default: state.r[i] = static_cast<std::uint32_t>(rng());
        }
    }
    const std::uint32_t flags = static_cast<std::uint32_t>(rng());
    state.n = flags & 1, state.z = flags >> 1 & 1, state.c = flags >> 2 & 1, state.v = flags >> 3 & 1;
    state.q = flags >> 4 & 1, state.ge = flags >> 5 & 15;
    // Registers are filled in pairs because s[i] and s[i + 1] are the low and high halves of one
    // double.
    for (int i = 0; i < 32; i += 2) {
        switch (pick(rng, 4)) {
        case 0:
            state.s[i] = SINGLES[pick(rng, std::size(SINGLES))];
            state.s[i + 1] = SINGLES[pick(rng, std::size(SINGLES))];
            break;
        case 1: {
            // One time in four the lowest four bits are disturbed, which gives close neighbours of
            // the special values.
            const std::uint64_t d = DOUBLES[pick(rng, std::size(DOUBLES))] ^ (pick(rng, 4) == 0 ? pick(rng, 16) : 0);
            state.s[i] = static_cast<std::uint32_t>(d);
            state.s[i + 1] = static_cast<std::uint32_t>(d >> 32);
            break;
        }
        case 2: {  // small integers and random floats of moderate size
            const float a = static_cast<float>(static_cast<std::int32_t>(pick(rng, 2001)) - 1000) / (1 + pick(rng, 8));
            std::memcpy(&state.s[i], &a, 4);
            const double b = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / (1 + pick(rng, 16));
            std::uint64_t bits;
            std::memcpy(&bits, &b, 8);
            // Either the double replaces both halves, or the single written above stays and its
            // neighbour becomes random.
            if (pick(rng, 2)) {
                state.s[i] = static_cast<std::uint32_t>(bits);
                state.s[i + 1] = static_cast<std::uint32_t>(bits >> 32);
            } else {
                state.s[i + 1] = static_cast<std::uint32_t>(rng());
            }
            break;
        }
        default:
            state.s[i] = static_cast<std::uint32_t>(rng());
            state.s[i + 1] = static_cast<std::uint32_t>(rng());
        }
    }
    // Rounding mode, flush-to-zero and default NaN vary; the cumulative
    // flags start clear or set; short vectors stay off.
    state.fpscr = (static_cast<std::uint32_t>(rng()) & 0xF3C0009Fu);
    // 0x9F covers the cumulative flags, bits 0 to 4 and 7. Half of the states start with all of
    // them clear, so a flag raised by the block shows up.
    if (chance(rng, 50)) state.fpscr &= ~0x9Fu;
    state.tpidrurw = static_cast<std::uint32_t>(rng());
    state.tpidruro = static_cast<std::uint32_t>(rng());
    state.scratch.resize(SCRATCH_SIZE);
    // Eight bytes are copied per step, so the scratch size must be a multiple of 8.
    for (std::size_t i = 0; i < state.scratch.size(); i += 8) {
        const std::uint64_t bytes = rng();
        std::memcpy(state.scratch.data() + i, &bytes, 8);
    }
    return state;
}

// Makes a short run of unconditional VFP operations on s0 to s7 only, with values chosen around
// the edges of an exponent window. The few registers and chained operands make results feed later
// operations. All other state comes from random_state.
BlockAndState random_vfp_run(Rng& rng) {
    const bool dbl = pick(rng, 2);
    // Four doubles occupy the same storage as eight singles.
    const std::uint32_t registers = dbl ? 4 : 8;
    // A third of the runs mix single and double operations on the same
    // registers (s0-s7 are d0-d3), the values set for one of them.
    const bool mixed = chance(rng, 33);
    // Half of the operations take the previous result as their first operand.
    std::uint32_t previous = pick(rng, registers);
    bool op_dbl = dbl;
    auto field = [&](int low, int extra, bool chained = false) {
        const std::uint32_t count = op_dbl ? 4 : 8;
        // The modulo adapts a number remembered from a single operation to a double one: s6
        // becomes d2.
        const std::uint32_t n = chained && chance(rng, 50) ? previous % count : pick(rng, count);
        // Position 12 is the destination field, so only results are remembered.
        if (low == 12) previous = n;
        return vfp_register_fields(n, op_dbl, low, extra);
    };
    // VMLA, VMLS, VNMLS, VNMLA, VMUL, VNMUL, VADD, VSUB, VDIV; VMOV, VABS, VNEG.
    static const std::uint32_t BINARY[] = {0x0E000A00, 0x0E000A40, 0x0E100A00, 0x0E100A40, 0x0E200A00,
                                           0x0E200A40, 0x0E300A00, 0x0E300A40, 0x0E800A00};
    static const std::uint32_t UNARY[] = {0x0EB00A40, 0x0EB00AC0, 0x0EB10A40};
    // The state comes complete from random_state; its first eight single registers are overwritten
    // below.
    BlockAndState out{{}, random_state(rng)};
    for (std::uint32_t i = 0, n = 2 + pick(rng, 8); i < n; ++i) {
        op_dbl = mixed ? pick(rng, 2) != 0 : dbl;
        const std::uint32_t sz = op_dbl ? 1u << 8 : 0u;
        if (chance(rng, 15))
            out.block.push_back(0xE0000000u | UNARY[pick(rng, 3)] | sz | field(0, 5) | field(12, 22));
        else
            out.block.push_back(0xE0000000u | BINARY[pick(rng, 9)] | sz | field(16, 7, true) | field(0, 5) | field(12, 22));
    }
    // Values: a random exponent near the window's low or high edge or
    // anywhere from just below to just above it, now and then zero, or
    // another register's value, its negation or a neighbour of either.
    const int window = dbl ? 64 : 32, bias = dbl ? 1023 : 127, fraction = dbl ? 52 : 23;
    const std::uint32_t edge = pick(rng, 3);
    // For singles the exponents run from -34 to -29 at the low edge, 28 to 33 at the high edge, or
    // -34 to 33 across the whole window.
    const int lowest = edge == 1 ? window - 4 : -window - 2, spread = edge == 2 ? 2 * window + 4 : 6;
    std::vector<std::uint64_t> values;
    for (std::uint32_t r = 0; r < registers; ++r) {
        std::uint64_t bits;
        if (!values.empty() && chance(rng, 20)) {
            // Reuses an earlier value, flipping the sign bit half of the time and the lowest bit
            // half of the time. Sums and differences then cancel fully or almost fully.
            bits = values[pick(rng, static_cast<std::uint32_t>(values.size()))] ^ (pick(rng, 2) ? 1ull << (fraction + (dbl ? 11 : 8)) : 0) ^
                   pick(rng, 2);
        } else if (chance(rng, 5)) {
            bits = 0;
        } else {
            // The bias is added here: for singles the lowest exponent, -34, is stored as 93.
            const std::uint64_t exponent = static_cast<std::uint64_t>(bias + lowest + static_cast<int>(pick(rng, spread)));
            // A zero mantissa gives an exact power of two.
            const std::uint64_t mantissa = chance(rng, 30) ? 0 : rng() & ((1ull << fraction) - 1);
            bits = static_cast<std::uint64_t>(pick(rng, 2)) << (fraction + (dbl ? 11 : 8)) | exponent << fraction | mantissa;
        }
        values.push_back(bits);
        if (dbl) {
            out.state.s[2 * r] = static_cast<std::uint32_t>(bits);
            out.state.s[2 * r + 1] = static_cast<std::uint32_t>(bits >> 32);
        } else {
            out.state.s[r] = static_cast<std::uint32_t>(bits);
        }
    }
    return out;
}

// Gives an empty string when the compared fields agree, otherwise each difference with the native
// value first. The thread register tpidruro is not compared. Values print in hexadecimal, while
// register numbers stay decimal through to_string.
std::string compare_snapshots(const GuestSnapshot& native, const GuestSnapshot& reference) {
    std::ostringstream out;
    out << std::hex;
    auto field = [&](const std::string& name, std::uint32_t a, std::uint32_t b) {
        if (a != b) out << name << ": 0x" << a << " vs 0x" << b << "; ";
    };
    // This includes r15, so the native function has to leave the same pc as Unicorn.
    for (int i = 0; i < 16; ++i) field("r" + std::to_string(i), native.r[i], reference.r[i]);
    field("n", native.n, reference.n);
    field("z", native.z, reference.z);
    field("c", native.c, reference.c);
    field("v", native.v, reference.v);
    field("q", native.q, reference.q);
    field("ge", native.ge, reference.ge);
    field("fpscr", native.fpscr, reference.fpscr);
    field("tpidrurw", native.tpidrurw, reference.tpidrurw);
    for (int i = 0; i < 32; ++i) field("s" + std::to_string(i), native.s[i], reference.s[i]);
    // Compares up to the shorter of the two buffers and names only the first differing byte.
    for (std::size_t i = 0; i < native.scratch.size() && i < reference.scratch.size(); ++i)
        if (native.scratch[i] != reference.scratch[i]) {
            out << "memory at 0x" << (SCRATCH_BASE + i) << "; ";
            break;
        }
    return out.str();
}

UnicornRunner::UnicornRunner() {
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK) throw std::runtime_error("cannot open Unicorn");
    // The model must be set before the engine is initialised, so this comes ahead of the memory
    // maps and register writes.
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_11MPCORE);
    uc_mem_map(uc_, CODE_BASE, CODE_SIZE, UC_PROT_ALL);
    uc_mem_map(uc_, SCRATCH_BASE, SCRATCH_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    // VFP instructions are undefined until CPACR opens coprocessors 10 and 11 to all modes and bit
    // 30 of FPEXC switches the unit on.
    std::uint32_t cpacr = 0x00F00000, fpexc = 0x40000000;
    uc_reg_write(uc_, UC_ARM_REG_C1_C0_2, &cpacr);
    uc_reg_write(uc_, UC_ARM_REG_FPEXC, &fpexc);
}

UnicornRunner::~UnicornRunner() { uc_close(uc_); }

namespace {
// CP15 c13, c0, opc2: the thread ID registers.
void write_thread_register(uc_engine* uc, std::uint32_t opc2, std::uint32_t value) {
    uc_arm_cp_reg reg{15, 0, 0, 13, 0, 0, opc2, value};
    uc_reg_write(uc, UC_ARM_REG_CP_REG, &reg);
}
std::uint32_t read_thread_register(uc_engine* uc, std::uint32_t opc2) {
    uc_arm_cp_reg reg{15, 0, 0, 13, 0, 0, opc2, 0};
    uc_reg_read(uc, UC_ARM_REG_CP_REG, &reg);
    return static_cast<std::uint32_t>(reg.val);
}

int core_register(int i) {
    // Unicorn's ids for these registers do not follow one another, so a table maps them. The index
    // must be 0 to 14; pc is handled separately.
    static const int REGISTERS[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                      UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                      UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    return REGISTERS[i];
}
}  // namespace

std::uint32_t UnicornRunner::normalise_fpscr(std::uint32_t value) {
    // Writing and reading back leaves the value as the emulated core stores it. This changes the
    // engine's own FPSCR, which run overwrites before it starts.
    uc_reg_write(uc_, UC_ARM_REG_FPSCR, &value);
    uc_reg_read(uc_, UC_ARM_REG_FPSCR, &value);
    return value;
}

std::string UnicornRunner::run(std::uint32_t address, const std::vector<std::uint32_t>& words, GuestSnapshot& state) {
    uc_mem_write(uc_, address, words.data(), words.size() * 4);
    // Blocks may reuse an address, and without this Unicorn could execute the translation of the
    // earlier words.
    uc_ctl_remove_cache(uc_, address, address + static_cast<std::uint32_t>(words.size() * 4));
    uc_mem_write(uc_, SCRATCH_BASE, state.scratch.data(), state.scratch.size());
    std::uint32_t cpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    // Keeps the mode and the other control bits and replaces only the flags, Q and GE. With n = 1
    // and ge = 5 it adds 0x80050000.
    cpsr = (cpsr & 0x07F0FFFFu & ~(1u << 27)) | state.n << 31 | state.z << 30 | state.c << 29 | state.v << 28 |
           state.q << 27 | state.ge << 16;
    uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
    for (int i = 0; i < 15; ++i) uc_reg_write(uc_, core_register(i), &state.r[i]);
    uc_reg_write(uc_, UC_ARM_REG_FPSCR, &state.fpscr);
    write_thread_register(uc_, 2, state.tpidrurw);
    write_thread_register(uc_, 3, state.tpidruro);
    for (int i = 0; i < 16; ++i) {
        // The even single is the low half: s0 and s1 together form d0.
        std::uint64_t d = state.s[2 * i] | static_cast<std::uint64_t>(state.s[2 * i + 1]) << 32;
        uc_reg_write(uc_, UC_ARM_REG_D0 + i, &d);
    }
    const std::uint32_t end = address + static_cast<std::uint32_t>(words.size() * 4);
    // Stops when pc reaches the end address; the two zeros mean no limit on time or instructions.
    const uc_err status = uc_emu_start(uc_, address, end, 0, 0);
    // The state is read back even after an error, so the caller can see how far the block got.
    for (int i = 0; i < 15; ++i) uc_reg_read(uc_, core_register(i), &state.r[i]);
    uc_reg_read(uc_, UC_ARM_REG_PC, &state.r[15]);
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    state.n = cpsr >> 31, state.z = cpsr >> 30 & 1, state.c = cpsr >> 29 & 1, state.v = cpsr >> 28 & 1;
    state.q = cpsr >> 27 & 1, state.ge = cpsr >> 16 & 15;
    uc_reg_read(uc_, UC_ARM_REG_FPSCR, &state.fpscr);
    state.tpidrurw = read_thread_register(uc_, 2);
    for (int i = 0; i < 16; ++i) {
        std::uint64_t d = 0;
        uc_reg_read(uc_, UC_ARM_REG_D0 + i, &d);
        state.s[2 * i] = static_cast<std::uint32_t>(d);
        state.s[2 * i + 1] = static_cast<std::uint32_t>(d >> 32);
    }
    uc_mem_read(uc_, SCRATCH_BASE, state.scratch.data(), state.scratch.size());
    // An empty string means success; otherwise it is Unicorn's error text.
    return status == UC_ERR_OK ? std::string() : uc_strerror(status);
}

NativeGuestMemory::NativeGuestMemory() {
    // 4 GiB plus a guard page for accesses that straddle the top.
    const std::size_t size = (std::size_t{1} << 32) + 0x1000;
    // Reserves addresses without committing memory, so a guest address is simply an offset from
    // the base. Pages that were never opened fault on access.
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot reserve the guest address range");
    base_ = static_cast<std::uint8_t*>(p);
    // The code area is readable and writable but not executable, because here guest code is only
    // data that loads can read.
    mprotect(base_ + CODE_BASE, CODE_SIZE, PROT_READ | PROT_WRITE);
    mprotect(base_ + SCRATCH_BASE, SCRATCH_SIZE, PROT_READ | PROT_WRITE);
}

NativeGuestMemory::~NativeGuestMemory() { munmap(base_, (std::size_t{1} << 32) + 0x1000); }

void NativeGuestMemory::map(std::uint32_t address, std::uint32_t size) {
    const std::uint32_t start = address & ~0xFFFu;
    // Rounds outwards to whole pages: address 0x1FFC with size 8 opens 0x1000 to 0x3000. The wider
    // type keeps a range that ends at 4 GiB from wrapping to 0.
    const std::size_t end = (static_cast<std::size_t>(address) + size + 0xFFF) & ~std::size_t{0xFFF};
    if (mprotect(base_ + start, end - start, PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("cannot map guest memory");
}

void NativeGuestMemory::write_code(std::uint32_t address, const std::vector<std::uint32_t>& words) {
    // The target must already be open for writing, either as part of the code area or through map.
    std::memcpy(base_ + address, words.data(), words.size() * 4);
}

void NativeGuestMemory::run(KelvoA32Function function, GuestSnapshot& state) {
    // Fields that the snapshot does not supply start at zero.
    KelvoA32State s{};
    std::memcpy(s.r, state.r, sizeof s.r);
    s.n = state.n, s.z = state.z, s.c = state.c, s.v = state.v, s.q = state.q, s.ge = state.ge;
    s.fpscr = state.fpscr;
    // The same enable bit that the Unicorn side sets.
    s.fpexc = 0x40000000;
    std::memcpy(s.s, state.s, sizeof s.s);
    s.tpidrurw = state.tpidrurw;
    s.tpidruro = state.tpidruro;
    s.memory = base_;
    // Scratch memory is copied in before the call and out after it, so nothing in it carries over
    // from an earlier run.
    std::memcpy(base_ + SCRATCH_BASE, state.scratch.data(), state.scratch.size());
    function(&s);
    // All of r is copied back, including the pc that the function leaves behind; tpidruro is not.
    std::memcpy(state.r, s.r, sizeof s.r);
    state.n = s.n, state.z = s.z, state.c = s.c, state.v = s.v, state.q = s.q, state.ge = s.ge;
    state.fpscr = s.fpscr;
    state.tpidrurw = s.tpidrurw;
    std::memcpy(state.s, s.s, sizeof s.s);
    std::memcpy(state.scratch.data(), base_ + SCRATCH_BASE, state.scratch.size());
}

}  // namespace kelvo::testing

namespace kelvo::testing {

GeneratedLibrary::GeneratedLibrary(const std::filesystem::path& directory, const std::vector<std::filesystem::path>& units,
                                   const std::vector<std::filesystem::path>& include_directories,
                                   const std::string& optimisation) {
    // The strict floating-point model keeps the compiler from assuming default rounding or
    // dropping exception flags, both of which the random blocks vary and compare.
    std::vector<std::string> common = {"-std=c++20", optimisation, "-fPIC", "-ffp-model=strict", "-w"};
    for (const auto& include : include_directories) common.push_back("-I" + include.string());
    std::vector<std::string> objects;
    constexpr std::size_t PARALLEL = 4;
    // Compiles in batches of four, each finished before the next starts: nine units run as 4, 4
    // and 1.
    for (std::size_t start = 0; start < units.size(); start += PARALLEL) {
        std::vector<std::future<vornak::testing::ProcessResult>> compiles;
        for (std::size_t i = start; i < std::min(units.size(), start + PARALLEL); ++i) {
            // The object is named after the unit's file name alone, so units from different
            // directories need different names.
            objects.push_back((directory / (units[i].filename().string() + ".o")).string());
            std::vector<std::string> arguments = common;
            arguments.insert(arguments.end(), {"-c", units[i].string(), "-o", objects.back()});
            // The arguments are captured by value because the loop variable is gone before the
            // thread has finished.
            compiles.push_back(std::async(std::launch::async, [arguments] {
                return vornak::testing::run_process(KELVO_CLANGXX, arguments);
            }));
        }
        for (auto& compile : compiles) {
            // If this loop throws, the remaining futures still wait for their compilers when
            // destroyed, so none outlives the constructor.
            const auto result = compile.get();
            if (result.exit_status != 0)
                throw std::runtime_error("compiling generated C++ failed: " + result.err.substr(0, 4000));
        }
    }
    const std::string library = (directory / "generated.so").string();
    std::vector<std::string> link = {"-shared", "-fuse-ld=lld", "-o", library};
    link.insert(link.end(), objects.begin(), objects.end());
    const auto linked = vornak::testing::run_process(KELVO_CLANGXX, link);
    if (linked.exit_status != 0) throw std::runtime_error("linking generated C++ failed: " + linked.err.substr(0, 4000));
    // Resolving all symbols now makes a missing function fail here rather than in the middle of a
    // run. Local scope keeps the names from serving other libraries.
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
}

GeneratedLibrary::~GeneratedLibrary() {
    // Pointers obtained from symbol must not be used after this.
    if (handle_) dlclose(handle_);
}

void* GeneratedLibrary::symbol(const std::string& name) const {
    void* found = dlsym(handle_, name.c_str());
    // A missing name throws, so the caller never gets null and only has to cast to the right
    // function type.
    if (found == nullptr) throw std::runtime_error("generated library lacks " + name);
    return found;
}

}  // namespace kelvo::testing
