// Inline operations of translated A32 code whose semantics take more than one
// C++ expression: add-with-carry, the shifter with its carry-out, saturation,
// the parallel add/subtract family, and VFPv2 arithmetic, comparison and
// conversion with the FPSCR's rounding mode, flush-to-zero and default-NaN
// modes and cumulative exception flags.
//
// Floating point runs on the host's IEEE 754 unit under the dynamic rounding
// mode; translation units that include this header must be compiled with
// strict floating point (-ffp-model=strict) so the compiler neither folds nor
// reorders operations across the rounding mode and flag accesses. What the
// host does differently from the ARM11 VFP is done here in software: NaN
// propagation and the default NaN, input and output flushing, and
// underflow detected before rounding. Short vectors (FPSCR LEN/STRIDE) are
// not modelled: translated code runs in scalar mode.
#pragma once

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace kelvo_a32 {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// ---------------------------------------------------------------- integer

struct Result {
    u32 value;
    u32 carry;
};

enum Shift : u32 { LSL = 0, LSR = 1, ASR = 2, ROR = 3, RRX = 4 };

// The shifter of data processing: `amount` is the decoded immediate amount
// (LSR/ASR #32 as 32) or the bottom byte of Rs.
inline Result shift_c(u32 x, u32 type, u32 amount, u32 carry_in) {
    switch (type) {
    case LSL:
        if (amount == 0) return {x, carry_in};
        if (amount < 32) return {x << amount, (x >> (32 - amount)) & 1u};
        return {0, amount == 32 ? (x & 1u) : 0u};
    case LSR:
        if (amount == 0) return {x, carry_in};
        if (amount < 32) return {x >> amount, (x >> (amount - 1)) & 1u};
        return {0, amount == 32 ? (x >> 31) : 0u};
    case ASR:
        if (amount == 0) return {x, carry_in};
        if (amount < 32) return {static_cast<u32>(static_cast<s32>(x) >> amount), (x >> (amount - 1)) & 1u};
        return {static_cast<u32>(static_cast<s32>(x) >> 31), x >> 31};
    case ROR: {
        if (amount == 0) return {x, carry_in};
        const u32 r = amount & 31u;
        const u32 value = r == 0 ? x : ((x >> r) | (x << (32 - r)));
        return {value, value >> 31};
    }
    default:  // RRX
        return {(carry_in << 31) | (x >> 1), x & 1u};
    }
}

inline u32 shift(u32 x, u32 type, u32 amount, u32 carry_in) { return shift_c(x, type, amount, carry_in).value; }

struct Sum {
    u32 value;
    u32 carry;
    u32 overflow;
};

inline Sum add_with_carry(u32 x, u32 y, u32 carry_in) {
    const u64 unsigned_sum = static_cast<u64>(x) + y + carry_in;
    const s64 signed_sum = static_cast<s64>(static_cast<s32>(x)) + static_cast<s32>(y) + carry_in;
    const u32 value = static_cast<u32>(unsigned_sum);
    return {value, static_cast<u32>(unsigned_sum >> 32), static_cast<s64>(static_cast<s32>(value)) != signed_sum};
}

// Signed saturation to `n` bits (1-32); sets `saturated`.
inline u32 signed_saturate(s64 x, u32 n, u32& saturated) {
    const s64 max = (s64{1} << (n - 1)) - 1;
    const s64 min = -(s64{1} << (n - 1));
    if (x > max) { saturated = 1; return static_cast<u32>(max); }
    if (x < min) { saturated = 1; return static_cast<u32>(min); }
    return static_cast<u32>(x);
}

// Unsigned saturation to `n` bits (0-31).
inline u32 unsigned_saturate(s64 x, u32 n, u32& saturated) {
    const s64 max = (s64{1} << n) - 1;
    if (x > max) { saturated = 1; return static_cast<u32>(max); }
    if (x < 0) { saturated = 1; return 0; }
    return static_cast<u32>(x);
}

// SSAT16/USAT16: both signed halfwords saturated to `n` bits.
inline u32 saturate16(u32 x, u32 n, bool is_signed, u32& q) {
    const s64 lo = static_cast<std::int16_t>(x & 0xFFFFu);
    const s64 hi = static_cast<std::int16_t>(x >> 16);
    const u32 a = is_signed ? signed_saturate(lo, n, q) : unsigned_saturate(lo, n, q);
    const u32 b = is_signed ? signed_saturate(hi, n, q) : unsigned_saturate(hi, n, q);
    return (a & 0xFFFFu) | (b << 16);
}

// Parallel add/subtract. `prefix`: the S, Q, SH, U, UQ, UH families;
// `op`: ADD16, ASX, SAX, SUB16, ADD8, SUB8. GE is written for S and U only.
enum ParallelPrefix : u32 { P_S, P_Q, P_SH, P_U, P_UQ, P_UH };
enum ParallelOp : u32 { ADD16, ASX, SAX, SUB16, ADD8, SUB8 };

inline u32 parallel(u32 prefix, u32 op, u32 a, u32 b, u32& ge) {
    const bool sign = prefix <= P_SH;
    const bool byte_lanes = op == ADD8 || op == SUB8;
    const int lanes = byte_lanes ? 4 : 2;
    const int width = byte_lanes ? 8 : 16;
    const u32 mask = byte_lanes ? 0xFFu : 0xFFFFu;
    auto lane = [&](u32 x, int i) -> s64 {
        const u32 v = (x >> (i * width)) & mask;
        if (!sign) return v;
        return byte_lanes ? static_cast<s64>(static_cast<std::int8_t>(v)) : static_cast<s64>(static_cast<std::int16_t>(v));
    };
    u32 result = 0;
    u32 new_ge = 0;
    for (int i = 0; i < lanes; ++i) {
        bool add;
        s64 x = lane(a, i), y;
        if (op == ASX) { add = i == 1; y = lane(b, 1 - i); }
        else if (op == SAX) { add = i == 0; y = lane(b, 1 - i); }
        else { add = op == ADD16 || op == ADD8; y = lane(b, i); }
        const s64 sum = add ? x + y : x - y;
        s64 out = sum;
        u32 dummy = 0;
        bool ge_lane = false;
        switch (prefix) {
        case P_S: ge_lane = sum >= 0; break;
        case P_U: ge_lane = add ? sum >= (s64{1} << width) : sum >= 0; break;
        case P_Q: out = signed_saturate(sum, width, dummy); break;
        case P_UQ: out = unsigned_saturate(sum, width, dummy); break;
        default: out = sum >> 1; break;  // SH, UH: halving
        }
        result |= (static_cast<u32>(out) & mask) << (i * width);
        if (ge_lane) new_ge |= byte_lanes ? (1u << i) : (3u << (2 * i));
    }
    if (prefix == P_S || prefix == P_U) ge = new_ge;
    return result;
}

inline u32 select_bytes(u32 a, u32 b, u32 ge) {
    u32 result = 0;
    for (int i = 0; i < 4; ++i) result |= (((ge >> i) & 1u) ? a : b) & (0xFFu << (8 * i));
    return result;
}

// Guest memory: `base` is the host address of guest address 0.
inline u32 load8(const u8* base, u32 a) { return base[a]; }
inline u32 load16(const u8* base, u32 a) { u16 v; std::memcpy(&v, base + a, 2); return v; }
inline u32 load32(const u8* base, u32 a) { u32 v; std::memcpy(&v, base + a, 4); return v; }
inline u64 load64(const u8* base, u32 a) { return load32(base, a) | (static_cast<u64>(load32(base, a + 4)) << 32); }
inline void store8(u8* base, u32 a, u32 v) { base[a] = static_cast<u8>(v); }
inline void store16(u8* base, u32 a, u32 v) { const u16 h = static_cast<u16>(v); std::memcpy(base + a, &h, 2); }
inline void store32(u8* base, u32 a, u32 v) { std::memcpy(base + a, &v, 4); }
inline void store64(u8* base, u32 a, u64 v) { store32(base, a, static_cast<u32>(v)); store32(base, a + 4, static_cast<u32>(v >> 32)); }

inline u32 count_leading_zeros(u32 x) { return x == 0 ? 32 : static_cast<u32>(__builtin_clz(x)); }

// ---------------------------------------------------------------- VFP

// FPSCR fields.
constexpr u32 FPSCR_IOC = 1u << 0, FPSCR_DZC = 1u << 1, FPSCR_OFC = 1u << 2, FPSCR_UFC = 1u << 3,
              FPSCR_IXC = 1u << 4, FPSCR_IDC = 1u << 7, FPSCR_FZ = 1u << 24, FPSCR_DN = 1u << 25;

template <class F> struct FpFormat;
template <> struct FpFormat<float> {
    using Bits = u32;
    static constexpr Bits SIGN = 0x80000000u, EXP = 0x7F800000u, FRAC = 0x007FFFFFu, QUIET = 0x00400000u;
    static constexpr Bits DEFAULT_NAN = 0x7FC00000u, MIN_NORMAL = 0x00800000u;
};
template <> struct FpFormat<double> {
    using Bits = u64;
    static constexpr Bits SIGN = 0x8000000000000000ull, EXP = 0x7FF0000000000000ull, FRAC = 0x000FFFFFFFFFFFFFull,
                          QUIET = 0x0008000000000000ull;
    static constexpr Bits DEFAULT_NAN = 0x7FF8000000000000ull, MIN_NORMAL = 0x0010000000000000ull;
};

template <class F> inline F from_bits(typename FpFormat<F>::Bits b) { F f; std::memcpy(&f, &b, sizeof f); return f; }
template <class F> inline typename FpFormat<F>::Bits to_bits(F f) { typename FpFormat<F>::Bits b; std::memcpy(&b, &f, sizeof b); return b; }

// A single half (0 the low, 1 the high word) of a double register held as a
// host double, and the double with that half replaced, as host values with
// their bits unchanged; on x86-64 these stay in the vector registers.
template <int HALF> inline float half_value(double d) {
#if defined(__x86_64__) || defined(_M_X64)
    const __m128 v = _mm_castpd_ps(_mm_set_sd(d));
    return _mm_cvtss_f32(HALF ? _mm_shuffle_ps(v, v, 1) : v);
#else
    return from_bits<float>(static_cast<u32>(to_bits<double>(d) >> (32 * HALF)));
#endif
}
template <int HALF> inline double with_half_value(double d, float f) {
#if defined(__x86_64__) || defined(_M_X64)
    const __m128 v = _mm_castpd_ps(_mm_set_sd(d)), x = _mm_set_ss(f);
    return _mm_cvtsd_f64(_mm_castps_pd(HALF ? _mm_unpacklo_ps(v, x) : _mm_move_ss(v, x)));
#else
    const u64 bits = to_bits<double>(d), half = static_cast<u64>(to_bits<float>(f)) << (32 * HALF);
    return from_bits<double>((bits & (HALF ? 0xFFFFFFFFull : 0xFFFFFFFF00000000ull)) | half);
#endif
}

template <class F> inline bool is_nan_bits(typename FpFormat<F>::Bits b) {
    using T = FpFormat<F>;
    return (b & T::EXP) == T::EXP && (b & T::FRAC) != 0;
}
template <class F> inline bool is_snan_bits(typename FpFormat<F>::Bits b) {
    return is_nan_bits<F>(b) && (b & FpFormat<F>::QUIET) == 0;
}
template <class F> inline bool is_denormal_bits(typename FpFormat<F>::Bits b) {
    using T = FpFormat<F>;
    return (b & T::EXP) == 0 && (b & T::FRAC) != 0;
}

// Flush-to-zero of an input operand (IDC).
template <class F> inline typename FpFormat<F>::Bits flush_input(typename FpFormat<F>::Bits b, u32& fpscr) {
    if ((fpscr & FPSCR_FZ) && is_denormal_bits<F>(b)) {
        fpscr |= FPSCR_IDC;
        return b & FpFormat<F>::SIGN;
    }
    return b;
}

// NaN operands: the first signalling NaN, else the first quiet NaN, quietened;
// the default NaN in default-NaN mode. Returns false when no operand is a NaN.
template <class F>
inline bool process_nans(const typename FpFormat<F>::Bits* ops, int count, u32& fpscr, typename FpFormat<F>::Bits& out) {
    int chosen = -1;
    for (int i = 0; i < count && chosen < 0; ++i)
        if (is_snan_bits<F>(ops[i])) chosen = i;
    if (chosen >= 0) fpscr |= FPSCR_IOC;
    for (int i = 0; i < count && chosen < 0; ++i)
        if (is_nan_bits<F>(ops[i])) chosen = i;
    if (chosen < 0) return false;
    out = (fpscr & FPSCR_DN) ? FpFormat<F>::DEFAULT_NAN : (ops[chosen] | FpFormat<F>::QUIET);
    return true;
}

// The host floating-point environment while translated code runs. The host
// rounding mode follows FPSCR RMode: it is set when translated code is
// entered (fp_enter) and whenever FPSCR is written (fp_write), not around
// each operation. The host's sticky exception flags hold the part of the
// cumulative FPSCR flags raised since then by operations whose host flags
// are exactly the ARM ones; they are folded into FPSCR when FPSCR is read
// (fp_fold) and when translated code is left (fp_leave, fp_suspend around
// callbacks into the runtime). Operations whose ARM flags differ from the
// host's (flush-to-zero of tiny results, underflow detected before rounding)
// run with the sticky flags saved (HostOpFlags) and write FPSCR themselves.
inline int host_rounding_mode(u32 fpscr) {
    static const int MODES[4] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    return MODES[(fpscr >> 22) & 3u];
}

inline u32 fpscr_flags_of_host(int raised) {
    u32 f = 0;
    if (raised & FE_INVALID) f |= FPSCR_IOC;
    if (raised & FE_DIVBYZERO) f |= FPSCR_DZC;
    if (raised & FE_OVERFLOW) f |= FPSCR_OFC;
    if (raised & FE_UNDERFLOW) f |= FPSCR_UFC;
    if (raised & FE_INEXACT) f |= FPSCR_IXC;
    return f;
}

// The sticky flags as one value to save and put back. The accessors are out
// of line, so the compiler orders them with the operations around them as it
// orders any call.
#if defined(__x86_64__) || defined(_M_X64)
// x86-64: SSE's MXCSR alone (translated code does no x87 arithmetic); far
// cheaper than the <cfenv> calls, which also touch the x87 unit.
using HostFlagState = u32;
[[gnu::noinline]] inline HostFlagState save_host_flags() { return _mm_getcsr(); }
[[gnu::noinline]] inline void restore_host_flags(HostFlagState state) { _mm_setcsr(state); }
inline void clear_host_flags() { restore_host_flags(save_host_flags() & ~0x3Fu); }
inline u32 host_flags() {
    const u32 csr = save_host_flags();  // IE, DE, ZE, OE, UE, PE in bits 0-5
    return (csr & 1u) | ((csr >> 1) & (FPSCR_DZC | FPSCR_OFC | FPSCR_UFC | FPSCR_IXC));
}
#else
using HostFlagState = std::fexcept_t;
inline HostFlagState save_host_flags() {
    HostFlagState state;
    std::fegetexceptflag(&state, FE_ALL_EXCEPT);
    return state;
}
inline void restore_host_flags(const HostFlagState& state) { std::fesetexceptflag(&state, FE_ALL_EXCEPT); }
inline void clear_host_flags() { std::feclearexcept(FE_ALL_EXCEPT); }
inline u32 host_flags() { return fpscr_flags_of_host(std::fetestexcept(FE_ALL_EXCEPT)); }
#endif

// Adds the host's sticky flags to FPSCR (before FPSCR is read).
inline void fp_fold(u32& fpscr) { fpscr |= host_flags(); }

// The host environment for translated code from FPSCR: its rounding mode,
// no sticky flags.
inline void fp_resume(u32 fpscr) {
    std::fesetround(host_rounding_mode(fpscr));
    std::feclearexcept(FE_ALL_EXCEPT);
}

// Folds the flags and gives the host round-to-nearest back, for a call into
// the runtime; fp_resume continues.
inline void fp_suspend(u32& fpscr) {
    fp_fold(fpscr);
    std::fesetround(FE_TONEAREST);
}

// VMSR FPSCR: the new value, its rounding mode, no host flags pending.
inline void fp_write(u32& fpscr, u32 value) {
    if (((fpscr ^ value) >> 22) & 3u) std::fesetround(host_rounding_mode(value));
    clear_host_flags();
    fpscr = value;
}

// Entering translated code from host code: `saved` keeps the caller's
// environment, which fp_leave restores after folding the flags.
inline void fp_enter(u32 fpscr, std::fenv_t& saved) {
    std::fegetenv(&saved);
    fp_resume(fpscr);
}
inline void fp_leave(u32& fpscr, const std::fenv_t& saved) {
    fp_fold(fpscr);
    std::fesetenv(&saved);
}

// The host flags of the operations inside its lifetime alone; the sticky
// flags from before are kept aside and put back afterwards.
class HostOpFlags {
public:
    HostOpFlags() : saved_(save_host_flags()) { clear_host_flags(); }
    u32 flags() const { return host_flags(); }
    ~HostOpFlags() { restore_host_flags(saved_); }
    HostOpFlags(const HostOpFlags&) = delete;
    HostOpFlags& operator=(const HostOpFlags&) = delete;

private:
    HostFlagState saved_;
};

enum FpOp : u32 { FP_ADD, FP_SUB, FP_MUL, FP_DIV, FP_SQRT };

// True when the exact result of `op` on finite a, b lies strictly below the
// smallest normal magnitude although the host rounded it to that magnitude:
// the ARM VFP detects underflow before rounding, the host after.
template <class F> inline bool tiny_before_rounding(u32 op, F a, F b, F r) {
    if (op == FP_MUL) {
        const F error = std::fma(a, b, -r);
        return error != 0 && std::signbit(error) != std::signbit(r);
    }
    if (op == FP_DIV) {
        const F remainder = std::fma(-r, b, a);
        return remainder != 0 && (std::signbit(remainder) != std::signbit(b)) != std::signbit(r);
    }
    return false;  // sums of representable values near the normal range are exact; roots are never tiny
}

// Whether a product or quotient of the normal, zero or infinite `a` and `b`
// may come out below twice the smallest normal magnitude.
template <class F> inline bool may_be_tiny(u32 op, typename FpFormat<F>::Bits a, typename FpFormat<F>::Bits b) {
    using T = FpFormat<F>;
    constexpr int SHIFT = std::countr_zero(T::EXP);
    constexpr int TOP = static_cast<int>(T::EXP >> SHIFT), BIAS = TOP / 2;
    const int ea = static_cast<int>((a & T::EXP) >> SHIFT), eb = static_cast<int>((b & T::EXP) >> SHIFT);
    if (ea == 0 || eb == 0 || ea == TOP || eb == TOP) return false;  // zeros and infinities give exact results
    return op == FP_MUL ? ea + eb < BIAS + 2 : ea - eb < 3 - BIAS;
}

// The host's square root, without the C library call that std::sqrt
// becomes under strict floating point (for errno).
template <class F> inline F host_sqrt(F x) {
#if defined(__has_builtin)
#if __has_builtin(__builtin_elementwise_sqrt)
    return __builtin_elementwise_sqrt(x);
#endif
#endif
    return std::sqrt(x);
}

template <class F> inline F host_arith(u32 op, F x, F y) {
    switch (op) {
    case FP_ADD: return x + y;
    case FP_SUB: return x - y;
    case FP_MUL: return x * y;
    case FP_DIV: return x / y;
    default: return host_sqrt(x);
    }
}

// Flush-to-zero mode: tiny results become zero with underflow but without
// inexact, which the host cannot express, so the operation's own flags are
// taken and FPSCR written here.
template <class F>
inline typename FpFormat<F>::Bits fp_arith_flushing(u32 op, typename FpFormat<F>::Bits a, typename FpFormat<F>::Bits b,
                                                    u32& fpscr) {
    using T = FpFormat<F>;
    using Bits = typename T::Bits;
    const F x = from_bits<F>(a), y = from_bits<F>(b);
    F r;
    u32 flags;
    bool before;
    {
        HostOpFlags host;
        r = host_arith<F>(op, x, y);
        flags = host.flags();
        before = (to_bits<F>(r) & ~T::SIGN) == T::MIN_NORMAL && (flags & FPSCR_IXC) && tiny_before_rounding<F>(op, x, y, r);
    }
    Bits rb = to_bits<F>(r);
    if (is_nan_bits<F>(rb)) return fpscr |= FPSCR_IOC, T::DEFAULT_NAN;
    // Tiny results: denormal, rounded to zero (host underflow), or rounded
    // up to the smallest normal from below.
    const bool tiny = is_denormal_bits<F>(rb) || (flags & FPSCR_UFC) || before;
    if (tiny) {
        // Flushed results raise underflow but not inexact.
        fpscr |= (flags & ~(FPSCR_IXC | FPSCR_UFC)) | FPSCR_UFC;
        return rb & T::SIGN;
    }
    fpscr |= flags;
    return rb;
}

// Any operands: flushing, NaN propagation or the default NaN, and tiny
// results as the VFP has them.
template <class F>
[[gnu::always_inline]] inline typename FpFormat<F>::Bits fp_arith_in(u32 op, typename FpFormat<F>::Bits a, typename FpFormat<F>::Bits b,
                                                                    u32& fpscr) {
    using T = FpFormat<F>;
    using Bits = typename T::Bits;
    a = flush_input<F>(a, fpscr);
    if (op != FP_SQRT) b = flush_input<F>(b, fpscr);
    if (is_nan_bits<F>(a) || (op != FP_SQRT && is_nan_bits<F>(b))) [[unlikely]] {
        Bits out;
        const Bits ops[2] = {a, b};
        process_nans<F>(ops, op == FP_SQRT ? 1 : 2, fpscr, out);
        return out;
    }
    const F x = from_bits<F>(a), y = from_bits<F>(b);
    if (fpscr & FPSCR_FZ) {
        // Tiny sums and differences are exact (the host raises nothing):
        // flushed here. Products and quotients that may be tiny take the
        // flushing path; all others raise on the host what they raise on
        // the VFP.
        if ((op == FP_MUL || op == FP_DIV) && may_be_tiny<F>(op, a, b)) [[unlikely]]
            return fp_arith_flushing<F>(op, a, b, fpscr);
        const Bits rb = to_bits<F>(host_arith<F>(op, x, y));
        if (is_nan_bits<F>(rb)) [[unlikely]]
            return T::DEFAULT_NAN;
        if (is_denormal_bits<F>(rb)) [[unlikely]] {
            fpscr |= FPSCR_UFC;
            return rb & T::SIGN;
        }
        return rb;
    }
    // Without flushing the host's flags are the ARM ones (the sticky flags
    // collect them) except for underflow detected before rounding.
    const F r = host_arith<F>(op, x, y);
    const Bits rb = to_bits<F>(r);
    if (is_nan_bits<F>(rb)) [[unlikely]]
        return T::DEFAULT_NAN;  // an invalid operation, which the host flagged
    if ((rb & ~T::SIGN) == T::MIN_NORMAL && (op == FP_MUL || op == FP_DIV)) [[unlikely]] {
        bool before;
        {
            HostOpFlags host;
            before = tiny_before_rounding<F>(op, x, y, r);
        }
        if (before) fpscr |= FPSCR_UFC | FPSCR_IXC;
    }
    return rb;
}

// The general case out of line: FPSCR goes in and comes back by value, so
// translated code that keeps FPSCR in a local never lets its address escape.
template <class F> struct FpOutcome {
    typename FpFormat<F>::Bits value;
    u32 fpscr;
};
template <class F>
inline FpOutcome<F> fp_arith_general(u32 op, typename FpFormat<F>::Bits a, typename FpFormat<F>::Bits b, u32 fpscr) {
    const typename FpFormat<F>::Bits value = fp_arith_in<F>(op, a, b, fpscr);
    return {value, fpscr};
}

// An operation in every case, with the VFP's result and flags.
template <class F>
[[gnu::always_inline]] inline typename FpFormat<F>::Bits fp_arith(u32 op, typename FpFormat<F>::Bits a, typename FpFormat<F>::Bits b,
                                                                 u32& fpscr) {
    const FpOutcome<F> outcome = fp_arith_general<F>(op, a, b, fpscr);
    fpscr = outcome.fpscr;
    return outcome.value;
}

template <class F> inline bool is_normal_bits(typename FpFormat<F>::Bits b) {
    using T = FpFormat<F>;
    return static_cast<typename T::Bits>((b & T::EXP) - T::MIN_NORMAL) < T::EXP - T::MIN_NORMAL;
}

template <class F> inline bool is_zero_bits(typename FpFormat<F>::Bits b) { return (b & ~FpFormat<F>::SIGN) == 0; }

// The first test, one for both operands of a sum, difference, product or
// quotient: their biased exponents lie in windows of half the exponent range
// (BIAS + 1 values from LOW_A for the first, LOW_B for the second). Twice
// the bits less twice LOW in the exponent field has its top bit clear
// exactly when the exponent is in the window, so both
// are tested by the top bit of the two differences or-ed. From the windows
// the operands are normal; a product is at least twice the smallest normal
// (factors from PRODUCT, 2 PRODUCT >= BIAS + 2), a quotient too (the
// dividend's window starts 3 above the divisor's); a sum or difference is
// zero or at least one unit in the last place of the smaller operand (terms
// in the divisor's window, whose start exceeds the mantissa bits), so
// normal: the host computes what the VFP does in every FPSCR mode. Sums
// share the divisor's window so that a value tested as a divisor and then
// added (x / g + g) is tested once.
template <class F, u32 OP> [[gnu::always_inline]] inline bool in_fast_windows(typename FpFormat<F>::Bits a, typename FpFormat<F>::Bits b) {
    using T = FpFormat<F>;
    using Bits = typename T::Bits;
    constexpr int SHIFT = std::countr_zero(T::EXP);
    constexpr int BIAS = static_cast<int>(T::EXP >> SHIFT) / 2;
    constexpr Bits PRODUCT = (BIAS + 3) / 2, DIVISOR = PRODUCT - 3;
    constexpr Bits LOW_A = OP == FP_MUL || OP == FP_DIV ? PRODUCT : DIVISOR, LOW_B = OP == FP_MUL ? PRODUCT : DIVISOR;
    static_assert(2 * PRODUCT >= BIAS + 2 && DIVISOR > SHIFT && PRODUCT + BIAS < 2 * BIAS + 1);
    const Bits da = static_cast<Bits>(a << 1) - (LOW_A << (SHIFT + 1)), db = static_cast<Bits>(b << 1) - (LOW_B << (SHIFT + 1));
    return ((da | db) >> (8 * sizeof(Bits) - 1)) == 0;
}

// The common case inline, in every FPSCR mode: normal operands whose result
// is neither NaN nor tiny raise on the host what they raise on the VFP, and
// need neither flushing nor NaN handling. So do zero operands whose other
// operand is zero or normal: products, quotients with a zero dividend and
// roots are exact zeros, sums are exact (the host rounding mode is FPSCR's,
// which gives the sign of a zero sum). Everything else takes fp_arith.
// Operands and result are host values on both paths, so a chain of
// operations on values kept as such stays in the host's floating-point
// registers. Operands in the windows above take one test.
template <class F, u32 OP>
[[gnu::always_inline]] inline F fp_arith_fast(F x, F y, u32& fpscr) {
    using T = FpFormat<F>;
    const typename T::Bits a = to_bits<F>(x), b = to_bits<F>(y);
    if constexpr (OP != FP_SQRT) {
        if (in_fast_windows<F, OP>(a, b)) [[likely]]
            return host_arith<F>(OP, x, y);
    }
    if constexpr (OP == FP_MUL || OP == FP_DIV) {
        // Biased exponents of normal operands lie in [1, TOP - 1]; the
        // result is at least twice the smallest normal when they are not
        // too small together (may_be_tiny for normal operands).
        constexpr int SHIFT = std::countr_zero(T::EXP);
        constexpr int TOP = static_cast<int>(T::EXP >> SHIFT), BIAS = TOP / 2;
        const int ea = static_cast<int>((a >> SHIFT) & static_cast<u32>(TOP)), eb = static_cast<int>((b >> SHIFT) & static_cast<u32>(TOP));
        const bool normal_a = static_cast<u32>(ea - 1) < static_cast<u32>(TOP - 1);
        const bool normal_b = static_cast<u32>(eb - 1) < static_cast<u32>(TOP - 1);
        if (normal_a && normal_b && (OP == FP_MUL ? ea + eb >= BIAS + 2 : ea - eb >= 3 - BIAS)) [[likely]]
            return host_arith<F>(OP, x, y);
        const bool zero_a = is_zero_bits<F>(a), zero_b = is_zero_bits<F>(b);
        if (OP == FP_MUL ? (zero_a && (zero_b || normal_b)) || (zero_b && normal_a) : zero_a && normal_b)
            return host_arith<F>(OP, x, y);
        return from_bits<F>(fp_arith<F>(OP, a, b, fpscr));
    }
    if (is_normal_bits<F>(a) && (OP == FP_SQRT || is_normal_bits<F>(b))) [[likely]] {
        if constexpr (OP == FP_SQRT) {
            if (!(a & T::SIGN)) return host_sqrt(x);
        } else {
            // Sums of normals are never NaN; a denormal one is exact (no
            // host flags) and is computed again below.
            const F r = host_arith<F>(OP, x, y);
            if (!is_denormal_bits<F>(to_bits<F>(r))) return r;
        }
    }
    if constexpr (OP == FP_SQRT) {
        if (is_zero_bits<F>(a)) return x;
    } else {
        const bool zero_a = is_zero_bits<F>(a), zero_b = is_zero_bits<F>(b);
        if ((zero_a && (zero_b || is_normal_bits<F>(b))) || (zero_b && is_normal_bits<F>(a))) return host_arith<F>(OP, x, y);
    }
    return from_bits<F>(fp_arith<F>(OP, a, b, fpscr));
}

template <class F, u32 OP>
inline typename FpFormat<F>::Bits fp_arith_bits(typename FpFormat<F>::Bits a, typename FpFormat<F>::Bits b, u32& fpscr) {
    return to_bits<F>(fp_arith_fast<F, OP>(from_bits<F>(a), from_bits<F>(b), fpscr));
}

// On register bits.
inline u32 fadd32(u32 a, u32 b, u32& fpscr) { return fp_arith_bits<float, FP_ADD>(a, b, fpscr); }
inline u32 fsub32(u32 a, u32 b, u32& fpscr) { return fp_arith_bits<float, FP_SUB>(a, b, fpscr); }
inline u32 fmul32(u32 a, u32 b, u32& fpscr) { return fp_arith_bits<float, FP_MUL>(a, b, fpscr); }
inline u32 fdiv32(u32 a, u32 b, u32& fpscr) { return fp_arith_bits<float, FP_DIV>(a, b, fpscr); }
inline u32 fsqrt32(u32 a, u32& fpscr) { return fp_arith_bits<float, FP_SQRT>(a, 0, fpscr); }
inline u64 fadd64(u64 a, u64 b, u32& fpscr) { return fp_arith_bits<double, FP_ADD>(a, b, fpscr); }
inline u64 fsub64(u64 a, u64 b, u32& fpscr) { return fp_arith_bits<double, FP_SUB>(a, b, fpscr); }
inline u64 fmul64(u64 a, u64 b, u32& fpscr) { return fp_arith_bits<double, FP_MUL>(a, b, fpscr); }
inline u64 fdiv64(u64 a, u64 b, u32& fpscr) { return fp_arith_bits<double, FP_DIV>(a, b, fpscr); }
inline u64 fsqrt64(u64 a, u32& fpscr) { return fp_arith_bits<double, FP_SQRT>(a, 0, fpscr); }

// On registers held as host values (their bits unchanged).
inline float fadd32(float a, float b, u32& fpscr) { return fp_arith_fast<float, FP_ADD>(a, b, fpscr); }
inline float fsub32(float a, float b, u32& fpscr) { return fp_arith_fast<float, FP_SUB>(a, b, fpscr); }
inline float fmul32(float a, float b, u32& fpscr) { return fp_arith_fast<float, FP_MUL>(a, b, fpscr); }
inline float fdiv32(float a, float b, u32& fpscr) { return fp_arith_fast<float, FP_DIV>(a, b, fpscr); }
inline float fsqrt32(float a, u32& fpscr) { return fp_arith_fast<float, FP_SQRT>(a, 0.0f, fpscr); }
inline float fneg32(float a) { return from_bits<float>(to_bits<float>(a) ^ FpFormat<float>::SIGN); }
inline float fabs32(float a) { return from_bits<float>(to_bits<float>(a) & ~FpFormat<float>::SIGN); }
inline double fadd64(double a, double b, u32& fpscr) { return fp_arith_fast<double, FP_ADD>(a, b, fpscr); }
inline double fsub64(double a, double b, u32& fpscr) { return fp_arith_fast<double, FP_SUB>(a, b, fpscr); }
inline double fmul64(double a, double b, u32& fpscr) { return fp_arith_fast<double, FP_MUL>(a, b, fpscr); }
inline double fdiv64(double a, double b, u32& fpscr) { return fp_arith_fast<double, FP_DIV>(a, b, fpscr); }
inline double fsqrt64(double a, u32& fpscr) { return fp_arith_fast<double, FP_SQRT>(a, 0.0, fpscr); }
inline double fneg64(double a) { return from_bits<double>(to_bits<double>(a) ^ FpFormat<double>::SIGN); }
inline double fabs64(double a) { return from_bits<double>(to_bits<double>(a) & ~FpFormat<double>::SIGN); }

inline u32 fneg32(u32 a) { return a ^ 0x80000000u; }
inline u64 fneg64(u64 a) { return a ^ 0x8000000000000000ull; }
inline u32 fabs32(u32 a) { return a & 0x7FFFFFFFu; }
inline u64 fabs64(u64 a) { return a & 0x7FFFFFFFFFFFFFFFull; }

// The group window of whole_aot_vfp_groups.h: biased exponents in
// [BIAS - WINDOW, BIAS + WINDOW), magnitudes in [2^-WINDOW, 2^WINDOW). Twice
// the bits less twice the window's start is below 2 WINDOW in the doubled
// exponent field exactly for those, so the differences of all values are
// or-ed and tested once.
template <class F> inline constexpr int GROUP_WINDOW = sizeof(F) == 8 ? 64 : 32;
template <class F> [[gnu::always_inline]] inline typename FpFormat<F>::Bits group_window_distance(F x) {
    using T = FpFormat<F>;
    using Bits = typename T::Bits;
    constexpr int SHIFT = std::countr_zero(T::EXP);
    constexpr Bits BIAS = (T::EXP >> SHIFT) / 2, START = BIAS - GROUP_WINDOW<F>;
    return static_cast<Bits>(to_bits<F>(x) << 1) - (START << (SHIFT + 1));
}
template <class F, class... Rest> [[gnu::always_inline]] inline bool in_group_window(F x, Rest... rest) {
    static_assert((std::is_same_v<F, Rest> && ...) && std::has_single_bit(static_cast<unsigned>(GROUP_WINDOW<F>)));
    constexpr int OUTSIDE = std::countr_zero(FpFormat<F>::EXP) + 2 + std::countr_zero(static_cast<unsigned>(GROUP_WINDOW<F>));
    return ((group_window_distance<F>(x) | ... | group_window_distance<F>(rest)) >> OUTSIDE) == 0;
}

// The operations of a group whose inputs are in the window: the host's alone.
namespace in_group {
inline float fadd32(float a, float b, u32&) { return a + b; }
inline float fsub32(float a, float b, u32&) { return a - b; }
inline float fmul32(float a, float b, u32&) { return a * b; }
inline float fdiv32(float a, float b, u32&) { return a / b; }
inline double fadd64(double a, double b, u32&) { return a + b; }
inline double fsub64(double a, double b, u32&) { return a - b; }
inline double fmul64(double a, double b, u32&) { return a * b; }
inline double fdiv64(double a, double b, u32&) { return a / b; }
using kelvo_a32::fabs32;
using kelvo_a32::fabs64;
using kelvo_a32::fneg32;
using kelvo_a32::fneg64;
}  // namespace in_group


// VCMP/VCMPE: FPSCR N, Z, C, V (returned as bits 3-0) as greater 0010,
// equal 0110, less 1000, unordered 0011. A signalling NaN (any NaN for
// VCMPE) raises invalid in `fpscr`, whose flag bits the caller sets.
// Operands with a nonzero exponent field (normal, infinite or NaN) are
// never flushed; the host compares them with quiet comparisons, which raise
// nothing on any NaN.
template <class F>
inline u32 fp_compare(typename FpFormat<F>::Bits a, typename FpFormat<F>::Bits b, bool quiet_nan_exception, u32& fpscr) {
    using T = FpFormat<F>;
    if (!((a & T::EXP) != 0 && (b & T::EXP) != 0)) [[unlikely]] {
        a = flush_input<F>(a, fpscr);
        b = flush_input<F>(b, fpscr);
    }
    const F x = from_bits<F>(a), y = from_bits<F>(b);
    if (__builtin_isunordered(x, y)) [[unlikely]] {
        if (quiet_nan_exception || is_snan_bits<F>(a) || is_snan_bits<F>(b)) fpscr |= FPSCR_IOC;
        return 0x3;
    }
    return x == y ? 0x6 : __builtin_isless(x, y) ? 0x8 : 0x2;
}
inline u32 fcmp32(u32 a, u32 b, bool e, u32& fpscr) { return fp_compare<float>(a, b, e, fpscr); }
inline u32 fcmp64(u64 a, u64 b, bool e, u32& fpscr) { return fp_compare<double>(a, b, e, fpscr); }

// FPSCR with the condition flags `nzcv` (bits 3-0) that translated code
// keeps apart.
inline u32 fp_with_flags(u32 fpscr, u32 nzcv) { return (fpscr & 0x0FFFFFFFu) | (nzcv << 28); }

// Single <-> double.
inline u64 fcvt32to64(u32 a, u32& fpscr) {
    a = flush_input<float>(a, fpscr);
    if (is_nan_bits<float>(a)) {
        if (is_snan_bits<float>(a)) fpscr |= FPSCR_IOC;
        if (fpscr & FPSCR_DN) return FpFormat<double>::DEFAULT_NAN;
        return (static_cast<u64>(a & 0x80000000u) << 32) | 0x7FF8000000000000ull |
               (static_cast<u64>(a & 0x003FFFFFu) << 29);
    }
    return to_bits<double>(static_cast<double>(from_bits<float>(a)));
}

inline u32 fcvt64to32(u64 a, u32& fpscr) {
    a = flush_input<double>(a, fpscr);
    if (is_nan_bits<double>(a)) {
        if (is_snan_bits<double>(a)) fpscr |= FPSCR_IOC;
        if (fpscr & FPSCR_DN) return FpFormat<float>::DEFAULT_NAN;
        return static_cast<u32>((a >> 32) & 0x80000000u) | 0x7FC00000u | static_cast<u32>((a >> 29) & 0x003FFFFFu);
    }
    const double x = from_bits<double>(a);
    if (fpscr & FPSCR_FZ) {
        // Magnitudes from 2^-125 up (and zeros) never round to a tiny single.
        const u64 exponent = (a >> 52) & 0x7FFu;
        if (exponent == 0 || exponent >= 1023 - 125) return to_bits<float>(static_cast<float>(x));
        float r;
        u32 flags;
        {
            HostOpFlags host;
            r = static_cast<float>(x);
            flags = host.flags();
        }
        const u32 rb = to_bits<float>(r);
        const bool tiny = is_denormal_bits<float>(rb) || (flags & FPSCR_UFC) ||
                          ((rb & 0x7FFFFFFFu) == 0x00800000u && std::fabs(x) < 0x1p-126);
        if (tiny) {
            fpscr |= FPSCR_UFC;
            return rb & 0x80000000u;
        }
        fpscr |= flags;
        return rb;
    }
    const u32 rb = to_bits<float>(static_cast<float>(x));
    // Rounded up to the smallest normal from below: underflow before rounding.
    if ((rb & 0x7FFFFFFFu) == 0x00800000u && std::fabs(x) < 0x1p-126) [[unlikely]]
        fpscr |= FPSCR_UFC | FPSCR_IXC;
    return rb;
}

// Floating point to a 32-bit integer: rounding towards zero, or by the
// FPSCR mode (VCVTR); NaN gives 0 and out-of-range values saturate, both
// with invalid operation.
template <class F> inline u32 fp_to_int(typename FpFormat<F>::Bits a, bool is_signed, bool towards_zero, u32& fpscr) {
    a = flush_input<F>(a, fpscr);
    if (is_nan_bits<F>(a)) {
        fpscr |= FPSCR_IOC;
        return 0;
    }
    const double x = static_cast<double>(from_bits<F>(a));
    double rounded;
    switch (towards_zero ? 3u : (fpscr >> 22) & 3u) {
    case 0: rounded = std::nearbyint(x); break;  // the host rounding mode is the FPSCR's, here to nearest
    case 1: rounded = std::ceil(x); break;
    case 2: rounded = std::floor(x); break;
    default: rounded = std::trunc(x); break;
    }
    const double lo = is_signed ? -2147483648.0 : 0.0;
    const double hi = is_signed ? 2147483647.0 : 4294967295.0;
    if (rounded < lo || rounded > hi) {
        fpscr |= FPSCR_IOC;
        return rounded < lo ? static_cast<u32>(static_cast<s64>(lo)) : static_cast<u32>(static_cast<s64>(hi));
    }
    if (rounded != x) fpscr |= FPSCR_IXC;
    return is_signed ? static_cast<u32>(static_cast<s32>(rounded)) : static_cast<u32>(rounded);
}
inline u32 fto_int32(u32 a, bool is_signed, bool towards_zero, u32& fpscr) { return fp_to_int<float>(a, is_signed, towards_zero, fpscr); }
inline u32 fto_int64(u64 a, bool is_signed, bool towards_zero, u32& fpscr) { return fp_to_int<double>(a, is_signed, towards_zero, fpscr); }

// A 32-bit integer to floating point under the FPSCR rounding mode (the
// sticky flags collect inexact).
inline u32 int_to_f32(u32 a, bool is_signed, u32&) {
    return to_bits<float>(is_signed ? static_cast<float>(static_cast<s32>(a)) : static_cast<float>(a));
}
inline u64 int_to_f64(u32 a, bool is_signed, u32&) {
    return to_bits<double>(is_signed ? static_cast<double>(static_cast<s32>(a)) : static_cast<double>(a));
}

}  // namespace kelvo_a32
