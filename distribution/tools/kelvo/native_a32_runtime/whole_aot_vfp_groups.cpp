// The group analysis bounds the magnitude of every value of a run: the
// inputs' from the group window, each result's from its operands'. A value
// is zero or has a magnitude in [2^lo, 2^(hi + 1)]; an operation joins the
// group while every result stays within the normal range, at least twice
// the smallest normal (so no rounding up to it either) and finite, and no
// divisor may be zero. Zeros come from sums alone (cancellation); a zero
// operand gives a zero product or quotient, or the other term as the sum,
// so nonzero values keep their bounds and no infinity or NaN arises.
#include "whole_aot_vfp_groups.h"

#include <algorithm>
#include <map>
#include <string>

namespace kelvo {
namespace {

struct Bounds {
    int lo = 0, hi = 0;
    bool zero = false;
};

struct Precision {
    int window;    // inputs have |x| in [2^-window, 2^window)
    int mantissa;  // fraction bits: a nonzero sum is at least 2^(lo - mantissa)
    int lowest;    // smallest lo allowed: twice the smallest normal
    int highest;   // largest hi allowed: finite after rounding
};
constexpr Precision DOUBLE{256, 52, -1021, 1022}, SINGLE{32, 23, -125, 126};

bool arithmetic(const std::string& op) {
    return op == "vadd" || op == "vsub" || op == "vmul" || op == "vnmul" || op == "vdiv" || op == "vmla" || op == "vmls" ||
           op == "vnmla" || op == "vnmls";
}

Bounds product(const Bounds& a, const Bounds& b) { return {a.lo + b.lo, a.hi + b.hi + 1, a.zero || b.zero}; }
Bounds quotient(const Bounds& a, const Bounds& b) { return {a.lo - b.hi - 1, a.hi - b.lo, a.zero}; }
Bounds sum(const Bounds& a, const Bounds& b, int mantissa) {
    return {std::min(a.lo, b.lo) - mantissa, std::max(a.hi, b.hi) + 1, true};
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
        return Bounds{-p.window, p.window - 1, false};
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
        Bounds result;
        if (unary) {
            result = read(o.vm);
        } else if (op == "vadd" && o.vn == o.vm) {
            const Bounds x = read(o.vm);  // x + x: twice x, exactly
            result = {x.lo + 1, x.hi + 1, x.zero};
        } else {
            const Bounds n = read(o.vn), m = read(o.vm);
            if (op == "vdiv") {
                if (m.zero) break;
                result = quotient(n, m);
            } else if (op == "vadd" || op == "vsub") {
                result = sum(n, m, p.mantissa);
            } else {
                result = product(n, m);
                if (op.starts_with("vmla") || op.starts_with("vmls") || op.starts_with("vnml")) result = sum(read(o.vd), result, p.mantissa);
            }
        }
        if (result.lo < p.lowest || result.hi > p.highest) break;
        values[o.vd] = result;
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
