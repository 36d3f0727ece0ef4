// Kelvo A32 decoder: one ARMv6K instruction word (ARM state, with the v6K
// media, saturating and exclusive instructions, and VFPv2) to a
// DecodedInstruction.
//
// Include as "kelvo_pack/arm_decode.h" (the include root is upstream/src).
//
// The decoder is table-driven: every encoding it knows is one row of the
// table in arm_decode.cpp (mask, value, kind, opcode, architecture version).
// A word that matches no row, or breaks the operand constraints of its row,
// is decoded as kind "undefined".
//
// Kinds (DecodedInstruction::kind):
//   "data_processing"  AND..MVN with every shifter operand form; `imm` is the
//                      rotated immediate of the immediate form (absent for
//                      the register forms). An instruction that writes the pc
//                      is "indirect_branch" instead (see below).
//   "multiply"         MUL/MLA, the long multiplies, UMAAL, the signed
//                      halfword and dual multiplies, SMMUL/SMMLA/SMMLS, USAD8.
//   "memory"           LDR/STR of a word, every addressing mode; `imm` is the
//                      signed byte offset of the immediate forms (negative for
//                      a subtracted offset), absent for register offsets.
//   "memory_extra"     LDRB/STRB, LDRH/STRH, LDRSB/LDRSH, LDRD/STRD and the
//                      user-mode (T) forms, every addressing mode; `imm` as above.
//   "block_transfer"   LDM/STM in all four modes, user-register forms (PUSH/POP
//                      are STMDB/LDMIA of sp); `imm` is the register mask.
//   "exclusive"        LDREX/STREX (word, byte, halfword, doubleword), SWP/SWPB.
//   "media"            parallel add/subtract, saturation (SSAT/USAT and
//                      QADD..QDSUB), packing, extension, reversal, SEL.
//   "branch"           B; `target` is the destination, `imm` the signed byte
//                      offset from the instruction's address plus 8.
//   "call"             BL and BLX (immediate), as B; `thumb_target` is true for
//                      BLX (immediate), which enters Thumb state at `target`.
//   "indirect_branch"  BX, BLX (register) and every other instruction that
//                      writes the pc from a register or memory: MOV/ADD/... pc,
//                      LDR pc, LDM with pc in the list, and the like. Their
//                      `opcode` and `load` are those of the underlying form.
//   "svc"              SVC; `imm` is the 24-bit comment field.
//   "system"           MRS, MSR, CPS, SETEND, SRS, RFE, BKPT, SMC, CLREX, the
//                      hints NOP/YIELD/WFE/WFI/SEV and the reserved hints
//                      (opcode "hint", executed as NOP); `imm` is the value of
//                      MSR (immediate) and the comment of BKPT and SMC.
//   "coprocessor"      MCR/MRC/MCRR/MRRC/CDP/LDC/STC to coprocessors other
//                      than the VFP (CP10/CP11), e.g. CP15 barriers.
//   "vfp_transport"    VFP register transfers: VMOV between core and VFP
//                      registers, VMRS/VMSR (`setflags` for VMRS APSR_nzcv),
//                      VLDR/VSTR (`imm` the signed byte offset), VLDM/VSTM
//                      (VPUSH/VPOP; `imm` the word count; an odd count of
//                      doubles is the FLDMX/FSTMX form, mnemonic "fldmiax"...).
//   "vfp_data"         VFP data processing: VADD, VSUB, VMUL, VNMUL, VDIV,
//                      VMLA/VMLS/VNMLA/VNMLS, VABS, VNEG, VSQRT, VMOV
//                      (register), VCMP/VCMPE, VCVT.
//   "pld"              PLD (a hint; unconditional space); `imm` as for loads.
//   "undefined"        not an ARMv6K/VFPv2 instruction (includes UDF and the
//                      encodings that later architectures define).
//
// `opcode` is the operation's lower-case base name ("mov", "add", "ldr",
// "ldrb", "ldm", "bl", "blx", "bx", "vadd", "mrs", ...); `mnemonic` is the
// assembler mnemonic without the condition: `opcode` with an "s" when the
// flags are set, the block-transfer mode ("ldmia", "stmdb"), the VFP type
// (".f32", ".f64"; ".32"/".64" for VLDR/VSTR). `state` is always "arm" for
// this decoder. `architecture` names the revision that introduced the
// encoding: "v4", "v5", "v5te", "v5tej", "v6", "v6k" or "vfpv2".
//
// Encodings whose should-be-one/zero fields are wrong, or that name register
// combinations the architecture leaves unpredictable in a way no compiler
// emits (an empty register list, a register pair starting at r14/r15), are
// "undefined": the structural builder relies on this to tell data from code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kelvo_pack/arm_operands.h"

namespace kelvo {

struct DecodedInstruction {
    std::string kind;
    std::string opcode;
    std::string mnemonic;
    std::string state = "arm";
    std::uint32_t raw = 0;
    std::uint32_t pc = 0;
    std::optional<std::int64_t> imm;      // see the kinds above
    std::optional<std::uint32_t> target;  // direct branch or call destination
    bool thumb_target = false;            // `target` is Thumb code (BLX immediate)
    bool load = false;                    // reads memory into registers
    bool setflags = false;                // S bit / writes the condition flags
    // "eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt",
    // "gt", "le"; absent for AL and for the unconditional (0b1111) space.
    std::optional<std::string> condition;

    // Extras that the structural builder uses.
    bool writes_pc = false;                // the pc is a destination
    std::optional<std::uint32_t> literal;  // address that a pc-relative load reads
    std::uint8_t literal_bytes = 0;        // bytes read at `literal` (1, 2, 4, 8)
    std::string architecture;              // lowest revision: "v4", "v5", "v6", "v6k", "vfpv2"

    ArmOperands operands;                  // every operand as a field (arm_operands.h)

    bool valid() const { return kind != "undefined"; }
};

// Decodes the little-endian word at byte `offset` of `code`, whose guest
// address is `address`. Throws std::out_of_range when the word does not lie
// inside `code` and std::invalid_argument when `offset` is not a multiple of 4.
DecodedInstruction decode_arm(std::span<const std::uint8_t> code, std::size_t offset, std::uint32_t address);

// The same for a word already read.
DecodedInstruction decode_arm_word(std::uint32_t raw, std::uint32_t address);

// Condition field names, indexed by bits 28-31 ("al" for 14, "" for 15).
const char* condition_name(std::uint32_t condition_bits);

}  // namespace kelvo
