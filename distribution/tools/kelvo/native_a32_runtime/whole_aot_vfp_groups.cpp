// The group analysis bounds the magnitude of every value of a run: the
// inputs' from the group window, each result's from its operands'. A value
// is zero, infinite or has a magnitude in [2^lo, 2^(hi + 1)]; an operation
// joins the group while every finite result stays within the normal range,
// at least twice the smallest normal (so no rounding up to it either) and
// finite, and no operation can make a NaN. Zeros come from sums
// (cancellation), infinities from quotients by them; zero and infinite
// operands give exact zero or infinite results, or the other term as the
// sum, so nonzero finite values keep their bounds, and the host raises on
// such operands what the VFP does (division by zero alone).
#include "whole_aot_vfp_groups.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "kelvo_native_a32_vfp_ops.h"

namespace kelvo {
namespace {

struct Bounds {
    int lo = 0, hi = 0;
    bool zero = false, infinite = false;
};

struct Precision {
    int window;    // inputs have |x| in [2^-window, 2^window): the test of translated code
    int mantissa;  // fraction bits: a nonzero sum is at least 2^(lo - mantissa)
    int lowest;    // smallest lo allowed: twice the smallest normal
    int highest;   // largest hi allowed: finite after rounding
};
constexpr Precision DOUBLE{kelvo_a32::GROUP_WINDOW<double>, 52, -1021, 1022}, SINGLE{kelvo_a32::GROUP_WINDOW<float>, 23, -125, 126};

bool arithmetic(const std::string& op) {
    return op == "vadd" || op == "vsub" || op == "vmul" || op == "vnmul" || op == "vdiv" || op == "vmla" || op == "vmls" ||
           op == "vnmla" || op == "vnmls";
}

// The results' bounds, none where the result may be a NaN.
std::optional<Bounds> product(const Bounds& a, const Bounds& b) {
    if ((a.zero && b.infinite) || (a.infinite && b.zero)) return std::nullopt;
    return Bounds{a.lo + b.lo, a.hi + b.hi + 1, a.zero || b.zero, a.infinite || b.infinite};
}
std::optional<Bounds> quotient(const Bounds& a, const Bounds& b) {
    if ((a.zero && b.zero) || (a.infinite && b.infinite)) return std::nullopt;
    return Bounds{a.lo - b.hi - 1, a.hi - b.lo, a.zero || b.infinite, a.infinite || b.zero};
}
std::optional<Bounds> sum(const Bounds& a, const Bounds& b, int mantissa) {
    if (a.infinite && b.infinite) return std::nullopt;
    return Bounds{std::min(a.lo, b.lo) - mantissa, std::max(a.hi, b.hi) + 1, true, a.infinite || b.infinite};
}

}  // namespace

VfpGroup vfp_group_at(std::span<const DecodedInstruction> run) {
    VfpGroup group;
    if (run.empty()) return group;
    const bool dp = run.front().operands.double_precision;
    const Precision p = dp ? DOUBLE : SINGLE;
    std::map<int, Bounds> values;
    auto read = [&](int n) {
        if (const auto found = values.find(n); found != values.end()) return found->second;
        if (std::find(group.inputs.begin(), group.inputs.end(), n) == group.inputs.end()) group.inputs.push_back(n);
        return Bounds{-p.window, p.window - 1, false, false};
    };
    std::size_t length = 0;
    int operations = 0;
    std::vector<int> inputs_at_end;
    for (const DecodedInstruction& d : run) {
        const ArmOperands& o = d.operands;
        const std::string& op = d.opcode;
        const bool unary = op == "vmov" || op == "vneg" || op == "vabs";
        if (d.kind != "vfp_data" || d.condition || (!unary && !arithmetic(op)) || o.double_precision != dp ||
            o.vm_double != dp || o.vd == NO_REGISTER || o.vm == NO_REGISTER || (!unary && o.vn == NO_REGISTER))
            break;
        std::optional<Bounds> result;
        if (unary) {
            result = read(o.vm);
        } else if (op == "vadd" && o.vn == o.vm) {
            const Bounds x = read(o.vm);  // x + x: twice x, exactly
            result = Bounds{x.lo + 1, x.hi + 1, x.zero, x.infinite};
        } else {
            const Bounds n = read(o.vn), m = read(o.vm);
            if (op == "vdiv") {
                result = quotient(n, m);
            } else if (op == "vadd" || op == "vsub") {
                result = sum(n, m, p.mantissa);
            } else {
                result = product(n, m);
                if (result && (op.starts_with("vmla") || op.starts_with("vmls") || op.starts_with("vnml")))
                    result = sum(read(o.vd), *result, p.mantissa);
            }
        }
        if (!result || result->lo < p.lowest || result->hi > p.highest) break;
        values[o.vd] = *result;
        ++length;
        if (!unary) ++operations;
        if (operations >= 2) group.length = length, inputs_at_end = group.inputs;
    }
    if (group.length == 0) return VfpGroup{};
    group.inputs = inputs_at_end;
    group.double_precision = dp;
    return group;
}

}  // namespace kelvo
