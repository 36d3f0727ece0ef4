// Kelvo whole-AOT C++ generator. The first half emits the C++ of single A32
// and VFPv2 instructions from their decoded operands; the second half lays
// out the functions of a structural program in shards and writes the
// generated directory.
#include "whole_aot_cpp.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string_view>
#include <thread>

#include "kelvo_pack/support_digest.h"
#include "kelvo_pack/support_files.h"
#include "whole_aot_cpp_program_reader.h"
#include "whole_aot_optimization_ir.h"
#include "whole_aot_vfp_groups.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08Xu", value);
    return text;
}

std::string hex_name(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// ------------------------------------------------------------ instructions

// The registers an indirect call moves between the caller's locals and the
// state when the callee is known to touch no others: those a procedure may
// change under the ARM calling convention (r0-r3, r12, sp, lr; s0-s15), which
// is what the comparison and visitor callbacks that titles call through
// pointers keep to.
constexpr std::uint32_t CALL_SCRATCH_CORE = 0x0000700Fu, CALL_SCRATCH_SINGLES = 0x0000FFFFu;

const char* condition_expression(const std::string& condition) {
    static const std::map<std::string, const char*> CONDITIONS = {
        {"eq", "f_z"}, {"ne", "!f_z"}, {"cs", "f_c"}, {"cc", "!f_c"}, {"mi", "f_n"}, {"pl", "!f_n"},
        {"vs", "f_v"}, {"vc", "!f_v"}, {"hi", "(f_c && !f_z)"}, {"ls", "(!f_c || f_z)"},
        {"ge", "(f_n == f_v)"}, {"lt", "(f_n != f_v)"}, {"gt", "(!f_z && f_n == f_v)"},
        {"le", "(f_z || f_n != f_v)"}};
    return CONDITIONS.at(condition);
}

class Emitter {
public:
    Emitter(std::string& out, const DecodedInstruction& d, const EmitContext& context)
        : out_(out), d_(d), o_(d.operands), context_(context), use_(*context.use) {}

    void emit();
    // VFP register n (dn when `as_double`) as a host value.
    std::string vfp_value(int n, bool as_double) const { return as_double ? dbl_value(n) : single_value(n); }
    // Control runs on past this instruction to `address`.
    void fall_through(std::uint32_t address) {
        out_ += "    {\n";
        jump(address);
        out_ += "    }\n";
    }

private:
    std::string reg(int n) const { return n == 15 ? hex(d_.pc + 8) : reg_ref(n); }
    std::string reg_ref(int n) const {
        if (n < 0 || n > 15) throw WholeAotCppError("instruction " + hex_name(d_.raw) + " has no such register operand");
        if (n == 15) return "s->r[15]";
        use_.core |= 1u << n;
        return "r" + std::to_string(n);
    }
    // VFP registers as bits (std::uint32_t, std::uint64_t) or host values
    // (float, double), and the statements writing them. A double register
    // kept as a local host double (its bits unchanged) holds its singles in
    // its two halves; a single the function computes with as a single is a
    // local host float, the others are 32-bit words. A single that is both
    // (its double is computed with as a double too) lives in both locals,
    // always equal: every write of either is written through to the other,
    // so reads take whichever view they need without moving it.
    std::string single(int n) const {
        if (narrow(n)) return "kelvo_a32::to_bits<float>(" + single_local(n) + ")";
        if (const std::string d = wide_local(n); !d.empty())
            return n % 2 ? "static_cast<std::uint32_t>(kelvo_a32::to_bits<double>(" + d + ") >> 32)"
                         : "static_cast<std::uint32_t>(kelvo_a32::to_bits<double>(" + d + "))";
        return single_local(n);
    }
    std::string set_single(int n, const std::string& value) const {
        if (narrow(n)) return set_narrow(n, "kelvo_a32::from_bits<float>(" + value + ")");
        if (const std::string d = wide_local(n); !d.empty())
            return d + " = kelvo_a32::from_bits<double>(" +
                   (n % 2 ? "(kelvo_a32::to_bits<double>(" + d + ") & 0xFFFFFFFFull) | (static_cast<std::uint64_t>(" + value + ") << 32)"
                          : "(kelvo_a32::to_bits<double>(" + d + ") & 0xFFFFFFFF00000000ull) | static_cast<std::uint32_t>(" + value + ")") +
                   ");";
        return single_local(n) + " = " + value + ";";
    }
    std::string single_value(int n) const {
        if (n >= 0 && n < 32) use_.singles |= 1u << n;
        if (narrow(n)) return single_local(n);
        if (const std::string d = wide_local(n); !d.empty()) return "kelvo_a32::half_value<" + std::to_string(n % 2) + ">(" + d + ")";
        return "kelvo_a32::from_bits<float>(" + single(n) + ")";
    }
    std::string set_single_value(int n, const std::string& value) const {
        if (n >= 0 && n < 32) use_.singles |= 1u << n;
        if (narrow(n)) return set_narrow(n, value);
        if (const std::string d = wide_local(n); !d.empty())
            return d + " = kelvo_a32::with_half_value<" + std::to_string(n % 2) + ">(" + d + ", " + value + ");";
        return set_single(n, "kelvo_a32::to_bits<float>(" + value + ")");
    }
    // The local float sn becomes `value`, and so does its half of the local
    // double holding it, if any.
    std::string set_narrow(int n, const std::string& value) const {
        const std::string f = single_local(n), d = wide_local(n);
        if (d.empty()) return f + " = " + value + ";";
        return "{ " + f + " = " + value + "; " + d + " = kelvo_a32::with_half_value<" + std::to_string(n % 2) + ">(" + d + ", " + f + "); }";
    }
    // After a write of the local double dk: the statements giving its local
    // float singles its new halves ("" when it has none).
    std::string halves_of(int k) const {
        std::string text;
        for (int h = 0; h < 2; ++h)
            if (narrow(2 * k + h))
                text += " " + single_local(2 * k + h) + " = kelvo_a32::half_value<" + std::to_string(h) + ">(d" + std::to_string(k) + ");";
        return text;
    }
    // The statement `d = value;` for the local double of dk, written through.
    std::string set_wide(int k, const std::string& d, const std::string& value) const {
        const std::string halves = halves_of(k);
        return halves.empty() ? d + " = " + value + ";" : "{ " + d + " = " + value + ";" + halves + " }";
    }
    bool narrow(int n) const { return n >= 0 && n < 32 && ((context_.narrow >> n) & 1u); }
    std::string dbl_bits(int k) const {
        if (const std::string d = double_operand(k); !d.empty()) return "kelvo_a32::to_bits<double>(" + d + ")";
        return "kelvo_d(" + single(2 * k) + ", " + single(2 * k + 1) + ")";
    }
    std::string dbl_value(int k) const {
        if (const std::string d = double_operand(k); !d.empty()) return d;
        return "kelvo_a32::from_bits<double>(" + dbl_bits(k) + ")";
    }
    std::string set_dbl_bits(int k, const std::string& value) const {
        if (const std::string d = double_operand(k); !d.empty()) return set_wide(k, d, "kelvo_a32::from_bits<double>(" + value + ")");
        return "{ const std::uint64_t bits = " + value + "; " + set_single(2 * k, "static_cast<std::uint32_t>(bits)") + " " +
               set_single(2 * k + 1, "static_cast<std::uint32_t>(bits >> 32)") + " }";
    }
    std::string set_dbl_value(int k, const std::string& value) const {
        if (const std::string d = double_operand(k); !d.empty()) return set_wide(k, d, value);
        return set_dbl_bits(k, "kelvo_a32::to_bits<double>(" + value + ")");
    }
    std::string single_local(int n) const {
        if (n < 0 || n > 31) throw WholeAotCppError("instruction " + hex_name(d_.raw) + " has no such VFP register operand");
        (narrow(n) ? use_.narrow : use_.vfp) |= 1u << n;
        return "s" + std::to_string(n);
    }
    // The 64-bit local holding single n, or "".
    std::string wide_local(int n) const {
        if (n < 0 || n > 31) throw WholeAotCppError("instruction " + hex_name(d_.raw) + " has no such VFP register operand");
        if (!((context_.wide >> (n / 2)) & 1u)) return "";
        use_.wide |= 1u << (n / 2);
        return "d" + std::to_string(n / 2);
    }
    std::string double_operand(int k) const {
        if (k < 0 || k > 15) throw WholeAotCppError("instruction " + hex_name(d_.raw) + " has no such VFP register operand");
        use_.doubles |= 1u << k;
        return wide_local(2 * k);
    }
    // FPSCR's condition flags (bits 3-0) as a local, written back to the state
    // with the registers.
    std::string fp_flags() const {
        use_.fp_flags = true;
        return "f_fp";
    }
    // FPSCR as a whole (its condition flags are f_fp's while that is used)
    // as a local, written back with the registers.
    std::string fpscr() const {
        use_.fpscr = true;
        return "fpscr";
    }
    // Control leaves the function (or calls out) with the guest registers in the state.
    void spill() { line("KELVO_SPILL;"); }
    void fill() { line("KELVO_FILL;"); }
    void line(const std::string& text) { out_ += "    " + text + "\n"; }

    void exit(const char* kind, const std::string& address) {
        spill();
        line("s->r[15] = " + address + "; s->exit_kind = " + kind + "; s->exit_address = " + address + "; return;");
    }
    void undefined() { exit("KELVO_EXIT_UNDEFINED", hex(d_.pc)); }
    // Control leaves for `address` (a direct target or the fall-through).
    void jump(std::uint32_t address);
    // The pc becomes `value`: the local targets of the site, else a return to
    // the caller, which dispatches on r[15].
    void indirect(const std::string& value, bool interworking);
    void call_epilogue();
    void call_touching(std::uint32_t core, std::uint32_t singles, const std::string& call);
    void write_result(int rd, const std::string& value, bool interworking = false);

    void data_processing();
    void multiply();
    void media();
    void single_transfer();
    void block_transfer();
    void exclusive();
    void system();
    void coprocessor();
    void vfp_data();
    void vfp_transport();
    void transfer(bool load, int first, int count);

    std::string& out_;
    const DecodedInstruction& d_;
    const ArmOperands& o_;
    const EmitContext& context_;
    RegisterUse& use_;
};

EmitTarget resolve(const EmitContext& context, std::uint32_t address) {
    return context.resolve ? context.resolve(context.user, address) : EmitTarget{};
}

void Emitter::jump(std::uint32_t address) {
    const EmitTarget target = resolve(context_, address);
    if (target.kind == EmitTarget::Local)
        line("goto " + target.name + ";");
    else if (target.kind == EmitTarget::Function)
        spill(), line("s->r[15] = " + hex(address) + "; [[clang::musttail]] return " + target.name + "(s);");
    else
        exit("KELVO_EXIT_OUTSIDE_CLOSURE", hex(address));
}

void Emitter::indirect(const std::string& value, bool interworking) {
    line("{ const std::uint32_t target = " + value + ";");
    if (interworking) line("if (target & 1u) { KELVO_SPILL; s->r[15] = target; s->exit_kind = KELVO_EXIT_THUMB; s->exit_address = target; return; }");
    line("s->r[15] = target & ~3u;");
    if (context_.indirect_targets) {
        const std::vector<std::uint32_t> cases = context_.indirect_targets(context_.user, d_.pc);
        const std::set<std::uint32_t> targets(cases.begin(), cases.end());  // tables repeat their default case
        if (!targets.empty()) {
            line("switch (s->r[15]) {");
            for (std::uint32_t t : targets) {
                const EmitTarget local = resolve(context_, t);
                if (local.kind == EmitTarget::Local) line("case " + hex(t) + ": goto " + local.name + ";");
            }
            line("default: break; }");
        }
    }
    line("KELVO_SPILL; return; }");
}

// After a call: until the pc is back at the next instruction, run whatever
// it names (a callee that ends in an indirect tail call returns with the pc
// at that call's target, whose own return then comes back here); stop when
// asked.
void Emitter::call_epilogue() {
    line("while (s->exit_kind == KELVO_EXIT_NONE && s->r[15] != " + hex(d_.pc + 4) + ") kelvo_whole_aot_dispatch(s);");
    line("if (s->exit_kind != KELVO_EXIT_NONE) return;");
    fill();
}

// A call (the statement `call`) of a callee that touches no registers but
// those of the masks (bit n of `core` rn, of `singles` sn): only those go to
// the state and back, the others only when control does not come straight
// back (before anything else runs).
void Emitter::call_touching(std::uint32_t core, std::uint32_t singles, const std::string& call) {
    const std::string masks = hex(core) + ", " + hex(singles);
    line("KELVO_SPILL_SOME(" + masks + ");");
    line(call);
    line("if (s->exit_kind != KELVO_EXIT_NONE || s->r[15] != " + hex(d_.pc + 4) + ") [[unlikely]] {");
    line("KELVO_SPILL_OTHERS(" + masks + ");");
    call_epilogue();
    line("} else {");
    line("KELVO_FILL_SOME(" + masks + ");");
    line("}");
}

void Emitter::write_result(int rd, const std::string& value, bool interworking) {
    if (rd == 15)
        indirect(value, interworking);
    else
        line(reg_ref(rd) + " = " + value + ";");
}

void Emitter::data_processing() {
    const std::string& op = d_.opcode;
    const bool logical = op == "and" || op == "eor" || op == "tst" || op == "teq" || op == "orr" || op == "mov" ||
                         op == "bic" || op == "mvn";
    if (o_.immediate) {
        const std::uint32_t r = o_.rotation;
        const std::uint32_t value = r == 0 ? o_.value : ((o_.value >> r) | (o_.value << (32 - r)));
        line("const kelvo_a32::Result sh{" + hex(value) + ", " + (r == 0 ? std::string("f_c") : std::to_string(value >> 31)) + "};");
    } else if (o_.rs != NO_REGISTER) {
        // With a register shift the pc reads as the instruction's address + 12.
        const std::string rm = o_.rm == 15 ? hex(d_.pc + 12) : reg(o_.rm);
        line("const kelvo_a32::Result sh = kelvo_a32::shift_c(" + rm + ", " + std::to_string(int(o_.shift_type)) +
             ", " + reg(o_.rs) + " & 0xFFu, f_c);");
    } else {
        line("const kelvo_a32::Result sh = kelvo_a32::shift_c(" + reg(o_.rm) + ", " + std::to_string(int(o_.shift_type)) +
             ", " + std::to_string(o_.shift_amount) + ", f_c);");
    }
    std::string rn = o_.rn == NO_REGISTER ? "0u" : reg(o_.rn);
    if (o_.rn == 15 && o_.rs != NO_REGISTER) rn = hex(d_.pc + 12);
    std::string result;
    if (logical) {
        if (op == "and" || op == "tst") result = rn + " & sh.value";
        if (op == "eor" || op == "teq") result = rn + " ^ sh.value";
        if (op == "orr") result = rn + " | sh.value";
        if (op == "bic") result = rn + " & ~sh.value";
        if (op == "mov") result = "sh.value";
        if (op == "mvn") result = "~sh.value";
        line("const std::uint32_t result = " + result + ";");
    } else {
        std::string a = rn, b = "sh.value", carry = "0u";
        if (op == "adc") carry = "f_c";
        if (op == "sub" || op == "cmp") b = "~sh.value", carry = "1u";
        if (op == "sbc") b = "~sh.value", carry = "f_c";
        if (op == "rsb") a = "sh.value", b = "~" + rn, carry = "1u";
        if (op == "rsc") a = "sh.value", b = "~" + rn, carry = "f_c";
        line("const kelvo_a32::Sum sum = kelvo_a32::add_with_carry(" + a + ", " + b + ", " + carry + ");");
        line("const std::uint32_t result = sum.value;");
    }
    if (d_.setflags) {
        if (o_.rd == 15) return undefined();  // an exception return
        line("f_n = result >> 31; f_z = result == 0;");
        line(logical ? "f_c = sh.carry;" : "f_c = sum.carry; f_v = sum.overflow;");
    }
    if (o_.rd != NO_REGISTER) write_result(o_.rd, "result", false);
}

void Emitter::multiply() {
    const std::string& op = d_.opcode;
    const std::string rn = reg(o_.rn), rm = reg(o_.rm);
    auto half = [](const std::string& r, bool top) {
        return top ? "static_cast<std::int32_t>(static_cast<std::int16_t>(" + r + " >> 16))"
                   : "static_cast<std::int32_t>(static_cast<std::int16_t>(" + r + "))";
    };
    auto long_result = [&](const std::string& value) {
        line("const std::uint64_t result = " + value + ";");
        line(reg_ref(o_.rd_lo) + " = static_cast<std::uint32_t>(result);");
        line(reg_ref(o_.rd_hi) + " = static_cast<std::uint32_t>(result >> 32);");
        if (d_.setflags) line("f_n = static_cast<std::uint32_t>(result >> 63); f_z = result == 0;");
    };
    const std::string accumulator64 =
        o_.rd_lo != NO_REGISTER ? "((static_cast<std::uint64_t>(" + reg(o_.rd_hi) + ") << 32) | " + reg(o_.rd_lo) + ")" : "";
    auto saturating_sum = [&](const std::string& sum) {
        line("const std::int64_t wide = " + sum + ";");
        line("if (wide != static_cast<std::int32_t>(wide)) s->q = 1;");
        line(reg_ref(o_.rd) + " = static_cast<std::uint32_t>(wide);");
    };
    const std::string ra = o_.ra != NO_REGISTER ? "static_cast<std::int64_t>(static_cast<std::int32_t>(" + reg(o_.ra) + "))" : "0";
    if (op == "mul" || op == "mla") {
        line("const std::uint32_t result = " + rn + " * " + rm + (op == "mla" ? " + " + reg(o_.ra) : "") + ";");
        line(reg_ref(o_.rd) + " = result;");
        if (d_.setflags) line("f_n = result >> 31; f_z = result == 0;");
    } else if (op == "umull" || op == "umlal" || op == "umaal") {
        std::string value = "static_cast<std::uint64_t>(" + rn + ") * " + rm;
        if (op == "umlal") value += " + " + accumulator64;
        if (op == "umaal") value += " + " + reg(o_.rd_lo) + " + " + reg(o_.rd_hi);
        long_result(value);
    } else if (op == "smull" || op == "smlal") {
        std::string value = "static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(" + rn +
                            ")) * static_cast<std::int32_t>(" + rm + "))";
        if (op == "smlal") value += " + " + accumulator64;
        long_result(value);
    } else if (op == "smuad" || op == "smlad" || op == "smusd" || op == "smlsd" || op == "smlald" || op == "smlsld") {
        const std::string m = o_.exchange ? "((" + rm + " >> 16) | (" + rm + " << 16))" : rm;
        line("const std::uint32_t m = " + m + ";");
        line("const std::int64_t p1 = static_cast<std::int64_t>(" + half(rn, false) + ") * " + half("m", false) + ";");
        line("const std::int64_t p2 = static_cast<std::int64_t>(" + half(rn, true) + ") * " + half("m", true) + ";");
        const std::string sign = (op == "smusd" || op == "smlsd" || op == "smlsld") ? " - " : " + ";
        if (op == "smlald" || op == "smlsld")
            long_result("static_cast<std::uint64_t>(p1" + sign + "p2) + " + accumulator64);
        else
            saturating_sum("p1" + sign + "p2 + " + ra);
    } else if (op.starts_with("smlal") && op.size() == 7) {  // SMLAL<x><y>
        long_result("static_cast<std::uint64_t>(static_cast<std::int64_t>(" + half(rn, o_.n_top) + " * " +
                    half(rm, o_.m_top) + ")) + " + accumulator64);
    } else if (op.starts_with("smlaw") || op.starts_with("smulw")) {
        const std::string product = "((static_cast<std::int64_t>(static_cast<std::int32_t>(" + rn + ")) * " +
                                    half(rm, o_.m_top) + ") >> 16)";
        if (op.starts_with("smulw"))
            line(reg_ref(o_.rd) + " = static_cast<std::uint32_t>(" + product + ");");
        else
            saturating_sum(product + " + " + ra);
    } else if (op.starts_with("smul") && op.size() == 6) {
        line(reg_ref(o_.rd) + " = static_cast<std::uint32_t>(" + half(rn, o_.n_top) + " * " + half(rm, o_.m_top) + ");");
    } else if (op.starts_with("smla") && op.size() == 6) {
        saturating_sum("static_cast<std::int64_t>(" + half(rn, o_.n_top) + " * " + half(rm, o_.m_top) + ") + " + ra);
    } else if (op == "smmul" || op == "smmla" || op == "smmls") {
        std::string value = "static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(" + rn +
                            ")) * static_cast<std::int32_t>(" + rm + "))";
        const std::string acc = "(static_cast<std::uint64_t>(" + (o_.ra != NO_REGISTER ? reg(o_.ra) : "0u") + ") << 32)";
        if (op == "smmla") value = acc + " + " + value;
        if (op == "smmls") value = acc + " - " + value;
        if (o_.round) value = "(" + value + ") + 0x80000000ull";
        line(reg_ref(o_.rd) + " = static_cast<std::uint32_t>((" + value + ") >> 32);");
    } else if (op == "usad8" || op == "usada8") {
        line("std::uint32_t sum = " + std::string(o_.ra != NO_REGISTER ? reg(o_.ra) : "0u") + ";");
        line("for (int i = 0; i < 32; i += 8) { const int a = (" + rn + " >> i) & 0xFF, b = (" + rm +
             " >> i) & 0xFF; sum += static_cast<std::uint32_t>(a > b ? a - b : b - a); }");
        line(reg_ref(o_.rd) + " = sum;");
    } else {
        undefined();
    }
}

void Emitter::media() {
    const std::string& op = d_.opcode;
    const std::string rd = o_.rd != NO_REGISTER ? reg_ref(o_.rd) : "";
    if (o_.rd == 15) return undefined();
    if (op == "clz") return line(rd + " = kelvo_a32::count_leading_zeros(" + reg(o_.rm) + ");");
    if (op == "rev") return line(rd + " = __builtin_bswap32(" + reg(o_.rm) + ");");
    if (op == "rev16")
        return line(rd + " = ((" + reg(o_.rm) + " & 0x00FF00FFu) << 8) | ((" + reg(o_.rm) + " >> 8) & 0x00FF00FFu);");
    if (op == "revsh")
        return line(rd + " = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(__builtin_bswap16(static_cast<std::uint16_t>(" +
                    reg(o_.rm) + ")))));");
    if (op == "qadd" || op == "qsub" || op == "qdadd" || op == "qdsub") {
        std::string n = "static_cast<std::int64_t>(static_cast<std::int32_t>(" + reg(o_.rn) + "))";
        if (op == "qdadd" || op == "qdsub")
            n = "static_cast<std::int64_t>(static_cast<std::int32_t>(kelvo_a32::signed_saturate(2 * " + n + ", 32, s->q)))";
        const std::string m = "static_cast<std::int64_t>(static_cast<std::int32_t>(" + reg(o_.rm) + "))";
        const char* sign = (op == "qsub" || op == "qdsub") ? " - " : " + ";
        return line(rd + " = kelvo_a32::signed_saturate(" + m + sign + n + ", 32, s->q);");
    }
    if (op == "ssat" || op == "usat") {
        const std::string shifted = "static_cast<std::int64_t>(static_cast<std::int32_t>(kelvo_a32::shift(" + reg(o_.rn) +
                                    ", " + std::to_string(int(o_.shift_type)) + ", " + std::to_string(o_.shift_amount) + ", 0)))";
        return line(rd + " = kelvo_a32::" + (op == "ssat" ? "signed" : "unsigned") + "_saturate(" + shifted + ", " +
                    std::to_string(o_.saturate_to) + ", s->q);");
    }
    if (op == "ssat16" || op == "usat16")
        return line(rd + " = kelvo_a32::saturate16(" + reg(o_.rn) + ", " + std::to_string(o_.saturate_to) + ", " +
                    (op == "ssat16" ? "true" : "false") + ", s->q);");
    if (op == "pkhbt")
        return line(rd + " = (" + reg(o_.rn) + " & 0xFFFFu) | (kelvo_a32::shift(" + reg(o_.rm) + ", 0, " +
                    std::to_string(o_.shift_amount) + ", 0) & 0xFFFF0000u);");
    if (op == "pkhtb")
        return line(rd + " = (" + reg(o_.rn) + " & 0xFFFF0000u) | (kelvo_a32::shift(" + reg(o_.rm) + ", 2, " +
                    std::to_string(o_.shift_amount) + ", 0) & 0xFFFFu);");
    if (op == "sel") return line(rd + " = kelvo_a32::select_bytes(" + reg(o_.rn) + ", " + reg(o_.rm) + ", s->ge);");
    if (op.find("xt") != std::string::npos) {  // extends
        const std::string rotated = o_.rotate == 0 ? reg(o_.rm)
            : "((" + reg(o_.rm) + " >> " + std::to_string(o_.rotate) + ") | (" + reg(o_.rm) + " << " + std::to_string(32 - o_.rotate) + "))";
        line("const std::uint32_t x = " + rotated + ";");
        const bool sign = op[0] == 's';
        const std::string base = o_.accumulate ? reg(o_.rn) : "0u";
        if (op.ends_with("b16")) {
            const std::string lo = sign ? "static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(x)))" : "(x & 0xFFu)";
            const std::string hi = sign ? "static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(x >> 16)))" : "((x >> 16) & 0xFFu)";
            return line(rd + " = ((" + base + " + " + lo + ") & 0xFFFFu) | (((" + base + " >> 16) + " + hi + ") << 16);");
        }
        const bool byte = op.ends_with("b");
        const std::string ext = sign ? std::string("static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int") +
                                           (byte ? "8" : "16") + "_t>(x)))"
                                     : (byte ? "(x & 0xFFu)" : "(x & 0xFFFFu)");
        return line(rd + " = " + base + " + " + ext + ";");
    }
    // Parallel add/subtract.
    static const std::array<const char*, 6> PREFIXES = {"uq", "uh", "sh", "s", "q", "u"};
    static const std::map<std::string, const char*> PREFIX_ENUM = {{"s", "P_S"}, {"q", "P_Q"}, {"sh", "P_SH"},
                                                                   {"u", "P_U"}, {"uq", "P_UQ"}, {"uh", "P_UH"}};
    static const std::map<std::string, const char*> OPS = {{"add16", "ADD16"}, {"asx", "ASX"}, {"sax", "SAX"},
                                                           {"sub16", "SUB16"}, {"add8", "ADD8"}, {"sub8", "SUB8"}};
    for (const char* prefix : PREFIXES) {
        const std::string p = prefix;
        if (!op.starts_with(p) || !OPS.count(op.substr(p.size()))) continue;
        return line(rd + " = kelvo_a32::parallel(kelvo_a32::" + PREFIX_ENUM.at(p) + ", kelvo_a32::" +
                    OPS.at(op.substr(p.size())) + ", " + reg(o_.rn) + ", " + reg(o_.rm) + ", s->ge);");
    }
    undefined();
}

void Emitter::single_transfer() {
    const std::string& op = d_.opcode;
    const std::string base = o_.rn == 15 ? hex((d_.pc + 8) & ~3u) : reg(o_.rn);
    line("const std::uint32_t base = " + base + ";");
    if (o_.register_offset)
        line("const std::uint32_t offset = kelvo_a32::shift(" + reg(o_.rm) + ", " + std::to_string(int(o_.shift_type)) + ", " +
             std::to_string(o_.shift_amount) + ", f_c);");
    else
        line("const std::uint32_t offset = " + hex(o_.offset) + ";");
    line(std::string("const std::uint32_t offset_address = base ") + (o_.add ? "+" : "-") + " offset;");
    line(std::string("const std::uint32_t address = ") + (o_.pre_index ? "offset_address" : "base") + ";");
    const bool store = !d_.load;
    if (store) {
        const char* width = o_.size == 1 ? "8" : o_.size == 2 ? "16" : "32";
        if (o_.size == 8) {
            line("kelvo_a32::store32(guest, address, " + reg(o_.rt) + ");");
            line("kelvo_a32::store32(guest, address + 4u, " + reg(o_.rt2) + ");");
        } else {
            line(std::string("kelvo_a32::store") + width + "(guest, address, " + reg(o_.rt) + ");");
        }
        if (o_.writeback) line(reg_ref(o_.rn) + " = offset_address;");
        return;
    }
    if (o_.size == 8) {
        line("const std::uint32_t value = kelvo_a32::load32(guest, address);");
        line("const std::uint32_t value2 = kelvo_a32::load32(guest, address + 4u);");
    } else {
        std::string value = std::string("kelvo_a32::load") + (o_.size == 1 ? "8" : o_.size == 2 ? "16" : "32") + "(guest, address)";
        if (o_.sign_extend)
            value = std::string("static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int") +
                    (o_.size == 1 ? "8" : "16") + "_t>(" + value + ")))";
        line("const std::uint32_t value = " + value + ";");
    }
    if (o_.writeback) line(reg_ref(o_.rn) + " = offset_address;");
    if (o_.size == 8) {
        line(reg_ref(o_.rt) + " = value;");
        line(reg_ref(o_.rt2) + " = value2;");
    } else {
        write_result(o_.rt, "value", op == "ldr" || op == "ldrt");
    }
}

void Emitter::block_transfer() {
    if (o_.user_mode) return undefined();  // LDM/STM of user registers or exception return
    const int count = __builtin_popcount(o_.register_list);
    line("const std::uint32_t base = " + reg(o_.rn) + ";");
    std::string start;
    switch (o_.mode) {
    case BlockMode::IncrementAfter: start = "base"; break;
    case BlockMode::IncrementBefore: start = "base + 4u"; break;
    case BlockMode::DecrementAfter: start = "base - " + std::to_string(4 * count - 4) + "u"; break;
    case BlockMode::DecrementBefore: start = "base - " + std::to_string(4 * count) + "u"; break;
    }
    const bool up = o_.mode == BlockMode::IncrementAfter || o_.mode == BlockMode::IncrementBefore;
    line("const std::uint32_t address = " + start + ";");
    const std::string new_base = std::string("base ") + (up ? "+ " : "- ") + std::to_string(4 * count) + "u";
    int slot = 0;
    if (!d_.load) {
        for (int i = 0; i < 16; ++i)
            if (o_.register_list & (1u << i))
                line("kelvo_a32::store32(guest, address + " + std::to_string(4 * slot++) + "u, " + reg(i) + ");");
        if (o_.writeback) line(reg_ref(o_.rn) + " = " + new_base + ";");
        return;
    }
    for (int i = 0; i < 16; ++i)
        if (o_.register_list & (1u << i))
            line("const std::uint32_t v" + std::to_string(i) + " = kelvo_a32::load32(guest, address + " +
                 std::to_string(4 * slot++) + "u);");
    if (o_.writeback) line(reg_ref(o_.rn) + " = " + new_base + ";");
    for (int i = 0; i < 15; ++i)
        if (o_.register_list & (1u << i)) line(reg_ref(i) + " = v" + std::to_string(i) + ";");
    if (o_.register_list & 0x8000u) indirect("v15", true);
}

void Emitter::exclusive() {
    const std::string& op = d_.opcode;
    const std::string width = o_.size == 1 ? "8" : o_.size == 2 ? "16" : "32";
    line("const std::uint32_t address = " + reg(o_.rn) + ";");
    if (op.starts_with("swp")) {
        line("const std::uint32_t value = kelvo_a32::load" + width + "(guest, address);");
        line("kelvo_a32::store" + width + "(guest, address, " + reg(o_.rt2) + ");");
        line(reg_ref(o_.rt) + " = value;");
        return;
    }
    if (op.starts_with("ldrex")) {
        line("s->exclusive_address = address; s->exclusive_armed = 1;");
        if (o_.size == 8) {
            line(reg_ref(o_.rt) + " = kelvo_a32::load32(guest, address);");
            line(reg_ref(o_.rt2) + " = kelvo_a32::load32(guest, address + 4u);");
        } else {
            line(reg_ref(o_.rt) + " = kelvo_a32::load" + width + "(guest, address);");
        }
        return;
    }
    line("if (s->exclusive_armed && s->exclusive_address == address) {");
    if (o_.size == 8) {
        line("kelvo_a32::store32(guest, address, " + reg(o_.rt) + ");");
        line("kelvo_a32::store32(guest, address + 4u, " + reg(o_.rt2) + ");");
    } else {
        line("kelvo_a32::store" + width + "(guest, address, " + reg(o_.rt) + ");");
    }
    line(reg_ref(o_.rd) + " = 0; } else { " + reg_ref(o_.rd) + " = 1; }");
    line("s->exclusive_armed = 0;");
}

void Emitter::system() {
    const std::string& op = d_.opcode;
    if (op == "mrs") {
        if (o_.spsr) return undefined();
        return line(reg_ref(o_.rd) +
                    " = (f_n << 31) | (f_z << 30) | (f_c << 29) | (f_v << 28) | (s->q << 27) | (s->ge << 16) | 0x10u;");
    }
    if (op == "msr") {
        if (o_.spsr) return undefined();
        std::string value;
        if (o_.immediate)
            value = hex(o_.rotation == 0 ? o_.value : ((o_.value >> o_.rotation) | (o_.value << (32 - o_.rotation))));
        else
            value = reg(o_.rm);
        line("const std::uint32_t value = " + value + ";");
        if (o_.msr_mask & 8)
            line("f_n = value >> 31; f_z = (value >> 30) & 1u; f_c = (value >> 29) & 1u; f_v = (value >> 28) & 1u; s->q = (value >> 27) & 1u;");
        if (o_.msr_mask & 4) line("s->ge = (value >> 16) & 0xFu;");
        return;  // the control and extension fields are not writable in user mode
    }
    if (op == "clrex") return line("s->exclusive_armed = 0;");
    if (op == "nop" || op == "yield" || op == "wfe" || op == "wfi" || op == "sev" || op == "hint") return;
    undefined();
}

void Emitter::coprocessor() {
    const std::string& op = d_.opcode;
    if (o_.coprocessor == 15 && (op == "mrc" || op == "mcr") && o_.opc1 == 0 && o_.rt != 15) {
        if (o_.crn == 13 && o_.crm == 0 && o_.opc2 == 3 && op == "mrc") {
            line("std::uint32_t value = s->tpidruro;");
            line("if (s->callbacks && s->callbacks->read_tls) { KELVO_SPILL; value = s->callbacks->read_tls(s); KELVO_FILL; }");
            return line(reg_ref(o_.rt) + " = value;");
        }
        if (o_.crn == 13 && o_.crm == 0 && o_.opc2 == 2)
            return line(op == "mrc" ? reg_ref(o_.rt) + " = s->tpidrurw;" : "s->tpidrurw = " + reg(o_.rt) + ";");
        // Data synchronisation and memory barriers, prefetch flush: ordering
        // the host already gives a single guest thread.
        if (op == "mcr" && o_.crn == 7 && ((o_.crm == 10 && (o_.opc2 == 4 || o_.opc2 == 5)) || (o_.crm == 5 && o_.opc2 == 4)))
            return;
    }
    undefined();
}

void Emitter::vfp_data() {
    const std::string& op = d_.opcode;
    const bool dp = o_.double_precision;
    const std::string t = dp ? "64" : "32";
    // Doubles are computed on as host values, singles on their bits.
    auto get = [&](int n, bool as_double) { return as_double ? dbl_value(n) : single_value(n); };
    auto set = [&](int n, bool as_double, const std::string& value) {
        line(as_double ? set_dbl_value(n, value) : set_single_value(n, value));
    };
    auto get_bits = [&](int n, bool as_double) { return as_double ? dbl_bits(n) : single(n); };
    auto set_bits = [&](int n, bool as_double, const std::string& value) { line(as_double ? set_dbl_bits(n, value) : set_single(n, value)); };
    const std::string f = context_.vfp_group ? "kelvo_a32::in_group::f" : "kelvo_a32::f";
    if (op == "vcmp" || op == "vcmpe")
        return line(fp_flags() + " = " + f + "cmp" + t + "(" + get_bits(o_.vd, dp) + ", " +
                    (o_.compare_with_zero ? std::string("0u") : get_bits(o_.vm, o_.vm_double)) + ", " +
                    (o_.quiet_nan_exception ? "true" : "false") + ", " + fpscr() + ");");
    if (op == "vcvt" || op == "vcvtr") {
        // The destination has its own precision.
        const std::string vm = get_bits(o_.vm, o_.vm_double);
        if (o_.vd_double != o_.vm_double && (d_.raw & 0x000F0000u) == 0x00070000u)
            return set_bits(o_.vd, o_.vd_double, f + (o_.vm_double ? "cvt64to32(" : "cvt32to64(") + vm + ", " + fpscr() + ")");
        if ((d_.raw & 0x000F0000u) == 0x00080000u)
            return set_bits(o_.vd, o_.vd_double, std::string("kelvo_a32::int_to_f") + t + "(" + vm + ", " +
                                                     (o_.integer_signed ? "true" : "false") + ", " + fpscr() + ")");
        return set_bits(o_.vd, false, std::string("kelvo_a32::fto_int") + t + "(" + vm + ", " + (o_.integer_signed ? "true" : "false") +
                                          ", " + (o_.round_towards_zero ? "true" : "false") + ", " + fpscr() + ")");
    }
    const std::string vd = get(o_.vd, dp), vm = o_.vm != NO_REGISTER ? get(o_.vm, o_.vm_double) : "",
                      vn = o_.vn != NO_REGISTER ? get(o_.vn, dp) : "";
    if (op == "vadd" || op == "vsub" || op == "vmul" || op == "vdiv")
        return set(o_.vd, dp, f + op.substr(1) + t + "(" + vn + ", " + vm + ", " + fpscr() + ")");
    if (op == "vnmul") return set(o_.vd, dp, f + "neg" + t + "(" + f + "mul" + t + "(" + vn + ", " + vm + ", " + fpscr() + "))");
    if (op == "vmla" || op == "vmls" || op == "vnmla" || op == "vnmls") {
        line("const auto product = " + f + "mul" + t + "(" + vn + ", " + vm + ", " + fpscr() + ");");
        const std::string p = (op == "vmls" || op == "vnmla") ? f + "neg" + t + "(product)" : "product";
        const std::string a = (op == "vnmla" || op == "vnmls") ? f + "neg" + t + "(" + vd + ")" : vd;
        return set(o_.vd, dp, f + "add" + t + "(" + a + ", " + p + ", " + fpscr() + ")");
    }
    if (op == "vabs" || op == "vneg") return set(o_.vd, dp, f + op.substr(1) + t + "(" + vm + ")");
    if (op == "vmov") return set(o_.vd, dp, vm);
    if (op == "vsqrt") return set(o_.vd, dp, f + "sqrt" + t + "(" + vm + ", " + fpscr() + ")");
    undefined();
}

void Emitter::vfp_transport() {
    const std::string& op = d_.opcode;
    if (op == "vmrs") {
        std::string value;
        switch (o_.system_register) {
        case 0: value = "0x410120B4u"; break;  // FPSID of the ARM11 MPCore VFP
        case 1: value = fpscr(); break;
        case 8: value = "s->fpexc"; break;
        default: return undefined();
        }
        // The flags of FPSCR alone: no cumulative flags to gather.
        if (o_.rt == 15) {
            const std::string flags = fp_flags();
            return line("f_n = " + flags + " >> 3; f_z = (" + flags + " >> 2) & 1u; f_c = (" + flags + " >> 1) & 1u; f_v = " +
                        flags + " & 1u;");
        }
        if (o_.system_register == 1)
            line(fpscr() + " = kelvo_a32::fp_with_flags(" + fpscr() + ", " + fp_flags() + "); kelvo_a32::fp_fold(" + fpscr() + ");");
        return line(reg_ref(o_.rt) + " = " + value + ";");
    }
    if (op == "vmsr") {
        // VFPv2 has no FPSCR bits 27-26 and 19.
        if (o_.system_register == 1)
            return line("kelvo_a32::fp_write(" + fpscr() + ", " + reg(o_.rt) + " & 0xF3F79F9Fu); " + fp_flags() + " = " + fpscr() + " >> 28;");
        if (o_.system_register == 8) return line("s->fpexc = " + reg(o_.rt) + ";");
        return undefined();
    }
    if (op == "vldr" || op == "vstr") {
        const std::string base = o_.rn == 15 ? hex((d_.pc + 8) & ~3u) : reg(o_.rn);
        line("const std::uint32_t address = " + base + (o_.add ? " + " : " - ") + hex(o_.offset) + ";");
        transfer(op == "vldr", o_.vd_double ? 2 * o_.vd : o_.vd, o_.vd_double ? 2 : 1);
        return;
    }
    if (op == "vldm" || op == "vstm") {
        const std::uint32_t words = d_.raw & 0xFFu;
        const int transferred = o_.vd_double ? 2 * o_.count : o_.count;
        const int first = o_.vd_double ? 2 * o_.vd : o_.vd;
        line("const std::uint32_t base = " + reg(o_.rn) + ";");
        line(std::string("const std::uint32_t address = ") +
             (o_.mode == BlockMode::DecrementBefore ? "base - " + std::to_string(4 * words) + "u" : "base") + ";");
        transfer(op == "vldm", first, transferred);
        if (o_.writeback)
            line(reg_ref(o_.rn) + " = base " + (o_.mode == BlockMode::DecrementBefore ? "- " : "+ ") +
                 std::to_string(4 * words) + "u;");
        return;
    }
    // VMOV between core and VFP registers.
    if (o_.rt == 15 || o_.rt2 == 15) return undefined();
    if (o_.vn != NO_REGISTER)
        return line(o_.to_core ? reg_ref(o_.rt) + " = " + single(o_.vn) + ";" : set_single(o_.vn, reg(o_.rt)));
    if (o_.vd != NO_REGISTER) {
        const int half = 2 * o_.vd + o_.count;
        return line(o_.to_core ? reg_ref(o_.rt) + " = " + single(half) + ";" : set_single(half, reg(o_.rt)));
    }
    const int first = o_.vm_double ? 2 * o_.vm : o_.vm;
    if (o_.to_core) {
        line("const std::uint32_t lo = " + single(first) + ", hi = " + single(first + 1) + ";");
        line(reg_ref(o_.rt) + " = lo; " + reg_ref(o_.rt2) + " = hi;");
    } else if (const std::string d = first % 2 == 0 ? wide_local(first) : ""; !d.empty()) {
        line(set_wide(first / 2, d, "kelvo_a32::from_bits<double>(kelvo_d(" + reg(o_.rt) + ", " + reg(o_.rt2) + "))"));
    } else {
        line("const std::uint32_t lo = " + reg(o_.rt) + ", hi = " + reg(o_.rt2) + ";");
        line(set_single(first, "lo") + " " + set_single(first + 1, "hi"));
    }
}

// Loads or stores `count` consecutive single registers from `first` at
// `address`, whole 64-bit locals at once.
void Emitter::transfer(bool load, int first, int count) {
    for (int i = 0; i < count;) {
        const std::string at = "address + " + std::to_string(4 * i) + "u";
        const int n = first + i;
        if (const std::string d = n % 2 == 0 && i + 1 < count ? wide_local(n) : ""; !d.empty()) {
            line(load ? set_wide(n / 2, d, "kelvo_a32::from_bits<double>(kelvo_a32::load64(guest, " + at + "))")
                      : "kelvo_a32::store64(guest, " + at + ", kelvo_a32::to_bits<double>(" + d + "));");
            i += 2;
        } else {
            line(load ? set_single(n, "kelvo_a32::load32(guest, " + at + ")") : "kelvo_a32::store32(guest, " + at + ", " + single(n) + ");");
            i += 1;
        }
    }
}

void Emitter::emit() {
    out_ += "    /* " + hex_name(d_.pc) + ": " + d_.mnemonic + (d_.condition ? "." + *d_.condition : std::string()) + " */\n";
    if (d_.condition)
        out_ += std::string("    if (") + condition_expression(*d_.condition) + ") {\n";
    else
        out_ += "    {\n";
    const std::string& kind = d_.kind;
    const std::string& op = d_.opcode;
    static const std::set<std::string> DATA_OPCODES = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                                                       "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"};
    if (kind == "data_processing" || (kind == "indirect_branch" && DATA_OPCODES.count(op))) {
        data_processing();
    } else if (kind == "branch") {
        jump(*d_.target);
    } else if (kind == "call") {
        if (d_.thumb_target) {
            line(reg_ref(14) + " = " + hex(d_.pc + 4) + ";");
            exit("KELVO_EXIT_THUMB", hex(*d_.target | 1u));
        } else {
            line(reg_ref(14) + " = " + hex(d_.pc + 4) + ";");
            const EmitTarget target = resolve(context_, *d_.target);
            if (target.kind == EmitTarget::Function && target.registers_known) {
                call_touching(target.core, target.singles, target.name + "(s);");
            } else if (target.kind == EmitTarget::Function) {
                spill();
                line(target.name + "(s);");
                call_epilogue();
            } else {
                exit("KELVO_EXIT_OUTSIDE_CLOSURE", hex(*d_.target));
            }
        }
    } else if (kind == "indirect_branch" && (op == "bx" || op == "blx")) {
        if (op == "blx") {
            line("const std::uint32_t target = " + reg(o_.rm) + ";");
            line(reg_ref(14) + " = " + hex(d_.pc + 4) + ";");
            line("if (target & 1u) { KELVO_SPILL; s->r[15] = target; s->exit_kind = KELVO_EXIT_THUMB; s->exit_address = target; return; }");
            line("s->r[15] = target & ~3u;");
            // A callee that keeps to the scratch registers is called as a
            // direct callee whose registers are known; any other through its
            // slot, or the dispatch when the table does not know it.
            line("const KelvoWholeAotSlot* const callee = kelvo_whole_aot_find(s->r[15]);");
            line("if (callee != nullptr && callee->scratch_only) {");
            call_touching(CALL_SCRATCH_CORE, CALL_SCRATCH_SINGLES, "callee->function(s);");
            line("} else {");
            spill();
            line("if (callee != nullptr) callee->function(s); else kelvo_whole_aot_dispatch(s);");
            call_epilogue();
            line("}");
        } else {
            indirect(reg(o_.rm), true);
        }
    } else if (kind == "multiply") {
        multiply();
    } else if (kind == "media") {
        media();
    } else if (kind == "memory" || kind == "memory_extra" || (kind == "indirect_branch" && (op == "ldr" || op == "ldrt"))) {
        single_transfer();
    } else if (kind == "block_transfer" || (kind == "indirect_branch" && op == "ldm")) {
        block_transfer();
    } else if (kind == "exclusive") {
        exclusive();
    } else if (kind == "svc") {
        spill();
        line("s->r[15] = " + hex(d_.pc + 4) + ";");
        // The runtime runs in the host's own floating-point environment.
        line("if (s->callbacks && s->callbacks->svc) { kelvo_a32::fp_suspend(s->fpscr); s->callbacks->svc(s, " +
             hex(static_cast<std::uint32_t>(*d_.imm)) + "); kelvo_a32::fp_resume(s->fpscr); }");
        line("else { s->exit_kind = KELVO_EXIT_UNDEFINED; s->exit_address = " + hex(d_.pc) + "; }");
        line("if (s->exit_kind != KELVO_EXIT_NONE) return;");
        fill();
    } else if (kind == "system") {
        system();
    } else if (kind == "pld") {
        // A hint.
    } else if (kind == "coprocessor") {
        coprocessor();
    } else if (kind == "vfp_data") {
        vfp_data();
    } else if (kind == "vfp_transport") {
        vfp_transport();
    } else {
        undefined();
    }
    out_ += "    }\n";
}

}  // namespace

void emit_instruction(std::string& out, const DecodedInstruction& d, const EmitContext& context) {
    Emitter(out, d, context).emit();
}

void emit_straight_line(std::string& out, std::span<const DecodedInstruction> run, const EmitContext& context) {
    for (std::size_t i = 0; i < run.size();) {
        const VfpGroup group = vfp_group_at(run.subspan(i));
        if (group.length == 0) {
            emit_instruction(out, run[i++], context);
            continue;
        }
        const std::span<const DecodedInstruction> members = run.subspan(i, group.length);
        std::string inputs;
        for (const int n : group.inputs)
            inputs += (inputs.empty() ? "" : ", ") + Emitter(out, members.front(), context).vfp_value(n, group.double_precision);
        EmitContext in_group = context;
        in_group.vfp_group = true;
        out += "    if (kelvo_a32::in_group_window(" + inputs + ")) [[likely]] {\n";
        for (const DecodedInstruction& d : members) emit_instruction(out, d, in_group);
        out += "    } else {\n";
        for (const DecodedInstruction& d : members) emit_instruction(out, d, context);
        out += "    }\n";
        i += group.length;
    }
}

std::string generated_prelude() {
    return "#include \"kelvo_aot_architectural_state.h\"\n"
           "#include \"kelvo_native_a32_vfp_ops.h\"\n\n"
           "static inline std::uint64_t kelvo_d(std::uint32_t lo, std::uint32_t hi) {\n"
           "    return lo | (static_cast<std::uint64_t>(hi) << 32);\n}\n"
           "static inline void kelvo_set_d(std::uint32_t& lo, std::uint32_t& hi, std::uint64_t v) {\n"
           "    lo = static_cast<std::uint32_t>(v); hi = static_cast<std::uint32_t>(v >> 32);\n}\n"
           "// A double register's value from and to its two single slots in the state.\n"
           "static inline double kelvo_load_d(const std::uint32_t* pair) {\n"
           "    if constexpr (std::endian::native == std::endian::little) { double v; std::memcpy(&v, pair, 8); return v; }\n"
           "    return kelvo_a32::from_bits<double>(kelvo_d(pair[0], pair[1]));\n}\n"
           "static inline void kelvo_store_d(std::uint32_t* pair, double v) {\n"
           "    if constexpr (std::endian::native == std::endian::little) std::memcpy(pair, &v, 8);\n"
           "    else kelvo_set_d(pair[0], pair[1], kelvo_a32::to_bits<double>(v));\n}\n"
           "extern \"C\" void kelvo_whole_aot_dispatch(KelvoA32State* s);\n"
           "// A slot of the dispatch table: an entry address, its function, and\n"
           "// whether running the function touches no register outside the call\n"
           "// scratch set (r0-r3, r12, sp, lr, s0-s15).\n"
           "struct KelvoWholeAotSlot {\n    std::uint32_t address;\n    std::uint32_t scratch_only;\n"
           "    KelvoA32Function function;\n};\n"
           "// The slot of the translated function whose entry is `address`, or null.\n"
           "extern \"C\" const KelvoWholeAotSlot* kelvo_whole_aot_find(std::uint32_t address);\n\n";
}

// The register locals (`rN`, `sN`, `dN`) that `body` assigns: the emitter
// writes a local only with a statement `name = value`. A local never
// assigned always equals its slot in the state (loaded on entry and by
// every fill, and nothing else writes the state while the locals are live),
// so spilling it would store the value the slot already holds.
std::set<std::string> assigned_locals(const std::string& body) {
    std::set<std::string> names;
    for (std::size_t at = body.find(" = "); at != std::string::npos; at = body.find(" = ", at + 1)) {
        std::size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(body[start - 1]))) --start;
        if (start == at || start == 0) continue;
        const char kind = body[start - 1];
        if (kind != 'r' && kind != 's' && kind != 'd') continue;
        if (start >= 2) {
            const char before = body[start - 2];
            if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '>' || before == '.') continue;
        }
        names.insert(body.substr(start - 1, at - start + 1));
    }
    return names;
}

std::string function_text(const std::string& head, const std::string& body, const RegisterUse& use) {
    const std::set<std::string> assigned = assigned_locals(body);
    std::string spill = "s->n = f_n; s->z = f_z; s->c = f_c; s->v = f_v;";
    std::string fill = "f_n = s->n; f_z = s->z; f_c = s->c; f_v = s->v;";
    std::string declarations = "    std::uint32_t f_n = s->n, f_z = s->z, f_c = s->c, f_v = s->v;\n";
    if (use.fpscr) {
        spill += use.fp_flags ? " s->fpscr = kelvo_a32::fp_with_flags(fpscr, f_fp);" : " s->fpscr = fpscr;";
        fill += " fpscr = s->fpscr;";
        declarations += "    std::uint32_t fpscr = s->fpscr;\n";
    } else if (use.fp_flags) {
        spill += " s->fpscr = kelvo_a32::fp_with_flags(s->fpscr, f_fp);";
    }
    if (use.fp_flags) {
        fill += " f_fp = s->fpscr >> 28;";
        declarations += "    std::uint32_t f_fp = s->fpscr >> 28;\n";
    }
    // Around a call of a function whose registers are known: the flags and
    // the registers it may read or write (core mask C, single mask S) before
    // and after it, the others only when control does not come straight back.
    std::string spill_some = spill, spill_others, fill_some = fill;
    auto add = [&](const std::string& name, const std::string& condition, const std::string& store, const std::string& load) {
        if (assigned.count(name) && !store.empty()) {
            spill += " " + store;
            spill_some += " if (" + condition + ") " + store;
            spill_others += " if (!(" + condition + ")) " + store;
        }
        fill += " " + load;
        fill_some += " if (" + condition + ") " + load;
    };
    auto locals = [&](std::uint32_t mask, const char* local, const char* field, bool host) {
        std::string list;
        for (int i = 0; i < 32; ++i) {
            if (!(mask & (1u << i))) continue;
            const std::string name = local + std::to_string(i), slot = std::string("s->") + field + "[" + std::to_string(i) + "]";
            const std::string value = host ? "kelvo_a32::from_bits<float>(" + slot + ")" : slot;
            // A float single whose double is a local too is stored with the double.
            const bool with_double = host && ((use.wide >> (i / 2)) & 1u);
            add(name, std::string("((") + (field[0] == 'r' ? "C" : "S") + ") >> " + std::to_string(i) + ") & 1u",
                with_double ? "" : slot + " = " + (host ? "kelvo_a32::to_bits<float>(" + name + ")" : name) + ";", name + " = " + value + ";");
            list += (list.empty() ? "" : ", ") + name + " = " + value;
        }
        if (!list.empty()) declarations += std::string("    ") + (host ? "float " : "std::uint32_t ") + list + ";\n";
    };
    locals(use.core, "r", "r", false);
    locals(use.vfp, "s", "s", false);
    locals(use.narrow, "s", "s", true);
    std::string wide;
    for (int k = 0; k < 16; ++k) {
        if (!(use.wide & (1u << k))) continue;
        const std::string name = "d" + std::to_string(k), pair = "s->s + " + std::to_string(2 * k);
        const std::string value = "kelvo_load_d(" + pair + ")";
        add(name, "((S) >> " + std::to_string(2 * k) + ") & 3u", "kelvo_store_d(" + pair + ", " + name + ");", name + " = " + value + ";");
        wide += (wide.empty() ? "" : ", ") + name + " = " + value;
    }
    if (!wide.empty()) declarations += "    double " + wide + ";\n";
    std::string macros = "#define KELVO_SPILL " + spill + "\n#define KELVO_FILL " + fill + "\n";
    std::string undefs = "#undef KELVO_SPILL\n#undef KELVO_FILL\n";
    if (body.find("KELVO_SPILL_SOME(") != std::string::npos) {
        macros += "#define KELVO_SPILL_SOME(C, S) " + spill_some + "\n#define KELVO_SPILL_OTHERS(C, S)" + spill_others +
                  "\n#define KELVO_FILL_SOME(C, S) " + fill_some + "\n";
        undefs += "#undef KELVO_SPILL_SOME\n#undef KELVO_SPILL_OTHERS\n#undef KELVO_FILL_SOME\n";
    }
    return macros + head + " {\n" + declarations + "    std::uint8_t* const guest = s->memory;\n" + body + "}\n" + undefs;
}

std::string emit_body(EmitContext& context, const std::function<void(std::string&, const EmitContext&)>& emit) {
    RegisterUse& use = *context.use;
    use = {};
    context.wide = 0;
    context.narrow = 0;
    std::string body;
    emit(body, context);
    if (use.doubles == 0 && use.singles == 0) return body;
    context.wide = use.doubles;
    context.narrow = use.singles;
    use = {};
    body.clear();
    emit(body, context);
    return body;
}

std::string emit_block_function(const std::string& name, std::uint32_t base, std::span<const std::uint32_t> words) {
    struct Block {
        std::uint32_t base, end;
    } block{base, base + static_cast<std::uint32_t>(4 * words.size())};
    RegisterUse use;
    EmitContext context;
    context.use = &use;
    context.user = &block;
    context.resolve = [](const void* user, std::uint32_t address) {
        const Block& b = *static_cast<const Block*>(user);
        if (address >= b.base && address <= b.end && address % 4 == 0) return EmitTarget{EmitTarget::Local, "L_" + hex_name(address)};
        return EmitTarget{};
    };
    std::string body = emit_body(context, [&](std::string& out, const EmitContext& c) {
        // Labelled where a branch of the block lands, straight-line between.
        std::vector<DecodedInstruction> decoded;
        std::set<std::uint32_t> targets;
        for (std::size_t i = 0; i < words.size(); ++i) {
            decoded.push_back(decode_arm_word(words[i], base + static_cast<std::uint32_t>(4 * i)));
            if (decoded.back().target) targets.insert(*decoded.back().target);
        }
        for (std::size_t i = 0, start = 0; i <= words.size(); ++i) {
            const std::uint32_t pc = base + static_cast<std::uint32_t>(4 * i);
            if (i < words.size() && i > start && !targets.count(pc)) continue;
            emit_straight_line(out, std::span(decoded).subspan(start, i - start), c);
            if (i < words.size()) out += "L_" + hex_name(pc) + ":;\n";
            start = i;
        }
    });
    body += "L_" + hex_name(block.end) + ":;\n    KELVO_SPILL;\n    s->r[15] = " + hex(block.end) + ";\n";
    std::string out = function_text("static void " + name + "_body(KelvoA32State* s)", body, use);
    // Entered from host code: the floating-point environment as kelvo_whole_aot_run sets it.
    out += "extern \"C\" void " + name + "(KelvoA32State* s) {\n    std::fenv_t caller;\n"
           "    kelvo_a32::fp_enter(s->fpscr, caller);\n    " + name + "_body(s);\n    kelvo_a32::fp_leave(s->fpscr, caller);\n}\n";
    return out;
}

}  // namespace kelvo

// ------------------------------------------------------------ the program

namespace kelvo {
namespace {

constexpr const char* MANIFEST_NAME = "whole_aot_cpp_manifest.json";
constexpr const char* HEADER_NAME = "kelvo_whole_aot_generated.h";
constexpr const char* DISPATCH_NAME = "kelvo_whole_aot_dispatch.cpp";
// Emitting and comparing the files of one generation is spread over at most
// this many threads, one for every so many functions: a small program is
// generated on the calling thread alone, where starting threads would cost
// more than they save. A program at least this large in bytes is parsed while
// other threads read the rest.
constexpr unsigned MAX_GENERATION_THREADS = 16;
constexpr std::size_t FUNCTIONS_PER_THREAD = 256;
constexpr std::size_t OVERLAPPED_PROGRAM_BYTES = std::size_t{1} << 20;

std::string sha256_hex(std::string_view bytes) {
    return ::kelvo::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string read_bytes(const fs::path& path, const char* label) {
    try {
        return read_file_bytes(path);
    } catch (const fs::filesystem_error&) {
        throw WholeAotCppError(std::string("cannot read the ") + label + ": " + path.string());
    }
}

json parse_document(std::string_view bytes, const fs::path& path, const char* label, const char* format) {
    json document;
    try {
        document = json::parse(bytes);
    } catch (const json::exception& error) {
        throw WholeAotCppError(std::string("the ") + label + " is not valid JSON: " + error.what());
    }
    if (!document.is_object() || document.value("format", "") != format)
        throw WholeAotCppError(std::string("the ") + label + " is not a " + format + " document: " + path.string());
    return document;
}

// Whether the file at `path` holds exactly `bytes`: its size first, then its
// content piece by piece through `buffer`, which the caller keeps for reuse.
bool holds_bytes(const fs::path& path, std::string_view bytes, std::string& buffer) {
    std::error_code ignored;
    if (!fs::is_regular_file(path, ignored) || fs::file_size(path, ignored) != bytes.size()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WholeAotCppError("cannot read the generated file: " + path.string());
    constexpr std::size_t PIECE = std::size_t{1} << 20;
    buffer.resize(std::min(PIECE, bytes.size()));
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t size = std::min(PIECE, bytes.size() - at);
        in.read(buffer.data(), static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(in.gcount()) != size || bytes.compare(at, size, buffer.data(), size) != 0) return false;
        at += size;
    }
    return true;
}

// Writes the file unless it already holds exactly these bytes; true when written.
bool write_if_changed(const fs::path& path, const std::string& bytes, std::string& buffer) {
    if (holds_bytes(path, bytes, buffer)) return false;
    std::error_code ignored;
    std::random_device random;
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." + hex_name(random()) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.flush();
        if (!out) {
            out.close();
            fs::remove(temporary, ignored);
            throw WholeAotCppError("cannot write " + temporary.string());
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, ignored);
        throw WholeAotCppError("cannot write " + path.string() + ": " + error.message());
    }
    return true;
}

// Runs task(0) ... task(count - 1) on up to `threads` threads, each taking the
// next index in turn, and gives every thread its own `State`. After a failure
// no further index is started; the failure of the lowest index is raised,
// which is the one a serial run would have raised first, since every lower
// index had been started before it.
template <typename State, typename Task>
void for_each_index(std::size_t count, unsigned threads, Task task) {
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        State state{};
        for (std::size_t index; !failed.load() && (index = next.fetch_add(1)) < count;) {
            try {
                task(index, state);
            } catch (...) {
                failures[index] = std::current_exception();
                failed.store(true);
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        const std::size_t extra = std::min<std::size_t>(threads, count) - 1;
        for (std::size_t i = 0; i < extra; ++i) pool.emplace_back(work);
        work();
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// How many threads work on a program of `functions` functions.
unsigned generation_threads(std::size_t functions) {
    return std::clamp(std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(functions / FUNCTIONS_PER_THREAD)), 1u,
                      MAX_GENERATION_THREADS);
}

// Affinity placement: the shard depends on the entry address alone.
int shard_of(std::uint32_t entry, int shard_count) {
    std::uint64_t x = entry + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<int>(x % static_cast<std::uint64_t>(shard_count));
}

std::string function_name(std::uint32_t entry) { return "kelvo_fn_" + hex_name(entry); }

// Whether control can run on past the last instruction of a block: it is
// conditional, or it does not branch (a call returns to the next one).
bool runs_past(const DecodedInstruction& last) {
    const bool transfers = last.kind == "branch" || (last.kind == "indirect_branch" && last.opcode != "blx");
    return last.condition || !transfers;
}

struct Block {
    std::uint32_t pc = 0, end = 0;
    std::vector<std::uint32_t> jump_table_cases;
};

struct Function {
    std::uint32_t entry = 0;
    std::string name;
    std::vector<const Block*> blocks;
    std::uint32_t instructions = 0;
};


// The value, or a refusal naming it; `what` describes it and is only
// called on a refusal.
template <typename Optional, typename What>
auto& required(Optional& value, What what) {
    if (!value) malformed(what() + " is missing");
    return *value;
}

auto named(const char* what) {
    return [what] { return std::string(what); };
}

class ProgramView {
public:
    ProgramView(ProgramDocument& program, const json& selection, std::span<const std::uint8_t> code) : code_(code) {
        base_ = static_cast<std::uint32_t>(required(program.base, named("base")));
        const std::vector<ProgramBlock>& blocks = required(program.blocks, named("the block list"));
        blocks_.reserve(blocks.size());
        for (const ProgramBlock& b : blocks) {
            if (!(b.present & ProgramBlock::ID)) malformed("a block id is missing");
            const std::int64_t id = b.id;
            const auto of_block = [id](const char* what) { return "block " + std::to_string(id) + "'s " + what; };
            if (!(b.present & ProgramBlock::PC)) malformed(of_block("pc") + " is missing");
            if (!(b.present & ProgramBlock::END)) malformed(of_block("end_pc") + " is missing");
            Block block{static_cast<std::uint32_t>(b.pc), static_cast<std::uint32_t>(b.end), {}};
            if (block.end <= block.pc || block.pc < base_ || block.end - base_ > code.size() || (block.pc - base_) % 4 != 0)
                throw WholeAotCppError("program block " + std::to_string(id) + " lies outside the code image");
            if (!(b.present & ProgramBlock::SUCCESSORS)) malformed(of_block("successors") + " are missing");
            const auto cases = program.jump_table_cases.begin() + b.first_case;
            block.jump_table_cases.assign(cases, cases + b.cases);
            blocks_.emplace_back(id, std::move(block));
        }
        // By id; of blocks with the same id the first stands.
        const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (!std::is_sorted(blocks_.begin(), blocks_.end(), by_id)) std::stable_sort(blocks_.begin(), blocks_.end(), by_id);
        blocks_.erase(std::unique(blocks_.begin(), blocks_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                      blocks_.end());
        std::vector<std::uint32_t> selected;
        for (const json& f : selection.at("functions")) selected.push_back(f.at("entry").get<std::uint32_t>());
        std::sort(selected.begin(), selected.end());
        for (const ProgramFunction& f : required(program.functions, named("the function list"))) {
            const std::uint32_t entry = static_cast<std::uint32_t>(required(f.entry, named("a function entry")));
            if (!std::binary_search(selected.begin(), selected.end(), entry) || functions_.count(entry)) continue;
            Function function{entry, f.name, {}, 0};
            const auto& ids = required(f.blocks, [entry] { return "function " + hex_name(entry) + "'s block list"; });
            function.blocks.reserve(ids.size());
            for (const std::int64_t id : ids) {
                const auto found = std::lower_bound(blocks_.begin(), blocks_.end(), id,
                                                    [](const auto& block, std::int64_t key) { return block.first < key; });
                if (found == blocks_.end() || found->first != id)
                    throw WholeAotCppError("function " + hex_name(entry) + " names a missing block");
                function.blocks.push_back(&found->second);
                function.instructions += (found->second.end - found->second.pc) / 4;
            }
            std::sort(function.blocks.begin(), function.blocks.end(), [](const Block* a, const Block* b) { return a->pc < b->pc; });
            functions_.emplace(entry, std::move(function));
        }
        summarize();
    }

    const std::map<std::uint32_t, Function>& functions() const { return functions_; }

    // Whether running the function at `entry` touches no register outside
    // the call scratch set.
    bool scratch_only(std::uint32_t entry) const {
        const auto touched = touched_.find(entry);
        return touched != touched_.end() && touched->second.known && (touched->second.core & ~CALL_SCRATCH_CORE) == 0 &&
               (touched->second.singles & ~CALL_SCRATCH_SINGLES) == 0;
    }

    std::string emit(const Function& function) const {
        RegisterUse use;
        return emit(function, use);
    }

private:
    // The registers running a function can touch: its own locals, and those
    // of the functions it branches to, when it runs no code that is not known
    // in this way (no calls, supervisor calls or coprocessor callbacks; its
    // indirect branches leave it, and the caller spills the rest before it
    // dispatches anywhere).
    struct Touched {
        bool known = false;
        std::uint32_t core = 0, singles = 0;
    };

    void summarize() {
        // Each function on its own first, on several threads: emitting a
        // function that makes no calls reads no summary, so none is stored
        // until all are known.
        std::vector<const Function*> list;
        list.reserve(functions_.size());
        for (const auto& [entry, function] : functions_) list.push_back(&function);
        std::vector<Touched> own(list.size());
        std::vector<std::vector<std::uint32_t>> branches(list.size());
        for_each_index<char>(list.size(), generation_threads(list.size()), [&](std::size_t index, char&) {
            const Function& function = *list[index];
            std::set<std::uint32_t> labels;
            for (const Block* block : function.blocks) labels.insert(block->pc);
            auto branch_to = [&](std::uint32_t target) {
                if (!labels.count(target) && functions_.count(target)) branches[index].push_back(target);
            };
            for (const Block* block : function.blocks) {
                for (std::uint32_t pc = block->pc; pc < block->end; pc += 4) {
                    const DecodedInstruction d = decode_arm(code_, pc - base_, pc);
                    if (d.kind == "call" || d.kind == "svc" || d.kind == "coprocessor" || (d.kind == "indirect_branch" && d.opcode == "blx"))
                        return;
                    if (d.kind == "branch" && d.target) branch_to(*d.target);
                    if (pc + 4 == block->end && runs_past(d)) branch_to(block->end);
                }
            }
            RegisterUse use;
            emit(function, use);
            Touched& touched = own[index];
            touched = {true, use.core, use.vfp | use.narrow};
            for (int k = 0; k < 16; ++k)
                if (use.wide & (1u << k)) touched.singles |= 3u << (2 * k);
        });
        for (std::size_t index = 0; index < list.size(); ++index) touched_.emplace(list[index]->entry, own[index]);
        // Then what the functions they branch to touch, until nothing changes.
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t index = 0; index < list.size(); ++index) {
                Touched& touched = touched_.at(list[index]->entry);
                if (!touched.known) continue;
                for (std::uint32_t target : branches[index]) {
                    const Touched& other = touched_.at(target);
                    const Touched joined = other.known ? Touched{true, touched.core | other.core, touched.singles | other.singles} : Touched{};
                    if (joined.known != touched.known || joined.core != touched.core || joined.singles != touched.singles) {
                        touched = joined;
                        changed = true;
                        if (!touched.known) break;
                    }
                }
            }
        }
    }

    std::string emit(const Function& function, RegisterUse& use) const {
        struct Scope {
            const ProgramView* view;
            const Function* function;
            std::set<std::uint32_t> labels;
            std::set<std::string>* referenced;
        };
        std::set<std::string> referenced;
        Scope scope{this, &function, {}, &referenced};
        for (const Block* block : function.blocks) scope.labels.insert(block->pc);
        EmitContext context;
        context.use = &use;
        context.user = &scope;
        context.resolve = [](const void* user, std::uint32_t address) {
            const Scope& s = *static_cast<const Scope*>(user);
            if (s.labels.count(address)) return EmitTarget{EmitTarget::Local, "L_" + hex_name(address)};
            if (s.view->functions_.count(address)) {
                s.referenced->insert(function_name(address));
                EmitTarget target{EmitTarget::Function, function_name(address)};
                if (const auto touched = s.view->touched_.find(address); touched != s.view->touched_.end() && touched->second.known)
                    target.registers_known = true, target.core = touched->second.core, target.singles = touched->second.singles;
                return target;
            }
            return EmitTarget{};
        };
        context.indirect_targets = [](const void* user, std::uint32_t site) {
            const Scope& s = *static_cast<const Scope*>(user);
            for (const Block* block : s.function->blocks)
                if (site >= block->pc && site < block->end) return block->jump_table_cases;
            return std::vector<std::uint32_t>{};
        };
        const auto level = whole_aot_optimization_ir::function_level(function.instructions,
                                                                      static_cast<std::uint32_t>(function.blocks.size()));
        const std::string body = emit_body(context, [&](std::string& out, const EmitContext& c) {
            if (function.blocks.empty() || function.blocks.front()->pc != function.entry) out += "    goto L_" + hex_name(function.entry) + ";\n";
            std::uint32_t previous_end = 0;
            for (const Block* block : function.blocks) {
                if (block->pc < previous_end) continue;  // blocks never overlap; a repeated one is emitted once
                out += "L_" + hex_name(block->pc) + ":;\n";
                std::vector<DecodedInstruction> run;
                for (std::uint32_t pc = block->pc; pc < block->end; pc += 4) run.push_back(decode_arm(code_, pc - base_, pc));
                emit_straight_line(out, run, c);
                // Running off the end of the block: the next block, the next
                // function (a tail call) or an exit.
                const DecodedInstruction last = decode_arm(code_, block->end - 4 - base_, block->end - 4);
                if (runs_past(last)) Emitter(out, last, c).fall_through(block->end);
                previous_end = block->end;
            }
        });
        std::string out = "/* " + (function.name.empty() ? function_name(function.entry) : function.name) + " */\n";
        for (const std::string& callee : referenced)
            if (callee != function_name(function.entry)) out += "extern \"C\" void " + callee + "(KelvoA32State* s);\n";
        out += function_text("extern \"C\" " + whole_aot_optimization_ir::function_attributes(level) + "void " +
                                 function_name(function.entry) + "(KelvoA32State* s)",
                             body, use) +
               "\n";
        return out;
    }

    std::span<const std::uint8_t> code_;
    std::uint32_t base_ = 0;
    std::vector<std::pair<std::int64_t, Block>> blocks_;  // by id
    std::map<std::uint32_t, Function> functions_;
    std::map<std::uint32_t, Touched> touched_;
};

std::string header_text() {
    return "// Generated by the Kelvo whole-AOT C++ generator; do not edit.\n#pragma once\n\n" + generated_prelude() +
           "struct KelvoWholeAotEntry {\n    std::uint32_t address;\n    KelvoA32Function function;\n};\n"
           "extern \"C\" const KelvoWholeAotEntry kelvo_whole_aot_entries[];\n"
           "extern \"C\" const std::uint32_t kelvo_whole_aot_entry_count;\n"
           "// The translated function whose entry is `address`, or null.\n"
           "extern \"C\" KelvoA32Function kelvo_whole_aot_lookup(std::uint32_t address);\n"
           "// Runs from r[15] until exit_kind is set.\n"
           "extern \"C\" void kelvo_whole_aot_run(KelvoA32State* s);\n";
}

// The home slot of an entry address in a table of 2^bits slots (the same
// expression as the generated lookup's).
std::size_t dispatch_hash(std::uint32_t address, int bits) {
    return static_cast<std::uint32_t>(address * 0x9E3779B1u) >> (32 - bits);
}

std::string dispatch_text(const ProgramView& view) {
    const std::map<std::uint32_t, Function>& functions = view.functions();
    std::string out;
    for (const auto& [entry, function] : functions) out += "extern \"C\" void " + function_name(entry) + "(KelvoA32State* s);\n";
    out += "\nextern \"C\" const KelvoWholeAotEntry kelvo_whole_aot_entries[] = {\n";
    for (const auto& [entry, function] : functions) out += "    {" + hex(entry) + ", " + function_name(entry) + "},\n";
    out += "    {0xFFFFFFFFu, nullptr}};\n";
    out += "extern \"C\" const std::uint32_t kelvo_whole_aot_entry_count = " + std::to_string(functions.size()) + ";\n\n";
    // The lookup table: open addressing with linear probing over a power of
    // two at least twice the entry count; a slot holds an entry (address,
    // function and whether it keeps to the scratch registers, so a probe
    // reads one place) or nothing (a null function).
    int bits = 1;
    while ((std::size_t{1} << bits) < 2 * functions.size()) ++bits;
    std::vector<std::uint32_t> slots(std::size_t{1} << bits, 0);
    std::uint32_t index = 0;
    for (const auto& [entry, function] : functions) {
        std::size_t slot = dispatch_hash(entry, bits);
        while (slots[slot] != 0) slot = (slot + 1) & (slots.size() - 1);
        slots[slot] = ++index;
    }
    std::vector<std::uint32_t> entries;
    for (const auto& [entry, function] : functions) entries.push_back(entry);
    out += "static const KelvoWholeAotSlot kelvo_whole_aot_slots[" + std::to_string(slots.size()) + "] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) {
        out += i % 4 == 0 ? "\n    " : " ";
        if (slots[i] == 0) {
            out += "{0u, 0u, nullptr},";
        } else {
            const std::uint32_t entry = entries[slots[i] - 1];
            out += "{" + hex(entry) + ", " + (view.scratch_only(entry) ? "1u, " : "0u, ") + function_name(entry) + "},";
        }
    }
    out += "};\n\n";
    out += "extern \"C\" const KelvoWholeAotSlot* kelvo_whole_aot_find(std::uint32_t address) {\n"
           "    constexpr std::uint32_t MASK = " + std::to_string(slots.size() - 1) + "u;\n"
           "    for (std::uint32_t slot = (address * 0x9E3779B1u) >> " + std::to_string(32 - bits) + ";; slot = (slot + 1) & MASK) {\n"
           "        const KelvoWholeAotSlot& entry = kelvo_whole_aot_slots[slot];\n"
           "        if (entry.function == nullptr) return nullptr;\n"
           "        if (entry.address == address) return &entry;\n"
           "    }\n}\n\n"
           "extern \"C\" KelvoA32Function kelvo_whole_aot_lookup(std::uint32_t address) {\n"
           "    const KelvoWholeAotSlot* const slot = kelvo_whole_aot_find(address);\n"
           "    return slot != nullptr ? slot->function : nullptr;\n}\n";
    out += R"(

// A target the table does not know: the runtime's callback, else a stop.
[[gnu::noinline]] static KelvoA32Function kelvo_whole_aot_miss(KelvoA32State* s, std::uint32_t target) {
    KelvoA32Function function = nullptr;
    if (s->callbacks && s->callbacks->dispatch_miss) {
        kelvo_a32::fp_suspend(s->fpscr);
        function = s->callbacks->dispatch_miss(s, target);
        kelvo_a32::fp_resume(s->fpscr);
    }
    if (function == nullptr) {
        s->exit_kind = KELVO_EXIT_DISPATCH_MISS;
        s->exit_address = target;
    }
    return function;
}

extern "C" void kelvo_whole_aot_dispatch(KelvoA32State* s) {
    KelvoA32Function function = kelvo_whole_aot_lookup(s->r[15]);
    if (function == nullptr) [[unlikely]] {
        function = kelvo_whole_aot_miss(s, s->r[15]);
        if (function == nullptr) return;
    }
    [[clang::musttail]] return function(s);
}

extern "C" void kelvo_whole_aot_run(KelvoA32State* s) {
    std::fenv_t caller;
    kelvo_a32::fp_enter(s->fpscr, caller);
    while (s->exit_kind == KELVO_EXIT_NONE) kelvo_whole_aot_dispatch(s);
    kelvo_a32::fp_leave(s->fpscr, caller);
}
)";
    return out;
}

std::string shard_name(int index) {
    char text[48];
    std::snprintf(text, sizeof text, "kelvo_whole_aot_shard_%03d.cpp", index);
    return text;
}

}  // namespace

nlohmann::ordered_json generate(const fs::path& program_path, const fs::path& selection_path, const fs::path& code_path,
                                const fs::path& output_directory, int shard_count, const std::string& shard_strategy) {
    if (shard_count < 1 || shard_count > 512) throw WholeAotCppError("whole-AOT shard count must be between 1 and 512");
    if (shard_strategy != "affinity") throw WholeAotCppError("unsupported whole-AOT shard strategy: " + shard_strategy);
    const std::string program_bytes = read_bytes(program_path, "structural program");
    // While a large program is parsed, other threads hash it and read the
    // selection and the code; their failures are raised after the program's,
    // in the order of a serial reading.
    const auto overlap = program_bytes.size() >= OVERLAPPED_PROGRAM_BYTES ? std::launch::async : std::launch::deferred;
    auto program_sha256 = std::async(overlap, [&] { return sha256_hex(program_bytes); });
    auto selection_document = std::async(overlap, [&] {
        return parse_document(read_bytes(selection_path, "function selection"), selection_path, "function selection",
                              "kelvo_whole_aot_function_selection_v1");
    });
    auto code_image = std::async(overlap, [&] {
        std::string text = read_bytes(code_path, "code image");
        std::string digest = sha256_hex(text);
        return std::pair(std::move(text), std::move(digest));
    });
    ProgramDocument program = read_program(program_bytes, program_path);
    const json selection = selection_document.get();
    const auto [code_text, code_sha256] = code_image.get();
    if (program.code_sha256.value_or("") != code_sha256)
        throw WholeAotCppError("the structural program was made from another code image than " + code_path.string());
    const std::span<const std::uint8_t> code(reinterpret_cast<const std::uint8_t*>(code_text.data()), code_text.size());
    const ProgramView view(program, selection, code);

    // Placement first; for a large program the list of functions is built on
    // its own thread while the files are emitted.
    std::vector<std::vector<const Function*>> placement(static_cast<std::size_t>(shard_count));
    std::uint64_t instructions = 0;
    for (const auto& [entry, function] : view.functions()) {
        placement[static_cast<std::size_t>(shard_of(entry, shard_count))].push_back(&function);
        instructions += function.instructions;
    }
    auto function_list = std::async(overlap, [&] {
        nlohmann::ordered_json functions = nlohmann::ordered_json::array();
        functions.get_ref<nlohmann::ordered_json::array_t&>().reserve(view.functions().size());
        for (const auto& [entry, function] : view.functions()) {
            const auto level = whole_aot_optimization_ir::function_level(function.instructions,
                                                                          static_cast<std::uint32_t>(function.blocks.size()));
            functions.push_back({{"entry", entry}, {"name", function.name}, {"shard", shard_of(entry, shard_count)},
                                 {"instructions", function.instructions},
                                 {"optimization", whole_aot_optimization_ir::level_name(level)}});
        }
        return functions;
    });

    // Every file is emitted, compared and written on its own, several at a
    // time: memory holds one file's text per thread. The dispatch unit, the
    // largest single piece of work, goes first, then the header and the
    // shards in order; a failure is reported for the first failing file in
    // that order. The manifest's map and the counts are filled afterwards,
    // so they do not depend on the order in which the threads finish.
    fs::create_directories(output_directory);
    const std::string unit_prelude = "// Generated by the Kelvo whole-AOT C++ generator; do not edit.\n#include \"" +
                                     std::string(HEADER_NAME) + "\"\n\n";
    std::vector<std::string> names;
    if (shard_count > 1) names.push_back(DISPATCH_NAME);
    names.push_back(HEADER_NAME);
    for (int i = 0; i < shard_count; ++i) names.push_back(shard_name(i));
    const std::size_t first_shard = names.size() - static_cast<std::size_t>(shard_count);
    const auto text_of = [&](std::size_t index) {
        if (names[index] == DISPATCH_NAME) return unit_prelude + dispatch_text(view);
        if (names[index] == HEADER_NAME) return header_text();
        std::string text = unit_prelude;
        for (const Function* function : placement[index - first_shard]) text += view.emit(*function);
        if (shard_count == 1) text += dispatch_text(view);
        return text;
    };
    struct Published {
        bool written = false;
        std::string sha256;
    };
    std::vector<Published> published(names.size());
    for_each_index<std::string>(names.size(), generation_threads(view.functions().size()), [&](std::size_t index, std::string& buffer) {
        const std::string text = text_of(index);
        published[index] = {write_if_changed(output_directory / names[index], text, buffer), sha256_hex(text)};
    });
    nlohmann::ordered_json functions = function_list.get();
    int written = 0, unchanged = 0;
    json manifest_files = json::object();
    for (std::size_t i = 0; i < names.size(); ++i) {
        (published[i].written ? written : unchanged) += 1;
        manifest_files[names[i]] = std::move(published[i].sha256);
    }
    const std::set<std::string> current(names.begin(), names.end());
    // Units of an earlier generation with more shards would be compiled by
    // nothing but would confuse a reader: remove them.
    for (const auto& entry : fs::directory_iterator(output_directory)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("kelvo_whole_aot_") && name.ends_with(".cpp") && !current.count(name)) fs::remove(entry.path());
    }
    const json manifest = {{"format", "kelvo_whole_aot_cpp_v1"},
                           {"files", manifest_files},
                           {"shard_count", shard_count},
                           {"shard_strategy", shard_strategy},
                           {"program_sha256", program_sha256.get()},
                           {"code_sha256", code_sha256},
                           {"functions", functions.size()},
                           {"instructions", instructions}};
    std::string buffer;
    (write_if_changed(output_directory / MANIFEST_NAME, manifest.dump(2, ' ', true) + "\n", buffer) ? written : unchanged) += 1;

    // Room for every key first: a growing ordered object copies its values
    // (their keys are const), the list of functions among them.
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result.get_ref<nlohmann::ordered_json::object_t&>().reserve(6);
    result["format"] = "kelvo_whole_aot_cpp_v1";
    result["functions"] = std::move(functions);
    result["shard_count"] = shard_count;
    result["instructions"] = instructions;
    result["files_written"] = written;
    result["files_unchanged"] = unchanged;
    return result;
}

}  // namespace kelvo
