// The VFP operations of translated code on operands the inline paths take
// without the general routines: zeros with a zero, normal, denormal or
// infinite other operand, and comparisons, in every rounding mode with
// flush-to-zero and default-NaN on and off. Results, condition flags and
// cumulative flags are the VFP's.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <string>

#include "kelvo_native_a32_vfp_ops.h"

namespace {

using kelvo_a32::u32;
using kelvo_a32::u64;

// The rounding mode is a two-bit field at bit 22 of the FPSCR: 0 is to nearest, 1 towards plus
// infinity, 2 towards minus infinity and 3 towards zero.
constexpr u32 ROUND_TO_MINUS = 2u << 22;

// Operands and results are bit patterns, with singles in the low 32 bits. There is one pair of
// results for all control settings: flush-to-zero changes only the flags of these cases, and an
// invalid operation gives the default NaN whether default-NaN is on or off.
struct ZeroCase {
    const char* name;
    kelvo_a32::FpOp op;
    bool is_double;
    u64 a, b;
    u64 result;             // in every rounding mode but towards minus infinity
    u64 result_round_down;  // towards minus infinity
    u32 flags;              // cumulative flags raised without flush-to-zero
    u32 flags_flushing;     // and with it
};

// ONE_HALF is the pattern of 1.5, as the case names say, and not of 0.5.
constexpr u32 P0 = 0x00000000u, N0 = 0x80000000u, ONE_HALF = 0x3FC00000u, MINUS_THREE = 0xC0400000u;
// DENORMAL is the smallest positive single. NAN32 has the top fraction bit set, which makes it
// quiet, and is also the default NaN; SNAN32 has that bit clear and a non-zero fraction, which
// makes it signalling.
constexpr u32 DENORMAL = 0x00000001u, INF = 0x7F800000u, NAN32 = 0x7FC00000u, SNAN32 = 0x7F800001u;
constexpr u64 P0D = 0, N0D = 0x8000000000000000ull, TWO = 0x4000000000000000ull, MINUS_TWO = 0xC000000000000000ull;
// The largest denormal double: a zero exponent with all fraction bits set.
constexpr u64 DENORMAL_D = 0x000FFFFFFFFFFFFFull;
constexpr u32 IOC = kelvo_a32::FPSCR_IOC, IDC = kelvo_a32::FPSCR_IDC;

// The sign of an exact zero sum is what splits the two result columns: +0 + -0 is -0 when rounding
// towards minus infinity and +0 in the other modes, while -0 + -0 is -0 in all of them. A zero
// times a denormal is exact and raises nothing, but with flush-to-zero the denormal input is
// flushed first and raises IDC. The square root has one operand, so its b is just a filler.
const ZeroCase CASES[] = {
    {"+0 * 1.5", kelvo_a32::FP_MUL, false, P0, ONE_HALF, P0, P0, 0, 0},
    {"-3 * +0", kelvo_a32::FP_MUL, false, MINUS_THREE, P0, N0, N0, 0, 0},
    {"-0 * -0", kelvo_a32::FP_MUL, false, N0, N0, P0, P0, 0, 0},
    {"+0 * denormal", kelvo_a32::FP_MUL, false, P0, DENORMAL, P0, P0, 0, IDC},
    {"+0 * infinity", kelvo_a32::FP_MUL, false, P0, INF, NAN32, NAN32, IOC, IOC},
    {"+0 / -3", kelvo_a32::FP_DIV, false, P0, MINUS_THREE, N0, N0, 0, 0},
    {"+0 / +0", kelvo_a32::FP_DIV, false, P0, P0, NAN32, NAN32, IOC, IOC},
    {"+0 + 1.5", kelvo_a32::FP_ADD, false, P0, ONE_HALF, ONE_HALF, ONE_HALF, 0, 0},
    {"-3 + -0", kelvo_a32::FP_ADD, false, MINUS_THREE, N0, MINUS_THREE, MINUS_THREE, 0, 0},
    {"+0 + -0", kelvo_a32::FP_ADD, false, P0, N0, P0, N0, 0, 0},
    {"-0 + -0", kelvo_a32::FP_ADD, false, N0, N0, N0, N0, 0, 0},
    {"+0 - +0", kelvo_a32::FP_SUB, false, P0, P0, P0, N0, 0, 0},
    {"+0 - 1.5", kelvo_a32::FP_SUB, false, P0, ONE_HALF, 0xBFC00000u, 0xBFC00000u, 0, 0},
    {"sqrt -0", kelvo_a32::FP_SQRT, false, N0, 0, N0, N0, 0, 0},
    {"+0 * -2 (double)", kelvo_a32::FP_MUL, true, P0D, MINUS_TWO, N0D, N0D, 0, 0},
    {"-0 / 2 (double)", kelvo_a32::FP_DIV, true, N0D, TWO, N0D, N0D, 0, 0},
    {"-0 - -0 (double)", kelvo_a32::FP_SUB, true, N0D, N0D, P0D, N0D, 0, 0},
    {"2 + -0 (double)", kelvo_a32::FP_ADD, true, TWO, N0D, TWO, TWO, 0, 0},
    {"denormal * -0 (double)", kelvo_a32::FP_MUL, true, DENORMAL_D, N0D, N0D, N0D, 0, IDC},
};

// Turns the operation, known only at run time here, into the template argument that fp_arith_fast
// needs. Bit patterns go in and come out, so the tests can tell -0 from +0 and compare NaNs.
template <class F> u64 run(kelvo_a32::FpOp op, u64 a, u64 b, u32& fpscr) {
    using Bits = typename kelvo_a32::FpFormat<F>::Bits;
    // For singles the cast keeps the low 32 bits, where the table holds the operand.
    const F x = kelvo_a32::from_bits<F>(static_cast<Bits>(a)), y = kelvo_a32::from_bits<F>(static_cast<Bits>(b));
    switch (op) {
    case kelvo_a32::FP_ADD: return kelvo_a32::to_bits<F>(kelvo_a32::fp_arith_fast<F, kelvo_a32::FP_ADD>(x, y, fpscr));
    case kelvo_a32::FP_SUB: return kelvo_a32::to_bits<F>(kelvo_a32::fp_arith_fast<F, kelvo_a32::FP_SUB>(x, y, fpscr));
    case kelvo_a32::FP_MUL: return kelvo_a32::to_bits<F>(kelvo_a32::fp_arith_fast<F, kelvo_a32::FP_MUL>(x, y, fpscr));
    case kelvo_a32::FP_DIV: return kelvo_a32::to_bits<F>(kelvo_a32::fp_arith_fast<F, kelvo_a32::FP_DIV>(x, y, fpscr));
    // The cases use no operation beyond the four above and the square root, so the default stands
    // for the latter.
    default: return kelvo_a32::to_bits<F>(kelvo_a32::fp_arith_fast<F, kelvo_a32::FP_SQRT>(x, y, fpscr));
    }
}

TEST(VfpOps, ZeroOperandsInEveryMode) {
    for (const ZeroCase& c : CASES) {
        for (u32 mode = 0; mode < 4; ++mode) {
            for (const u32 controls : {0u, kelvo_a32::FPSCR_FZ, kelvo_a32::FPSCR_DN, kelvo_a32::FPSCR_FZ | kelvo_a32::FPSCR_DN}) {
                // The cumulative flags start clear, so any flag found afterwards was raised by
                // this one operation.
                const u32 start = (mode << 22) | controls;
                u32 fpscr = start;
                std::fenv_t caller;
                // The operation has to run between fp_enter and fp_leave, which share the same
                // caller variable. The FPSCR is compared only after fp_leave has received it.
                kelvo_a32::fp_enter(fpscr, caller);
                const u64 result = c.is_double ? run<double>(c.op, c.a, c.b, fpscr) : run<float>(c.op, c.a, c.b, fpscr);
                kelvo_a32::fp_leave(fpscr, caller);
                const bool flushing = (controls & kelvo_a32::FPSCR_FZ) != 0;
                // The shift binds tighter than the comparison, so this is true for mode 2 alone.
                const u64 expected = mode << 22 == ROUND_TO_MINUS ? c.result_round_down : c.result;
                // Flush-to-zero is bit 24 and default-NaN bit 25, so the trace shows 0 for
                // neither, 1 for flush-to-zero, 2 for default-NaN and 3 for both.
                SCOPED_TRACE(std::string(c.name) + ", rounding mode " + std::to_string(mode) + ", controls " + std::to_string(controls >> 24));
                EXPECT_EQ(result, expected);
                // The whole register is compared: the mode and control bits must survive, and a
                // flag that the case doesn't list, such as inexact, fails the test as much as a
                // missing one.
                EXPECT_EQ(fpscr, start | (flushing ? c.flags_flushing : c.flags));
            }
        }
    }
}

// Operands at the edges of the one-test windows and just outside them: the
// smallest products and quotients taken there stay normal, the widest
// differences stay exact, the largest products overflow as on the VFP, and
// a product of operands below the windows is flushed or rounded as the VFP
// does. Round to nearest, with and without flush-to-zero and default NaN.
TEST(VfpOps, OperandsAtTheEdgesOfTheFastWindows) {
    constexpr u32 OFC = kelvo_a32::FPSCR_OFC, UFC = kelvo_a32::FPSCR_UFC, IXC = kelvo_a32::FPSCR_IXC;
    // 2^-511 squared is 2^-1022, the smallest normal double, so it is exact and raises nothing.
    // 2^-600 squared lies far below the denormals: it rounds to zero with underflow and inexact,
    // but when flushed it raises underflow alone. 2^-510 / (2^511 - ulp) is 2^-1021 times slightly
    // more than 1 + 2^-53, just over half a unit in the last place, so it rounds up to a pattern
    // ending in 1. The difference at 2^-513 leaves one ulp, 2^-565, which is still normal.
    const struct {
        const char* name;
        kelvo_a32::FpOp op;
        bool is_double;
        u64 a, b;
        u64 result, result_flushing;
        u32 flags, flags_flushing;
    } cases[] = {
        {"2^-510 * 2^-510", kelvo_a32::FP_MUL, true, 0x2010000000000000ull, 0x2010000000000000ull, 0x0030000000000000ull,
         0x0030000000000000ull, 0, 0},
        {"2^-511 * 2^-511", kelvo_a32::FP_MUL, true, 0x2000000000000000ull, 0x2000000000000000ull, 0x0010000000000000ull,
         0x0010000000000000ull, 0, 0},
        {"2^-600 * 2^-600", kelvo_a32::FP_MUL, true, 0x1A70000000000000ull, 0x1A70000000000000ull, P0D, P0D, UFC | IXC, UFC},
        {"(2^514 - ulp) squared", kelvo_a32::FP_MUL, true, 0x600FFFFFFFFFFFFFull, 0x600FFFFFFFFFFFFFull, 0x7FF0000000000000ull,
         0x7FF0000000000000ull, OFC | IXC, OFC | IXC},
        {"2^-510 / 2^510", kelvo_a32::FP_DIV, true, 0x2010000000000000ull, 0x5FD0000000000000ull, 0x0030000000000000ull,
         0x0030000000000000ull, 0, 0},
        {"2^-510 / (2^511 - ulp)", kelvo_a32::FP_DIV, true, 0x2010000000000000ull, 0x5FDFFFFFFFFFFFFFull, 0x0020000000000001ull,
         0x0020000000000001ull, IXC, IXC},
        {"(2^-513 + ulp) - 2^-513", kelvo_a32::FP_SUB, true, 0x1FE0000000000001ull, 0x1FE0000000000000ull, 0x1CA0000000000000ull,
         0x1CA0000000000000ull, 0, 0},
        {"2^-62 * 2^-62", kelvo_a32::FP_MUL, false, 0x20800000u, 0x20800000u, 0x01800000u, 0x01800000u, 0, 0},
        {"2^-63 * 2^-63", kelvo_a32::FP_MUL, false, 0x20000000u, 0x20000000u, 0x00800000u, 0x00800000u, 0, 0},
        {"2^-62 / 2^62", kelvo_a32::FP_DIV, false, 0x20800000u, 0x5E800000u, 0x01800000u, 0x01800000u, 0, 0},
        {"(2^-65 + ulp) - 2^-65", kelvo_a32::FP_SUB, false, 0x1F000001u, 0x1F000000u, 0x13800000u, 0x13800000u, 0, 0},
        {"(2^66 - ulp) * (2^66 - ulp)", kelvo_a32::FP_MUL, false, 0x607FFFFFu, 0x607FFFFFu, INF, INF, OFC | IXC, OFC | IXC},
    };
    for (const auto& c : cases) {
        // The mode bits stay 0 in both settings, which is rounding to nearest.
        for (const u32 controls : {0u, kelvo_a32::FPSCR_FZ | kelvo_a32::FPSCR_DN}) {
            u32 fpscr = controls;
            std::fenv_t caller;
            kelvo_a32::fp_enter(fpscr, caller);
            const u64 result = c.is_double ? run<double>(c.op, c.a, c.b, fpscr) : run<float>(c.op, c.a, c.b, fpscr);
            kelvo_a32::fp_leave(fpscr, caller);
            // The only non-zero setting includes flush-to-zero, so testing for non-zero is enough
            // here.
            const bool flushing = controls != 0;
            SCOPED_TRACE(std::string(c.name) + (flushing ? ", flushing" : ""));
            EXPECT_EQ(result, flushing ? c.result_flushing : c.result);
            EXPECT_EQ(fpscr, controls | (flushing ? c.flags_flushing : c.flags));
        }
    }
}

// The group window: magnitudes from 2^-64 (2^-32 for singles) up to but
// not including 2^64 (2^32), either sign; zeros, denormals, infinities and
// NaNs are outside. A group is inside only when all its inputs are.
TEST(VfpOps, GroupWindowEdges) {
    using kelvo_a32::from_bits;
    using kelvo_a32::in_group_window;
    // The patterns come in neighbours around each edge. 0x3BF0000000000000 is 2^-64 and inside,
    // while the pattern one below it is outside; 0x43EFFFFFFFFFFFFF is the last double below 2^64
    // and inside, while the next one, 2^64 itself, is outside. The negative patterns show that the
    // sign plays no part.
    const struct {
        u64 bits;
        bool inside;
    } doubles[] = {{0x3BF0000000000000ull, true},  {0xBBF0000000000000ull, true},  {0x3BEFFFFFFFFFFFFFull, false},
                   {0x43EFFFFFFFFFFFFFull, true},  {0xC3EFFFFFFFFFFFFFull, true},  {0x43F0000000000000ull, false},
                   {0xC3F0000000000000ull, false}, {0x3FF0000000000000ull, true},  {P0D, false},
                   {N0D, false},                   {DENORMAL_D, false},            {0x7FF0000000000000ull, false},
                   {0x7FF8000000000000ull, false}, {0xFFF0000000000001ull, false}};
    for (const auto& c : doubles) {
        SCOPED_TRACE(std::to_string(c.bits));
        EXPECT_EQ(in_group_window(from_bits<double>(c.bits)), c.inside);
        // The other two members are inside, one of them exactly on the lower edge and negative, so
        // the answer for the group must be that of the member under test.
        EXPECT_EQ(in_group_window(1.0, from_bits<double>(c.bits), -0x1p-64), c.inside);
    }
    // The same edges for singles: 0x2F800000 is 2^-32, and 0x4F7FFFFF is the last single below
    // 2^32.
    const struct {
        u32 bits;
        bool inside;
    } singles[] = {{0x2F800000u, true}, {0xAF800000u, true}, {0x2F7FFFFFu, false}, {0x4F7FFFFFu, true}, {0xCF7FFFFFu, true},
                   {0x4F800000u, false}, {0xCF800000u, false}, {P0, false},        {N0, false},        {DENORMAL, false},
                   {INF, false},         {NAN32, false},       {SNAN32, false},    {ONE_HALF, true}};
    for (const auto& c : singles) {
        SCOPED_TRACE(std::to_string(c.bits));
        EXPECT_EQ(in_group_window(from_bits<float>(c.bits)), c.inside);
        // 2^31 is inside the window, so again the first member decides.
        EXPECT_EQ(in_group_window(from_bits<float>(c.bits), 0x1p31f), c.inside);
    }
}

// The single halves of a double register held as a host double keep their
// bits, signalling NaNs and denormals included.
TEST(VfpOps, SingleHalvesOfHostDoublesKeepTheirBits) {
    // The first value has a signalling NaN in its high half and a quiet NaN with all bits set in
    // its low half. The second has a denormal above a negative zero. Converting such a half
    // through arithmetic could quieten the NaN or flush the denormal.
    const struct {
        u64 d;
        u32 low, high;
    } halves[] = {{0x7F800001FFFFFFFFull, 0xFFFFFFFFu, SNAN32}, {0x0000000180000000ull, N0, DENORMAL}, {0x3FF0000000000000ull, 0, 0x3FF00000u}};
    for (const auto& h : halves) {
        const double d = kelvo_a32::from_bits<double>(h.d);
        // Half 0 is the low word and half 1 the high word. The patterns are compared as integers,
        // because a NaN is unequal to itself and -0 equals +0 as floats.
        EXPECT_EQ(kelvo_a32::to_bits<float>(kelvo_a32::half_value<0>(d)), h.low);
        EXPECT_EQ(kelvo_a32::to_bits<float>(kelvo_a32::half_value<1>(d)), h.high);
        // Exchanges the halves in two steps. Each write must leave the other half alone, or the
        // value written by the inner call would be lost in the outer one. The second case turns
        // 0x0000000180000000 into 0x8000000000000001.
        const double swapped = kelvo_a32::with_half_value<1>(kelvo_a32::with_half_value<0>(d, kelvo_a32::from_bits<float>(h.high)),
                                                             kelvo_a32::from_bits<float>(h.low));
        // The low half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined.
        EXPECT_EQ(kelvo_a32::to_bits<double>(swapped), (static_cast<u64>(h.low) << 32) | h.high);
    }
}

// Unlike the arithmetic cases, a comparison can change its outcome under flush-to-zero, so the
// condition flags have a second column as well as the cumulative ones. There is none for the
// rounding mode, which must not matter.
struct CompareCase {
    const char* name;
    bool is_double;
    u64 a, b;
    bool quiet_nan_exception;  // VCMPE
    u32 nzcv, flags;           // without flush-to-zero
    u32 nzcv_flushing, flags_flushing;
};

// Four bits in the order N, Z, C, V, from 8 down to 1. Equal is Z and C (4 + 2), less is N,
// greater is C, and unordered is C and V (2 + 1).
constexpr u32 GREATER = 0x2, EQUAL = 0x6, LESS = 0x8, UNORDERED = 0x3;

// A quiet NaN raises IOC only for VCMPE, a signalling NaN for either form. With flush-to-zero,
// -denormal and denormal both become zero, so LESS turns into EQUAL and IDC is raised. A denormal
// against 1.5 stays LESS when flushed but still raises IDC.
const CompareCase COMPARES[] = {
    {"1.5 : -3", false, ONE_HALF, MINUS_THREE, false, GREATER, 0, GREATER, 0},
    {"-3 : 1.5", false, MINUS_THREE, ONE_HALF, false, LESS, 0, LESS, 0},
    {"+0 : -0", false, P0, N0, false, EQUAL, 0, EQUAL, 0},
    {"infinity : infinity", false, INF, INF, true, EQUAL, 0, EQUAL, 0},
    {"quiet NaN : 1.5", false, NAN32, ONE_HALF, false, UNORDERED, 0, UNORDERED, 0},
    {"quiet NaN : 1.5 (VCMPE)", false, NAN32, ONE_HALF, true, UNORDERED, IOC, UNORDERED, IOC},
    {"1.5 : signalling NaN", false, ONE_HALF, SNAN32, false, UNORDERED, IOC, UNORDERED, IOC},
    {"denormal : +0", false, DENORMAL, P0, false, GREATER, 0, EQUAL, IDC},
    {"-denormal : denormal", false, 0x80000001u, DENORMAL, false, LESS, 0, EQUAL, IDC},
    {"denormal : 1.5", false, DENORMAL, ONE_HALF, false, LESS, 0, LESS, IDC},
    {"2 : -2 (double)", true, TWO, MINUS_TWO, false, GREATER, 0, GREATER, 0},
    {"-0 : denormal (double)", true, N0D, DENORMAL_D, false, LESS, 0, EQUAL, IDC},
    {"quiet NaN : 2 (double)", true, 0x7FF8000000000000ull, TWO, false, UNORDERED, 0, UNORDERED, 0},
};

TEST(VfpOps, ComparisonsInEveryMode) {
    for (const CompareCase& c : COMPARES) {
        for (u32 mode = 0; mode < 4; ++mode) {
            for (const u32 controls : {0u, kelvo_a32::FPSCR_FZ, kelvo_a32::FPSCR_FZ | kelvo_a32::FPSCR_DN}) {
                const u32 start = (mode << 22) | controls;
                u32 fpscr = start;
                std::fenv_t caller;
                kelvo_a32::fp_enter(fpscr, caller);
                // The comparisons take bit patterns and not host floating-point values, so a
                // signalling NaN reaches them unchanged.
                const u32 nzcv = c.is_double ? kelvo_a32::fcmp64(c.a, c.b, c.quiet_nan_exception, fpscr)
                                             : kelvo_a32::fcmp32(static_cast<u32>(c.a), static_cast<u32>(c.b), c.quiet_nan_exception, fpscr);
                kelvo_a32::fp_leave(fpscr, caller);
                const bool flushing = (controls & kelvo_a32::FPSCR_FZ) != 0;
                SCOPED_TRACE(std::string(c.name) + ", rounding mode " + std::to_string(mode) + ", controls " + std::to_string(controls >> 24));
                EXPECT_EQ(nzcv, flushing ? c.nzcv_flushing : c.nzcv);
                // The condition flags are expected in the return value alone: the N, Z, C and V
                // bits of the FPSCR must still be clear, as they were in start.
                EXPECT_EQ(fpscr, start | (flushing ? c.flags_flushing : c.flags));
            }
        }
    }
}

}  // namespace
