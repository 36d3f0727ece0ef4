// Kelvo A32 classifiers, answered from the decoder so that both always agree.
#include "kelvo_pack/arm_ir.h"

#include <stdexcept>
#include <string_view>

#include "kelvo_pack/arm_decode.h"

namespace kelvo {
namespace {

// Instructions of the system kinds that the block executor does not run:
// privileged state changes (CPS, SRS, RFE, SMC), Jazelle (BXJ) and SETEND,
// which would change the data endianness of every later access.
bool unsupported_opcode(std::string_view opcode) {
    return opcode == "cps" || opcode == "srs" || opcode == "rfe" || opcode == "smc" || opcode == "bxj" ||
           opcode == "setend";
}

// "system", "alu", "memory" or "" when the core executor does not handle the word.
const char* core_category(const DecodedInstruction& d) {
    if (d.state != "arm" || !d.valid() || unsupported_opcode(d.opcode)) return "";
    const std::string_view kind = d.kind;
    if (kind == "data_processing" || kind == "multiply" || kind == "media" || kind == "branch") return "alu";
    if (kind == "call") return d.thumb_target ? "" : "alu";
    if (kind == "memory" || kind == "memory_extra" || kind == "block_transfer" || kind == "exclusive")
        return "memory";
    if (kind == "indirect_branch") return d.load ? "memory" : "alu";
    if (kind == "svc" || kind == "system" || kind == "pld") return "system";
    // CP15 register transfers (barriers, thread id registers) only.
    if (kind == "coprocessor")
        return (d.opcode == "mcr" || d.opcode == "mrc") && ((d.raw >> 8) & 15u) == 15u ? "system" : "";
    return "";
}

}  // namespace

bool arm_core_supported(std::uint32_t raw) { return *core_category(decode_arm_word(raw, 0)) != '\0'; }

bool arm_vfp_transport_supported(std::uint32_t raw) { return decode_arm_word(raw, 0).kind == "vfp_transport"; }

bool arm_vfp_scalar_supported(std::uint32_t raw) { return decode_arm_word(raw, 0).kind == "vfp_data"; }

std::string arm_core_runtime_category(std::uint32_t raw) {
    const char* category = core_category(decode_arm_word(raw, 0));
    if (*category == '\0') throw std::invalid_argument("A32 word is not a supported core instruction");
    return category;
}

}  // namespace kelvo
