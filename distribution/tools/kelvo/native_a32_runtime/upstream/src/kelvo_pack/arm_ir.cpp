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

// The CP15 registers that user code may reach on an ARMv6K application
// processor: the thread ID registers (TPIDRURW read and write, TPIDRURO read)
// and the barrier operations of c7 (prefetch flush, data synchronisation and
// data memory barrier).
bool user_cp15_access(std::uint32_t raw, bool read) {
    const std::uint32_t opc1 = (raw >> 21) & 7u, crn = (raw >> 16) & 15u, rt = (raw >> 12) & 15u;
    const std::uint32_t crm = raw & 15u, opc2 = (raw >> 5) & 7u;
    if (opc1 != 0 || rt == 15) return false;
    if (crn == 13 && crm == 0) return opc2 == 2 || (read && opc2 == 3);
    if (crn == 7 && !read) return (crm == 10 && (opc2 == 4 || opc2 == 5)) || (crm == 5 && opc2 == 4);
    return false;
}

// Forms that need a privileged mode: the SPSR, CPSR fields other than the
// flags (mode, interrupt masks, endianness), the user-register and
// exception-return block transfers (S bit) and the exception returns of data
// processing into the pc with S set.
bool privileged(const DecodedInstruction& d) {
    const std::uint32_t r = d.raw;
    if (d.opcode == "mrs") return (r & (1u << 22)) != 0;
    if (d.opcode == "msr") return (r & (1u << 22)) != 0 || (r & 0x00030000u) != 0;
    if (d.kind == "block_transfer" || d.opcode == "ldm" || d.opcode == "stm") return (r & (1u << 22)) != 0;
    if (d.kind == "indirect_branch" && (r & 0x0C000000u) == 0 && d.setflags) return true;
    return false;
}

// "system", "alu", "memory" or "" when the core executor does not handle the word.
const char* core_category(const DecodedInstruction& d) {
    if (d.state != "arm" || !d.valid() || unsupported_opcode(d.opcode) || privileged(d)) return "";
    const std::string_view kind = d.kind;
    if (kind == "data_processing" || kind == "multiply" || kind == "media" || kind == "branch") return "alu";
    if (kind == "call") return d.thumb_target ? "" : "alu";
    if (kind == "memory" || kind == "memory_extra" || kind == "block_transfer" || kind == "exclusive")
        return "memory";
    if (kind == "indirect_branch") return d.load ? "memory" : "alu";
    if (kind == "svc" || kind == "system" || kind == "pld") return "system";
    // CP15 register transfers (barriers, thread id registers) only.
    if (kind == "coprocessor")
        return (d.opcode == "mcr" || d.opcode == "mrc") && ((d.raw >> 8) & 15u) == 15u &&
                       user_cp15_access(d.raw, d.opcode == "mrc")
                   ? "system"
                   : "";
    return "";
}

}  // namespace

bool arm_supported(const DecodedInstruction& d) {
    return *core_category(d) != '\0' || (d.state == "arm" && (d.kind == "vfp_transport" || d.kind == "vfp_data"));
}

bool arm_core_supported(std::uint32_t raw) { return *core_category(decode_arm_word(raw, 0)) != '\0'; }

bool arm_vfp_transport_supported(std::uint32_t raw) { return decode_arm_word(raw, 0).kind == "vfp_transport"; }

bool arm_vfp_scalar_supported(std::uint32_t raw) { return decode_arm_word(raw, 0).kind == "vfp_data"; }

std::string arm_core_runtime_category(std::uint32_t raw) {
    const char* category = core_category(decode_arm_word(raw, 0));
    if (*category == '\0') throw std::invalid_argument("A32 word is not a supported core instruction");
    return category;
}

}  // namespace kelvo
