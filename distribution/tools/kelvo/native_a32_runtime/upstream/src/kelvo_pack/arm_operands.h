// Kelvo A32 operands: every operand of a decoded instruction as a field, so
// that the C++ generator never re-extracts bits. Include as
// "kelvo_pack/arm_operands.h"; DecodedInstruction::operands holds one.
//
// Register numbers are 0-15 (NO_REGISTER when the instruction has no such
// operand). VFP registers are numbered in their own precision: s0-s31 for
// single, d0-d15 for double precision.
#pragma once

#include <cstdint>

namespace kelvo {

struct DecodedInstruction;

inline constexpr std::int8_t NO_REGISTER = -1;

enum class ShiftType : std::uint8_t { Lsl, Lsr, Asr, Ror, Rrx };

// Flag masks for ArmOperands::flags_read / flags_written.
enum ArmFlag : std::uint8_t {
    FLAG_N = 1, FLAG_Z = 2, FLAG_C = 4, FLAG_V = 8, FLAG_Q = 16, FLAG_GE = 32,
    FLAG_NZCV = FLAG_N | FLAG_Z | FLAG_C | FLAG_V,
};

// Block transfer modes by the P and U bits.
enum class BlockMode : std::uint8_t { DecrementAfter, IncrementAfter, DecrementBefore, IncrementBefore };

struct ArmOperands {
    std::int8_t rd = NO_REGISTER;
    std::int8_t rn = NO_REGISTER;
    std::int8_t rm = NO_REGISTER;
    std::int8_t rs = NO_REGISTER;
    std::int8_t rt = NO_REGISTER;    // transferred register (loads, stores, VFP transfers, MRC/MCR)
    std::int8_t rt2 = NO_REGISTER;   // second register of LDRD/STRD/LDREXD/VMOV pairs/MRRC
    std::int8_t rd_lo = NO_REGISTER;
    std::int8_t rd_hi = NO_REGISTER;
    std::int8_t ra = NO_REGISTER;    // accumulator of the multiplies

    // Shifter operand of data processing, word transfers (scaled register)
    // and PKH/SSAT/USAT. An immediate operand (`immediate`) is `value`,
    // rotated right by `rotation`; a nonzero rotation makes the carry-out
    // bit 31 of `value`. A register operand is `rm` shifted by `shift_amount`
    // (1-32; LSR/ASR #32 are written as 32, LSL #0 as 0, RRX as type Rrx)
    // or, when `rs` is set, by the bottom byte of `rs`.
    bool immediate = false;
    std::uint32_t value = 0;
    std::uint8_t rotation = 0;
    ShiftType shift_type = ShiftType::Lsl;
    std::uint8_t shift_amount = 0;

    // Single transfers (LDR/STR and their byte, halfword, doubleword,
    // exclusive and VFP forms) and PLD.
    bool pre_index = false;
    bool writeback = false;       // the base register is written back
    bool add = true;              // the offset is added
    bool register_offset = false; // offset is `rm` (shifted as above)
    std::uint32_t offset = 0;     // magnitude of an immediate offset
    std::uint8_t size = 0;        // bytes per element: 1, 2, 4 or 8
    bool sign_extend = false;
    bool user_mode = false;       // LDRT/STRT and friends; LDM/STM with the S bit

    // Block transfers (LDM/STM, VLDM/VSTM).
    std::uint16_t register_list = 0;
    BlockMode mode = BlockMode::IncrementAfter;

    std::uint8_t flags_read = 0;
    std::uint8_t flags_written = 0;

    // Media and multiply fields.
    std::uint8_t saturate_to = 0;  // SSAT/USAT bit position (1-32 signed, 0-31 unsigned)
    std::uint8_t rotate = 0;       // extend rotation in bits: 0, 8, 16, 24
    bool exchange = false;         // X bit of the dual multiplies (SMUAD X, SMLALDX...)
    bool round = false;            // R bit of SMMUL/SMMLA/SMMLS
    bool n_top = false;            // halfword multiplies: top half of Rn (x = t)
    bool m_top = false;            // top half of Rm (y = t)
    bool accumulate = false;       // MLA, SMLA.., the *A extends

    // VFP operands: numbers in the instruction's precision; `double_precision`
    // is the precision of the operation (for conversions the source's, see
    // `vd_double`). Transfers: `to_core` is the VFP-to-core direction.
    std::int8_t vd = NO_REGISTER;
    std::int8_t vn = NO_REGISTER;
    std::int8_t vm = NO_REGISTER;
    bool double_precision = false;
    bool vd_double = false;
    bool vm_double = false;
    bool to_core = false;
    std::uint8_t system_register = 0;  // VMRS/VMSR register number (1 = FPSCR)
    bool round_towards_zero = false;   // VCVT to integer ignores the FPSCR mode
    bool integer_signed = false;       // the integer side of a VCVT
    bool quiet_nan_exception = false;  // VCMPE: any NaN raises invalid operation
    bool compare_with_zero = false;
    std::uint8_t count = 0;            // VLDM/VSTM registers (in the precision)

    // Coprocessor register transfers (CP15 and others).
    std::uint8_t coprocessor = 0;
    std::uint8_t opc1 = 0, crn = 0, crm = 0, opc2 = 0;

    // MSR: field mask (c=1, x=2, s=4, f=8) and whether the SPSR is named.
    std::uint8_t msr_mask = 0;
    bool spsr = false;

    bool reads_pc = false;  // the pc is a source operand (reads pc + 8)
};

// Fills d.operands from d.raw and the decoded kind and opcode. Called by the
// decoder for every valid instruction.
void fill_operands(DecodedInstruction& d);

}  // namespace kelvo
