// Operand fields of decoded A32 and VFPv2 instructions. The decoder has
// already chosen the encoding row; this file reads the operand fields of
// that row's form from the raw word, family by family.
#include <string_view>

#include "kelvo_pack/arm_decode.h"

namespace kelvo {
namespace {

// Turns a raw instruction word into named operand fields plus the flags it reads and writes.
// fill_operands is the entry point: it clears the operands, picks a family function by kind and,
// for pc-writing forms, by opcode, then adds what spans families, namely the flags a condition
// tests and whether the pc is a source. The family functions share no state beyond the instruction
// passed in. They trust its raw, kind, opcode, setflags, condition and load, so those must be set
// before the call.
std::uint32_t bits(std::uint32_t word, int high, int low) { return (word >> low) & ((1u << (high - low + 1)) - 1u); }
bool bit(std::uint32_t word, int n) { return ((word >> n) & 1u) != 0; }
// Yields 0 to 15, so the signed byte cannot overflow; callers that add one for a register pair can
// reach 16 at most.
std::int8_t reg(std::uint32_t word, int low) { return static_cast<std::int8_t>(bits(word, low + 3, low)); }

// Matches whole names, so "smlal" does not match "smlalbb" and "qadd" does not match "qadd16";
// callers that want a whole group use starts_with instead.
bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (value == name) return true;
    return false;
}

bool is_data_opcode(std::string_view op) {
    return one_of(op, {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "tst", "teq", "cmp", "cmn", "orr",
                       "mov", "bic", "mvn"});
}

// The shift of a register operand with a 5-bit immediate amount.
void immediate_shift(ArmOperands& o, std::uint32_t type, std::uint32_t amount) {
    // The cast ties the enumerator order of ShiftType to the two-bit field: 0 LSL, 1 LSR, 2 ASR, 3
    // ROR.
    o.shift_type = static_cast<ShiftType>(type);
    o.shift_amount = static_cast<std::uint8_t>(amount);
    // A zero amount is a real zero for LSL alone. LSR and ASR encode a shift by 32 that way, and
    // ROR #0 encodes RRX, so a field of type 3 with amount 0 becomes Rrx with the amount left at
    // 0.
    if (amount == 0) {
        if (type == 1 || type == 2) o.shift_amount = 32;
        if (type == 3) o.shift_type = ShiftType::Rrx;
    }
}

// The caller passes the form because bit 25 means an immediate in data processing but a register
// offset in memory instructions.
void shifter_operand(ArmOperands& o, std::uint32_t r, bool immediate_form) {
    if (immediate_form) {
        o.immediate = true;
        // The eight-bit value is stored unrotated, next to an even right-rotation. For 0xE3A004FF
        // the value is 0xFF and the rotation field 4 gives 8, which stands for 0xFF000000.
        o.value = bits(r, 7, 0);
        o.rotation = static_cast<std::uint8_t>(bits(r, 11, 8) * 2);
        return;
    }
    o.rm = reg(r, 0);
    if (bit(r, 4)) {
        o.rs = reg(r, 8);
        // With the amount in a register, the zero-amount rewriting does not apply, so type 3 stays
        // a plain ROR here.
        o.shift_type = static_cast<ShiftType>(bits(r, 6, 5));
    } else {
        immediate_shift(o, bits(r, 6, 5), bits(r, 11, 7));
    }
}

void data_processing(DecodedInstruction& d, ArmOperands& o) {
    const std::uint32_t r = d.raw;
    const std::string_view op = d.opcode;
    const bool logical = one_of(op, {"and", "eor", "tst", "teq", "orr", "mov", "bic", "mvn"});
    // Compares and tests have no destination, and the moves below have no first source; leaving
    // those fields unset keeps later checks from seeing a register that is not used.
    if (!one_of(op, {"tst", "teq", "cmp", "cmn"})) o.rd = reg(r, 12);
    if (!one_of(op, {"mov", "mvn"})) o.rn = reg(r, 16);
    shifter_operand(o, r, bit(r, 25));
    // Logical operations leave V alone and take C from the shifter. C counts as written even when
    // the shifter passes the old carry through; the lines below then record it as read too.
    if (d.setflags) o.flags_written = logical ? (FLAG_N | FLAG_Z | FLAG_C) : FLAG_NZCV;
    if (one_of(op, {"adc", "sbc", "rsc"})) o.flags_read |= FLAG_C;
    // The shifter reads the carry for RRX, and passes it through when a
    // flag-setting logical operation shifts by zero.
    if (!o.immediate && o.shift_type == ShiftType::Rrx) o.flags_read |= FLAG_C;
    // An amount held in rs may be zero at run time, so the old carry has to count as read. MOVS
    // r0, r1 (LSL #0) reads C, while MOVS r0, r1, LSR #32 does not, because immediate_shift has
    // already turned its encoded 0 into 32.
    if (d.setflags && logical && !o.immediate && (o.rs != NO_REGISTER || o.shift_amount == 0)) o.flags_read |= FLAG_C;
    if (d.setflags && logical && o.immediate && o.rotation == 0) o.flags_read |= FLAG_C;
}

void multiply(DecodedInstruction& d, ArmOperands& o) {
    const std::uint32_t r = d.raw;
    const std::string_view op = d.opcode;
    o.rn = reg(r, 0);
    o.rm = reg(r, 8);
    // The prefix test adds the halfword forms such as "smlalbb". The 64-bit result is split over
    // rd_lo and rd_hi, and when accumulate is set the same pair is also an input.
    if (one_of(op, {"umull", "umlal", "smull", "smlal", "umaal", "smlald", "smlsld"}) || op.starts_with("smlal")) {
        o.rd_lo = reg(r, 12);
        o.rd_hi = reg(r, 16);
        o.accumulate = !one_of(op, {"umull", "smull"});
    } else {
        // Multiplies keep the destination in bits 16-19 and the accumulator in bits 12-15, the
        // reverse of where data processing puts rd and rn.
        o.rd = reg(r, 16);
        if (!one_of(op, {"mul", "smuad", "smusd", "smmul", "usad8"}) && !op.starts_with("smul")) {
            o.ra = reg(r, 12);
            o.accumulate = true;
        }
    }
    if (d.setflags) o.flags_written = FLAG_N | FLAG_Z;
    // The 32-bit accumulating forms set the sticky Q flag when the addition overflows; the 64-bit
    // "smlal" forms wrap without touching it.
    if (op.starts_with("smla") && !op.starts_with("smlal") && !op.starts_with("smlald")) o.flags_written |= FLAG_Q;
    if (one_of(op, {"smlad", "smlsd", "smuad", "smusd"})) o.flags_written |= FLAG_Q;
    // Halfword selections and the X/R bits.
    if (bits(r, 27, 24) == 1) {
        o.n_top = bit(r, 5);
        o.m_top = bit(r, 6);
        // In the word-by-halfword forms bit 5 tells SMLAW from SMULW and selects no half; the
        // first operand is the full register.
        if (op.starts_with("smlaw") || op.starts_with("smulw")) o.n_top = false;
    }
    // In this group bit 5 means rounding for the most-significant-word multiplies and a swap of
    // the second operand's halves for the dual ones.
    if (bits(r, 27, 24) == 7) {
        if (op.starts_with("smm"))
            o.round = bit(r, 5);
        else if (!op.starts_with("usad"))
            o.exchange = bit(r, 5);
    }
}

void single_transfer(DecodedInstruction& d, ArmOperands& o) {
    const std::uint32_t r = d.raw;
    const std::string_view op = d.opcode;
    o.rt = reg(r, 12);
    o.rn = reg(r, 16);
    o.pre_index = bit(r, 24);
    o.add = bit(r, 23);
    // Post-indexing updates the base regardless of bit 21, which in the word and byte forms then
    // marks a user-mode access instead.
    o.writeback = !o.pre_index || bit(r, 21);
    if (bits(r, 27, 26) == 1) {  // word and unsigned byte
        o.size = bit(r, 22) ? 1 : 4;
        o.user_mode = !o.pre_index && bit(r, 21);
        if (bit(r, 25)) {
            o.register_offset = true;
            // Clearing bit 4 makes shifter_operand take the immediate-amount path, since memory
            // offsets cannot be shifted by a register.
            shifter_operand(o, r & ~0x10u, false);
        } else {
            // The offset is an unsigned magnitude; its direction is kept apart in add.
            o.offset = bits(r, 11, 0);
        }
    } else {  // halfword, signed byte, doubleword
        o.size = one_of(op, {"ldrd", "strd"}) ? 8 : one_of(op, {"ldrsb"}) ? 1 : 2;
        o.sign_extend = one_of(op, {"ldrsb", "ldrsh"});
        if (o.size == 8) o.rt2 = static_cast<std::int8_t>(o.rt + 1);
        if (bit(r, 22)) {
            // The eight-bit offset is split around the opcode bits: high nibble 1 and low nibble 4
            // give 0x14, or 20 bytes.
            o.offset = (bits(r, 11, 8) << 4) | bits(r, 3, 0);
        } else {
            o.register_offset = true;
            o.rm = reg(r, 0);
        }
    }
}

void exclusive(DecodedInstruction& d, ArmOperands& o) {
    const std::uint32_t r = d.raw;
    const std::string_view op = d.opcode;
    o.rn = reg(r, 16);
    o.pre_index = true;
    // The last letter gives the width, so "ldrexd" is 8 and "swpb" is 1, while "ldrex" and "swp"
    // fall through to 4.
    o.size = op.ends_with("b") ? 1 : op.ends_with("h") ? 2 : op.ends_with("d") ? 8 : 4;
    if (op.starts_with("swp")) {
        // For a swap, rt receives the old memory value and rt2 supplies the value to store, so rt2
        // is not the second half of a pair here.
        o.rt = reg(r, 12);
        o.rt2 = reg(r, 0);
        return;
    }
    if (op.starts_with("strex")) {
        // STREX puts its success status in rd, and the value to store sits in the low bits, where
        // LDREX has no operand.
        o.rd = reg(r, 12);
        o.rt = reg(r, 0);
    } else {
        o.rt = reg(r, 12);
    }
    if (o.size == 8) o.rt2 = static_cast<std::int8_t>(o.rt + 1);
}

void media(DecodedInstruction& d, ArmOperands& o) {
    const std::uint32_t r = d.raw;
    const std::string_view op = d.opcode;
    o.rd = reg(r, 12);
    o.rm = reg(r, 0);
    // The families are told apart by a chain of early returns, and whatever reaches the end is
    // treated as parallel arithmetic, so a new opcode needs its own test before that point.
    if (op == "clz" || op.starts_with("rev")) return;
    if (one_of(op, {"qadd", "qsub", "qdadd", "qdsub"})) {
        o.rn = reg(r, 16);
        o.flags_written = FLAG_Q;
        return;
    }
    if (op == "ssat" || op == "usat") {
        o.rm = NO_REGISTER;
        o.rn = reg(r, 0);
        // SSAT encodes its width minus one and USAT the width itself: a field of 7 means 8 bits
        // for SSAT and 7 for USAT.
        o.saturate_to = static_cast<std::uint8_t>(bits(r, 20, 16) + (op == "ssat" ? 1 : 0));
        // Bit 6 picks ASR over LSL; going through immediate_shift makes an encoded ASR #0 a shift
        // by 32.
        immediate_shift(o, bit(r, 6) ? 2 : 0, bits(r, 11, 7));
        o.flags_written = FLAG_Q;
        return;
    }
    if (op == "ssat16" || op == "usat16") {
        o.rm = NO_REGISTER;
        o.rn = reg(r, 0);
        o.saturate_to = static_cast<std::uint8_t>(bits(r, 19, 16) + (op == "ssat16" ? 1 : 0));
        o.flags_written = FLAG_Q;
        return;
    }
    if (op == "pkhbt" || op == "pkhtb") {
        o.rn = reg(r, 16);
        immediate_shift(o, op == "pkhtb" ? 2 : 0, bits(r, 11, 7));
        return;
    }
    if (op.find("xt") != std::string_view::npos) {  // extends
        // A base field of 15 means a plain extend with nothing added. Leaving rn unset also keeps
        // fill_operands from reporting a pc read.
        if (bits(r, 19, 16) != 15) {
            o.rn = reg(r, 16);
            o.accumulate = true;
        }
        // The two-bit field counts bytes, giving rotations of 0, 8, 16 or 24.
        o.rotate = static_cast<std::uint8_t>(bits(r, 11, 10) * 8);
        return;
    }
    o.rn = reg(r, 16);
    // Has to return before the prefix test below, which would otherwise take "sel" for a signed
    // operation that writes GE.
    if (op == "sel") {
        o.flags_read = FLAG_GE;
        return;
    }
    // Parallel add/subtract: only the plain signed and unsigned forms set GE.
    if (op[0] == 's' || op[0] == 'u')
        if (op[1] != 'h' && op[1] != 'q') o.flags_written = FLAG_GE;
}

void vfp_data(DecodedInstruction& d, ArmOperands& o) {
    const std::uint32_t r = d.raw;
    const bool dbl = bit(r, 8);
    // Register numbers have five bits, a four-bit field and one stray bit. The stray bit is the
    // lowest for singles and the highest for doubles: field 3 with the bit set is 7 as a single
    // and 19 as a double.
    auto single_d = [&] { return static_cast<std::int8_t>((bits(r, 15, 12) << 1) | bits(r, 22, 22)); };
    auto double_d = [&] { return static_cast<std::int8_t>(bits(r, 15, 12) | (bits(r, 22, 22) << 4)); };
    auto single_m = [&] { return static_cast<std::int8_t>((bits(r, 3, 0) << 1) | bits(r, 5, 5)); };
    auto double_m = [&] { return static_cast<std::int8_t>(bits(r, 3, 0) | (bits(r, 5, 5) << 4)); };
    auto single_n = [&] { return static_cast<std::int8_t>((bits(r, 19, 16) << 1) | bits(r, 7, 7)); };
    auto double_n = [&] { return static_cast<std::int8_t>(bits(r, 19, 16) | (bits(r, 7, 7) << 4)); };
    o.double_precision = dbl;
    o.vd_double = dbl;
    o.vm_double = dbl;
    o.vd = dbl ? double_d() : single_d();
    const bool convert = d.opcode.starts_with("vcvt");
    if (!convert) {
        o.vm = dbl ? double_m() : single_m();
        // In the unary group bits 16-19 extend the opcode, so reading them as vn would invent a
        // source register.
        const bool unary = (r & 0x00B00000u) == 0x00B00000u;  // bit 22 is D
        if (!unary) o.vn = dbl ? double_n() : single_n();
        if (d.opcode == "vcmp" || d.opcode == "vcmpe") {
            o.compare_with_zero = bits(r, 19, 16) == 5;
            if (o.compare_with_zero) o.vm = NO_REGISTER;
            o.quiet_nan_exception = d.opcode == "vcmpe";
        }
        return;
    }
    const std::uint32_t opc2 = bits(r, 19, 16);
    // Bit 8 describes the source precision here, so the destination read above with that same
    // width must be read again with the other layout.
    if (opc2 == 7) {  // between precisions: the destination has the other one
        o.vd_double = !dbl;
        o.vd = o.vd_double ? double_d() : single_d();
        o.vm = dbl ? double_m() : single_m();
    } else if (opc2 == 8) {  // integer (in a single register) to floating point
        o.vm_double = false;
        o.vm = single_m();
        o.integer_signed = bit(r, 7);
    } else {  // floating point to integer (in a single register)
        o.vd_double = false;
        o.vd = single_d();
        o.vm = dbl ? double_m() : single_m();
        // Bit 16 is the low bit of the operation field: 13 converts to signed, 12 to unsigned.
        // With bit 7 clear, the rounding mode comes from the FPSCR.
        o.integer_signed = bit(r, 16);
        o.round_towards_zero = bit(r, 7);
    }
}

void vfp_transport(DecodedInstruction& d, ArmOperands& o) {
    const std::uint32_t r = d.raw;
    const std::string_view op = d.opcode;
    if (op == "vmrs" || op == "vmsr") {
        o.rt = reg(r, 12);
        o.system_register = static_cast<std::uint8_t>(bits(r, 19, 16));
        o.to_core = op == "vmrs";
        // Register 15 here names the APSR flags, not the pc.
        if (op == "vmrs" && o.rt == 15) o.flags_written = FLAG_NZCV;
        return;
    }
    if (op == "vldr" || op == "vstr" || op == "vldm" || op == "vstm") {
        const bool dbl = bit(r, 8);
        o.rn = reg(r, 16);
        o.double_precision = o.vd_double = dbl;
        o.vd = static_cast<std::int8_t>(dbl ? (bits(r, 15, 12) | (bits(r, 22, 22) << 4))
                                            : ((bits(r, 15, 12) << 1) | bits(r, 22, 22)));
        o.size = dbl ? 8 : 4;
        o.add = bit(r, 23);
        o.pre_index = bit(r, 24);
        if (op == "vldr" || op == "vstr") {
            o.offset = bits(r, 7, 0) * 4;
        } else {
            o.writeback = bit(r, 21);
            // The field counts words, so doubles take half of it. The odd count of the FLDMX/FSTMX
            // forms rounds down: 5 gives 2 registers.
            o.count = static_cast<std::uint8_t>(dbl ? bits(r, 7, 0) / 2 : bits(r, 7, 0));
            o.mode = o.pre_index ? BlockMode::DecrementBefore : BlockMode::IncrementAfter;
        }
        return;
    }
    o.to_core = bit(r, 20);
    o.rt = reg(r, 12);
    if (bits(r, 27, 24) == 0xE && !bit(r, 8)) {  // core <-> single
        // The VFP register sits in the vn position for both transfer directions; to_core tells
        // whether it is source or destination.
        o.vn = static_cast<std::int8_t>((bits(r, 19, 16) << 1) | bits(r, 7, 7));
        return;
    }
    if (bits(r, 27, 24) == 0xE) {  // core <-> half of a double
        o.vd = static_cast<std::int8_t>(bits(r, 19, 16) | (bits(r, 7, 7) << 4));
        o.vd_double = o.double_precision = true;
        // Reuses count as an index: 1 selects the upper word of the double, 0 the lower.
        o.count = bit(r, 21) ? 1 : 0;  // which half
        return;
    }
    // Two core registers <-> two singles or one double.
    o.rt2 = reg(r, 16);
    // For two singles, vm names the first and the second is the next register up.
    o.double_precision = o.vm_double = bit(r, 8);
    o.vm = static_cast<std::int8_t>(o.vm_double ? (bits(r, 3, 0) | (bits(r, 5, 5) << 4))
                                                : ((bits(r, 3, 0) << 1) | bits(r, 5, 5)));
}

void coprocessor(DecodedInstruction& d, ArmOperands& o) {
    const std::uint32_t r = d.raw;
    const std::string_view op = d.opcode;
    o.coprocessor = static_cast<std::uint8_t>(bits(r, 11, 8));
    // "mcrr" also starts with "mcr", so the two-register forms must be tested first.
    if (op.starts_with("mcrr") || op.starts_with("mrrc")) {
        o.rt = reg(r, 12);
        o.rt2 = reg(r, 16);
        o.opc1 = static_cast<std::uint8_t>(bits(r, 7, 4));
        o.crm = static_cast<std::uint8_t>(bits(r, 3, 0));
        o.to_core = op.starts_with("mrrc");
    } else if (op.starts_with("mcr") || op.starts_with("mrc")) {
        o.rt = reg(r, 12);
        o.opc1 = static_cast<std::uint8_t>(bits(r, 23, 21));
        o.crn = static_cast<std::uint8_t>(bits(r, 19, 16));
        o.crm = static_cast<std::uint8_t>(bits(r, 3, 0));
        o.opc2 = static_cast<std::uint8_t>(bits(r, 7, 5));
        o.to_core = op.starts_with("mrc");
        // An MRC to register 15 sets the condition flags and leaves the pc alone.
        if (o.to_core && o.rt == 15) o.flags_written = FLAG_NZCV;
    } else if (op.starts_with("cdp")) {
        o.opc1 = static_cast<std::uint8_t>(bits(r, 23, 20));
        o.crn = static_cast<std::uint8_t>(bits(r, 19, 16));
        o.rd = reg(r, 12);
        o.crm = static_cast<std::uint8_t>(bits(r, 3, 0));
        o.opc2 = static_cast<std::uint8_t>(bits(r, 7, 5));
    } else {  // LDC/STC
        o.rn = reg(r, 16);
        o.crn = static_cast<std::uint8_t>(bits(r, 15, 12));
        o.pre_index = bit(r, 24);
        o.add = bit(r, 23);
        o.writeback = bit(r, 21);
        o.offset = bits(r, 7, 0) * 4;
    }
}

void system(DecodedInstruction& d, ArmOperands& o) {
    const std::uint32_t r = d.raw;
    const std::string_view op = d.opcode;
    if (op == "mrs") {
        o.rd = reg(r, 12);
        o.spsr = bit(r, 22);
        // Reading the CPSR exposes the flags as data, so they count as inputs; the SPSR is a saved
        // copy and does not depend on them.
        if (!o.spsr) o.flags_read = FLAG_NZCV | FLAG_Q | FLAG_GE;
    } else if (op == "msr") {
        o.spsr = bit(r, 22);
        o.msr_mask = static_cast<std::uint8_t>(bits(r, 19, 16));
        if (bit(r, 25)) {
            o.immediate = true;
            o.value = bits(r, 7, 0);
            o.rotation = static_cast<std::uint8_t>(bits(r, 11, 8) * 2);
        } else {
            o.rm = reg(r, 0);
        }
        if (!o.spsr) {
            // Mask bit 3 selects the top byte, with NZCV and Q, and bit 2 the byte that holds GE.
            // A mask of 8 thus writes NZCV and Q but not GE.
            if (o.msr_mask & 8) o.flags_written |= FLAG_NZCV | FLAG_Q;
            if (o.msr_mask & 4) o.flags_written |= FLAG_GE;
        }
    }
}

}  // namespace

void fill_operands(DecodedInstruction& d) {
    ArmOperands& o = d.operands;
    // Starting from defaults matters: unused registers must compare equal to NO_REGISTER, and the
    // flag sets are built up with |=. Kinds without a branch below, such as "svc", keep these
    // defaults.
    o = ArmOperands{};
    const std::uint32_t r = d.raw;
    const std::string_view kind = d.kind;
    const std::string_view op = d.opcode;
    // Pc-writing instructions keep the opcode of their underlying form, so the data, load and
    // block cases must come before the bare "indirect_branch" case, which reads nothing but rm.
    if (kind == "data_processing" || (kind == "indirect_branch" && is_data_opcode(op))) {
        data_processing(d, o);
    } else if (kind == "multiply") {
        multiply(d, o);
    } else if (kind == "exclusive") {
        exclusive(d, o);
    } else if (kind == "memory" || kind == "memory_extra" ||
               (kind == "indirect_branch" && (op == "ldr" || op == "ldrt"))) {
        single_transfer(d, o);
    } else if (kind == "block_transfer" || (kind == "indirect_branch" && op == "ldm")) {
        o.rn = reg(r, 16);
        o.writeback = bit(r, 21);
        // Bit 22 with the pc in a load's list is the exception-return form, so user_mode is true
        // for that as well.
        o.user_mode = bit(r, 22);
        o.register_list = static_cast<std::uint16_t>(bits(r, 15, 0));
        // Relies on BlockMode being ordered by bits 24 and 23. PUSH {r4, lr}, 0xE92D4010, has 1
        // and 0 there, giving 2, which must be DecrementBefore; its list is 0x4010.
        o.mode = static_cast<BlockMode>(bits(r, 24, 23));
        o.size = 4;
    } else if (kind == "indirect_branch") {  // BX, BLX, BXJ (register)
        o.rm = reg(r, 0);
    } else if (kind == "media") {
        media(d, o);
    } else if (kind == "vfp_data") {
        vfp_data(d, o);
        if (op == "vcmp" || op == "vcmpe") o.flags_written = 0;  // FPSCR flags, not the APSR
    } else if (kind == "vfp_transport") {
        vfp_transport(d, o);
    } else if (kind == "coprocessor") {
        coprocessor(d, o);
    } else if (kind == "system") {
        system(d, o);
    } else if (kind == "pld") {
        o.rn = reg(r, 16);
        o.pre_index = true;
        o.add = bit(r, 23);
        if (bit(r, 25)) {
            o.register_offset = true;
            shifter_operand(o, r & ~0x10u, false);
        } else {
            o.offset = bits(r, 11, 0);
        }
    }
    // Comes after the family functions because some of them assign flags_read outright, which
    // would drop these bits. Opposite conditions share an entry: "ge" is 10 and "lt" is 11, and
    // both test N and V.
    if (d.condition) {
        static const std::uint8_t READS[16] = {FLAG_Z, FLAG_Z, FLAG_C, FLAG_C, FLAG_N, FLAG_N, FLAG_V, FLAG_V,
                                               FLAG_C | FLAG_Z, FLAG_C | FLAG_Z, FLAG_N | FLAG_V, FLAG_N | FLAG_V,
                                               FLAG_Z | FLAG_N | FLAG_V, FLAG_Z | FLAG_N | FLAG_V, 0, 0};
        o.flags_read |= READS[r >> 28];
    }
    // A stored register 15 is a source, but a loaded one is a destination, hence the check on
    // load.
    o.reads_pc = o.rn == 15 || o.rm == 15 || o.rs == 15 || o.ra == 15 ||
                 ((kind == "memory" || kind == "memory_extra") && !d.load && o.rt == 15);
    if (kind == "vfp_transport" && op == "vmsr" && o.rt == 15) o.reads_pc = true;
    // With to_core clear, the core registers are the sources of the transfer. The load and store
    // forms are left out because their base register is already covered by the rn test.
    if (kind == "vfp_transport" && !o.to_core && op != "vldr" && op != "vstr" && op != "vldm" && op != "vstm" &&
        (o.rt == 15 || o.rt2 == 15))
        o.reads_pc = true;
}

}  // namespace kelvo
