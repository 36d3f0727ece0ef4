// Kelvo A32 classifiers: which instruction words the game module's block
// executor handles, and how. Include as "kelvo_pack/arm_ir.h".
//
// They agree with decode_arm (arm_decode.h): a word is core-supported when it
// decodes, in ARM state, to one of the core kinds below; VFP words are
// transport or scalar words; nothing else (undefined words, coprocessor
// instructions other than CP15 register transfers, BLX immediate into Thumb
// code, the privileged and endianness-changing system instructions) is
// supported.
//
//   kind                                    supported by     category
//   data_processing, multiply, media        arm_core         "alu"
//   memory, memory_extra, block_transfer,   arm_core         "memory"
//   exclusive
//   branch, call (ARM target)               arm_core         "alu"
//   indirect_branch                         arm_core         by its form: loads
//                                                            "memory", others "alu"
//   svc, system, pld, CP15 MCR/MRC          arm_core         "system"
//   (except cps, setend, srs, rfe, smc, bxj, which are unsupported)
//
// Only what user code may run is supported: CP15 transfers are limited to the
// thread ID registers (MRC/MCR c13, c0, 2; MRC c13, c0, 3) and the c7
// barriers (MCR c7, c10, 4/5; c7, c5, 4); MRS of the SPSR, MSR of the SPSR or
// of CPSR fields other than the flags (f, s), LDM/STM with the S bit (user
// registers, exception return) and data processing into the pc with S set
// (exception return) are unsupported.
//   vfp_transport                           arm_vfp_transport
//   vfp_data                                arm_vfp_scalar
#pragma once

#include <cstdint>
#include <string>

namespace kelvo {

bool arm_core_supported(std::uint32_t raw);
bool arm_vfp_transport_supported(std::uint32_t raw);
bool arm_vfp_scalar_supported(std::uint32_t raw);

// Whether one of the three executor paths above runs a decoded word: the
// classifiers together, for a caller that has decoded the word already.
struct DecodedInstruction;
bool arm_supported(const DecodedInstruction& decoded);

// "system", "alu" or "memory" for every word that arm_core_supported accepts;
// throws std::invalid_argument for any other word.
std::string arm_core_runtime_category(std::uint32_t raw);

}  // namespace kelvo
