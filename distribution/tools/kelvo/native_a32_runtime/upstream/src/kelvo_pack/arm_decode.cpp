// Kelvo A32 decoder. The encoding table below is the one list of what the
// decoder knows; every row names its mask, value, kind, opcode, architecture
// revision and the operand form that fills in the remaining fields. Rows are
// tried in order, so more specific encodings stand before the general ones
// that share their bits (the multiply and miscellaneous spaces before data
// processing, VFP before the generic coprocessor rows).
//
// Where an encoding has "should be one/zero" fields, the mask includes them:
// a violation is unpredictable on the processor and never emitted by a
// compiler, so such a word is far more likely data than code. Fields that
// disassemblers conventionally ignore (the SBO nibble of the parallel
// add/subtract group, the rotation field's neighbours in the extends) stay
// free. Encodings that later revisions allocate (MOVW/MOVT, bit-field
// instructions, barriers, Advanced SIMD, VFPv3 immediates and fixed-point
// conversions, ...) match no row and decode as "undefined".
#include "kelvo_pack/arm_decode.h"

#include <stdexcept>
#include <vector>

namespace kelvo {
namespace {

// Decided once per word from bits 31-28. Most conditional masks leave those bits out, so the mask
// alone cannot separate the two spaces: 0xFA000000 also fits the mask and value of the "b" row,
// and only the space check in decode_arm_word sends it on to "blx".
enum class Space { Conditional, Unconditional };

// Rows share a form when the same work remains after the match. Each value needs a case in
// apply_form; one without a case falls through to its final return, and the rows using it decode
// as undefined.
enum class Form {
    DataImm, DataReg, DataRegShift,
    Multiply, MultiplyLong, HalfMultiply, DualMultiply, MultiplyRa,
    Swap, LoadExclusive, StoreExclusive,
    Word, WordReg, Extra, ExtraReg,
    Block,
    Branch, BranchLink, BranchExchange, BranchLinkImm,
    Mrs, MsrReg, MsrImm, Hint,
    Alu,          // register-only ALU forms: CLZ, QADD.., media
    Extend,       // SXTAB.. (Rn = pc names the non-accumulating form)
    Bkpt, Svc, Smc,
    VfpData, VfpCompareZero, VfpConvert, VfpCore, VfpStatus, VfpScalar, VfpPair, VfpLoadStore, VfpBlock,
    CoprocLoadStore, CoprocRegister, CoprocPair, CoprocData,
    Cps, Setend, PldImm, PldReg, Clrex, Srs, Rfe,
};

// A word matches when raw & mask equals value, so a bit set in value but missing from mask makes
// the row unreachable. Bits left out of the mask are operands or variants that the form must read
// or check.
struct Row {
    std::uint32_t mask;
    std::uint32_t value;
    Space space;
    const char* kind;
    const char* opcode;
    const char* architecture;
    Form form;
    // Which field is tested depends on the form: bits 15-12 for DualMultiply and MultiplyRa, bits
    // 19-16 for Extend. Null keeps the row's opcode even when the field is 15, as for smmls.
    const char* alternate = nullptr;  // opcode when the accumulator/base field is 15
};

constexpr Space C = Space::Conditional;
constexpr Space U = Space::Unconditional;

// Indexed by bits 24-21 of the word. The order matters beyond the names: build_table shifts the
// index into those bits, and is_compare and the tests for 13 and 15 rely on the same numbering.
const char* const DATA_OPCODES[16] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                                      "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"};

bool is_compare(std::uint32_t op) { return op >= 8 && op <= 11; }

// The first matching row is final. When its form then rejects the word, decode_arm_word stops
// instead of trying later rows, so a new row must stand before each broader row that covers its
// words, and must not itself swallow words meant for a later one.
std::vector<Row> build_table() {
    std::vector<Row> t;
    auto add = [&](std::uint32_t mask, std::uint32_t value, Space space, const char* kind, const char* opcode,
                   const char* arch, Form form, const char* alternate = nullptr) {
        t.push_back(Row{mask, value, space, kind, opcode, arch, form, alternate});
    };

    // --- Multiplies and synchronisation (bits 27-24 0000/0001, bits 7-4 1001).
    add(0x0FE000F0, 0x00000090, C, "multiply", "mul", "v4", Form::Multiply);
    add(0x0FE000F0, 0x00200090, C, "multiply", "mla", "v4", Form::Multiply);
    // Bit 20 is part of this mask, unlike in the mul and umull rows, where it is the S bit that
    // apply_form reads later. A umaal pattern with bit 20 set matches no row.
    add(0x0FF000F0, 0x00400090, C, "multiply", "umaal", "v6", Form::MultiplyLong);
    add(0x0FE000F0, 0x00800090, C, "multiply", "umull", "v4", Form::MultiplyLong);
    add(0x0FE000F0, 0x00A00090, C, "multiply", "umlal", "v4", Form::MultiplyLong);
    add(0x0FE000F0, 0x00C00090, C, "multiply", "smull", "v4", Form::MultiplyLong);
    add(0x0FE000F0, 0x00E00090, C, "multiply", "smlal", "v4", Form::MultiplyLong);
    add(0x0FF000F0, 0x01000090, C, "exclusive", "swp", "v4", Form::Swap);
    add(0x0FF000F0, 0x01400090, C, "exclusive", "swpb", "v4", Form::Swap);
    add(0x0FF00FF0, 0x01800F90, C, "exclusive", "strex", "v6", Form::StoreExclusive);
    add(0x0FF00FFF, 0x01900F9F, C, "exclusive", "ldrex", "v6", Form::LoadExclusive);
    add(0x0FF00FF0, 0x01A00F90, C, "exclusive", "strexd", "v6k", Form::StoreExclusive);
    add(0x0FF00FFF, 0x01B00F9F, C, "exclusive", "ldrexd", "v6k", Form::LoadExclusive);
    add(0x0FF00FF0, 0x01C00F90, C, "exclusive", "strexb", "v6k", Form::StoreExclusive);
    add(0x0FF00FFF, 0x01D00F9F, C, "exclusive", "ldrexb", "v6k", Form::LoadExclusive);
    add(0x0FF00FF0, 0x01E00F90, C, "exclusive", "strexh", "v6k", Form::StoreExclusive);
    add(0x0FF00FFF, 0x01F00F9F, C, "exclusive", "ldrexh", "v6k", Form::LoadExclusive);

    // --- Halfword, signed byte and doubleword transfers (bits 7-4 1011/1101/1111).
    add(0x0E5000F0, 0x000000B0, C, "memory_extra", "strh", "v4", Form::ExtraReg);
    add(0x0E5000F0, 0x004000B0, C, "memory_extra", "strh", "v4", Form::Extra);
    add(0x0E5000F0, 0x001000B0, C, "memory_extra", "ldrh", "v4", Form::ExtraReg);
    add(0x0E5000F0, 0x005000B0, C, "memory_extra", "ldrh", "v4", Form::Extra);
    // The doubleword transfers reuse the patterns with bit 20 clear, so here that bit does not
    // tell a load from a store. The Extra forms therefore derive the direction from the opcode
    // name.
    add(0x0E5000F0, 0x000000D0, C, "memory_extra", "ldrd", "v5te", Form::ExtraReg);
    add(0x0E5000F0, 0x004000D0, C, "memory_extra", "ldrd", "v5te", Form::Extra);
    add(0x0E5000F0, 0x001000D0, C, "memory_extra", "ldrsb", "v4", Form::ExtraReg);
    add(0x0E5000F0, 0x005000D0, C, "memory_extra", "ldrsb", "v4", Form::Extra);
    add(0x0E5000F0, 0x000000F0, C, "memory_extra", "strd", "v5te", Form::ExtraReg);
    add(0x0E5000F0, 0x004000F0, C, "memory_extra", "strd", "v5te", Form::Extra);
    add(0x0E5000F0, 0x001000F0, C, "memory_extra", "ldrsh", "v4", Form::ExtraReg);
    add(0x0E5000F0, 0x005000F0, C, "memory_extra", "ldrsh", "v4", Form::Extra);

    // --- Miscellaneous instructions (bits 27-23 00010, bit 20 clear).
    add(0x0FBF0FFF, 0x010F0000, C, "system", "mrs", "v4", Form::Mrs);
    add(0x0FB0FFF0, 0x0120F000, C, "system", "msr", "v4", Form::MsrReg);
    add(0x0FFFFFF0, 0x012FFF10, C, "indirect_branch", "bx", "v4", Form::BranchExchange);
    add(0x0FFFFFF0, 0x012FFF20, C, "indirect_branch", "bxj", "v5tej", Form::BranchExchange);
    add(0x0FFFFFF0, 0x012FFF30, C, "indirect_branch", "blx", "v5", Form::BranchExchange);
    add(0x0FFF0FF0, 0x016F0F10, C, "media", "clz", "v5", Form::Alu);
    add(0x0FF000F0, 0x01000050, C, "media", "qadd", "v5te", Form::Alu);
    add(0x0FF000F0, 0x01200050, C, "media", "qsub", "v5te", Form::Alu);
    add(0x0FF000F0, 0x01400050, C, "media", "qdadd", "v5te", Form::Alu);
    add(0x0FF000F0, 0x01600050, C, "media", "qdsub", "v5te", Form::Alu);
    // The condition is part of the mask, so only the "always" form is accepted. The same bits
    // under another condition match no row and decode as undefined.
    add(0xFFF000F0, 0xE1200070, C, "system", "bkpt", "v5", Form::Bkpt);
    add(0x0FFFFFF0, 0x01600070, C, "system", "smc", "v6k", Form::Smc);
    // Bits 5 and 6 stay free in smla, smlal and smul because they pick the operand halves. In
    // smlaw and smulw bit 5 tells the two instructions apart, so their masks include it and only
    // bit 6 remains as a selector.
    add(0x0FF00090, 0x01000080, C, "multiply", "smla", "v5te", Form::HalfMultiply);
    add(0x0FF000B0, 0x01200080, C, "multiply", "smlaw", "v5te", Form::HalfMultiply);
    add(0x0FF000B0, 0x012000A0, C, "multiply", "smulw", "v5te", Form::HalfMultiply);
    add(0x0FF00090, 0x01400080, C, "multiply", "smlal", "v5te", Form::HalfMultiply);
    add(0x0FF00090, 0x01600080, C, "multiply", "smul", "v5te", Form::HalfMultiply);

    // --- Hints (MSR immediate with no fields) and MSR immediate.
    add(0x0FFFFFFF, 0x0320F000, C, "system", "nop", "v6k", Form::Hint);
    add(0x0FFFFFFF, 0x0320F001, C, "system", "yield", "v6k", Form::Hint);
    add(0x0FFFFFFF, 0x0320F002, C, "system", "wfe", "v6k", Form::Hint);
    add(0x0FFFFFFF, 0x0320F003, C, "system", "wfi", "v6k", Form::Hint);
    add(0x0FFFFFFF, 0x0320F004, C, "system", "sev", "v6k", Form::Hint);
    // The other hint numbers are reserved and execute as NOP.
    add(0x0FFFFF00, 0x0320F000, C, "system", "hint", "v6k", Form::Hint);
    add(0x0FB0F000, 0x0320F000, C, "system", "msr", "v4", Form::MsrImm);

    // --- Data processing: three operand forms of each of the sixteen
    // operations. Without S the comparisons' space belongs to the rows above
    // (or is undefined).
    for (std::uint32_t op = 0; op < 16; ++op) {
        // For cmp (op 10) opbits is 0x01400000 and both smask and svalue are 0x00100000, so the
        // immediate row gets mask 0x0FF00000 and value 0x03500000. For mov (op 13) the extra mask
        // 0x000F0000 demands a zero first-operand field, so 0xE3A11001 matches nothing.
        const std::uint32_t opbits = op << 21;
        // The comparisons exist only with S set; MOV and MVN have no first operand.
        const std::uint32_t smask = is_compare(op) ? 0x00100000u : (op == 13 || op == 15) ? 0x000F0000u : 0u;
        const std::uint32_t svalue = is_compare(op) ? 0x00100000u : 0u;
        add(0x0FE00000 | smask, 0x02000000 | opbits | svalue, C, "data_processing", DATA_OPCODES[op], "v4",
            Form::DataImm);
        add(0x0FE00010 | smask, 0x00000000 | opbits | svalue, C, "data_processing", DATA_OPCODES[op], "v4",
            Form::DataReg);
        // Bit 4 set and bit 7 clear marks a shift by register. Words with both bits set belong to
        // the multiply and halfword rows, so bit 7 has to stay in this mask.
        add(0x0FE00090 | smask, 0x00000010 | opbits | svalue, C, "data_processing", DATA_OPCODES[op], "v4",
            Form::DataRegShift);
    }

    // --- Word and unsigned byte transfers; P=0 W=1 selects the user-mode forms.
    add(0x0F700000, 0x04200000, C, "memory_extra", "strt", "v4", Form::Word);
    add(0x0F700000, 0x04300000, C, "memory_extra", "ldrt", "v4", Form::Word);
    add(0x0F700000, 0x04600000, C, "memory_extra", "strbt", "v4", Form::Word);
    add(0x0F700000, 0x04700000, C, "memory_extra", "ldrbt", "v4", Form::Word);
    // The register forms demand bit 4 clear. With bit 4 set the same top bits hold the media
    // instructions.
    add(0x0F700010, 0x06200000, C, "memory_extra", "strt", "v4", Form::WordReg);
    add(0x0F700010, 0x06300000, C, "memory_extra", "ldrt", "v4", Form::WordReg);
    add(0x0F700010, 0x06600000, C, "memory_extra", "strbt", "v4", Form::WordReg);
    add(0x0F700010, 0x06700000, C, "memory_extra", "ldrbt", "v4", Form::WordReg);
    add(0x0E500000, 0x04000000, C, "memory", "str", "v4", Form::Word);
    add(0x0E500000, 0x04100000, C, "memory", "ldr", "v4", Form::Word);
    add(0x0E500000, 0x04400000, C, "memory_extra", "strb", "v4", Form::Word);
    add(0x0E500000, 0x04500000, C, "memory_extra", "ldrb", "v4", Form::Word);
    add(0x0E500010, 0x06000000, C, "memory", "str", "v4", Form::WordReg);
    add(0x0E500010, 0x06100000, C, "memory", "ldr", "v4", Form::WordReg);
    add(0x0E500010, 0x06400000, C, "memory_extra", "strb", "v4", Form::WordReg);
    add(0x0E500010, 0x06500000, C, "memory_extra", "ldrb", "v4", Form::WordReg);

    // --- Media instructions (bits 27-25 011, bit 4 set).
    {
        // Only whether an entry is null matters here: it skips op1 values 0 and 4, whose rows in
        // NAMES are empty. The full names come from NAMES, where null marks an unallocated op2.
        static const char* const PREFIX[8] = {nullptr, "s", "q", "sh", nullptr, "u", "uq", "uh"};
        static const char* const NAMES[8][8] = {
            {}, {"sadd16", "sasx", "ssax", "ssub16", "sadd8", nullptr, nullptr, "ssub8"},
            {"qadd16", "qasx", "qsax", "qsub16", "qadd8", nullptr, nullptr, "qsub8"},
            {"shadd16", "shasx", "shsax", "shsub16", "shadd8", nullptr, nullptr, "shsub8"},
            {}, {"uadd16", "uasx", "usax", "usub16", "uadd8", nullptr, nullptr, "usub8"},
            {"uqadd16", "uqasx", "uqsax", "uqsub16", "uqadd8", nullptr, nullptr, "uqsub8"},
            {"uhadd16", "uhasx", "uhsax", "uhsub16", "uhadd8", nullptr, nullptr, "uhsub8"},
        };
        for (std::uint32_t op1 = 0; op1 < 8; ++op1) {
            if (PREFIX[op1] == nullptr) continue;
            for (std::uint32_t op2 = 0; op2 < 8; ++op2) {
                if (NAMES[op1][op2] == nullptr) continue;
                // op1 goes to bits 22-20 and op2 to bits 7-5. For op1 5 and op2 3 the value is
                // 0x06500070, which is usub16.
                add(0x0FF000F0, 0x06000010 | (op1 << 20) | (op2 << 5), C, "media", NAMES[op1][op2], "v6", Form::Alu);
            }
        }
    }
    // Bit 7 is left out of the mask because it is the lowest bit of the shift amount in bits 11-7.
    // Bit 6 alone separates pkhbt from pkhtb.
    add(0x0FF00070, 0x06800010, C, "media", "pkhbt", "v6", Form::Alu);
    add(0x0FF00070, 0x06800050, C, "media", "pkhtb", "v6", Form::Alu);
    add(0x0FF00FF0, 0x06A00F30, C, "media", "ssat16", "v6", Form::Alu);
    add(0x0FF00FF0, 0x06E00F30, C, "media", "usat16", "v6", Form::Alu);
    add(0x0FE00030, 0x06A00010, C, "media", "ssat", "v6", Form::Alu);
    add(0x0FE00030, 0x06E00010, C, "media", "usat", "v6", Form::Alu);
    add(0x0FF000F0, 0x068000B0, C, "media", "sel", "v6", Form::Alu);
    add(0x0FFF0FF0, 0x06BF0F30, C, "media", "rev", "v6", Form::Alu);
    add(0x0FFF0FF0, 0x06BF0FB0, C, "media", "rev16", "v6", Form::Alu);
    add(0x0FFF0FF0, 0x06FF0FB0, C, "media", "revsh", "v6", Form::Alu);
    add(0x0FF000F0, 0x06800070, C, "media", "sxtab16", "v6", Form::Extend, "sxtb16");
    add(0x0FF000F0, 0x06A00070, C, "media", "sxtab", "v6", Form::Extend, "sxtb");
    add(0x0FF000F0, 0x06B00070, C, "media", "sxtah", "v6", Form::Extend, "sxth");
    add(0x0FF000F0, 0x06C00070, C, "media", "uxtab16", "v6", Form::Extend, "uxtb16");
    add(0x0FF000F0, 0x06E00070, C, "media", "uxtab", "v6", Form::Extend, "uxtb");
    add(0x0FF000F0, 0x06F00070, C, "media", "uxtah", "v6", Form::Extend, "uxth");
    // Bit 5 is free in the rows with mask 0x0FF000D0. DualMultiply reads it as the exchange suffix
    // "x" and MultiplyRa as the rounding suffix "r".
    add(0x0FF000D0, 0x07000010, C, "multiply", "smlad", "v6", Form::DualMultiply, "smuad");
    add(0x0FF000D0, 0x07000050, C, "multiply", "smlsd", "v6", Form::DualMultiply, "smusd");
    add(0x0FF000D0, 0x07400010, C, "multiply", "smlald", "v6", Form::MultiplyLong);
    add(0x0FF000D0, 0x07400050, C, "multiply", "smlsld", "v6", Form::MultiplyLong);
    add(0x0FF000D0, 0x07500010, C, "multiply", "smmla", "v6", Form::MultiplyRa, "smmul");
    add(0x0FF000D0, 0x075000D0, C, "multiply", "smmls", "v6", Form::MultiplyRa);
    add(0x0FF000F0, 0x07800010, C, "multiply", "usada8", "v6", Form::MultiplyRa, "usad8");

    // --- Block transfers and branches.
    add(0x0E100000, 0x08000000, C, "block_transfer", "stm", "v4", Form::Block);
    add(0x0E100000, 0x08100000, C, "block_transfer", "ldm", "v4", Form::Block);
    add(0x0F000000, 0x0A000000, C, "branch", "b", "v4", Form::Branch);
    add(0x0F000000, 0x0B000000, C, "call", "bl", "v4", Form::BranchLink);

    // --- VFPv2 (coprocessors 10 and 11).
    add(0x0FB00E50, 0x0E000A00, C, "vfp_data", "vmla", "vfpv2", Form::VfpData);
    add(0x0FB00E50, 0x0E000A40, C, "vfp_data", "vmls", "vfpv2", Form::VfpData);
    add(0x0FB00E50, 0x0E100A00, C, "vfp_data", "vnmls", "vfpv2", Form::VfpData);
    add(0x0FB00E50, 0x0E100A40, C, "vfp_data", "vnmla", "vfpv2", Form::VfpData);
    add(0x0FB00E50, 0x0E200A00, C, "vfp_data", "vmul", "vfpv2", Form::VfpData);
    add(0x0FB00E50, 0x0E200A40, C, "vfp_data", "vnmul", "vfpv2", Form::VfpData);
    add(0x0FB00E50, 0x0E300A00, C, "vfp_data", "vadd", "vfpv2", Form::VfpData);
    add(0x0FB00E50, 0x0E300A40, C, "vfp_data", "vsub", "vfpv2", Form::VfpData);
    add(0x0FB00E50, 0x0E800A00, C, "vfp_data", "vdiv", "vfpv2", Form::VfpData);
    add(0x0FBF0ED0, 0x0EB00A40, C, "vfp_data", "vmov", "vfpv2", Form::VfpData);
    add(0x0FBF0ED0, 0x0EB00AC0, C, "vfp_data", "vabs", "vfpv2", Form::VfpData);
    add(0x0FBF0ED0, 0x0EB10A40, C, "vfp_data", "vneg", "vfpv2", Form::VfpData);
    add(0x0FBF0ED0, 0x0EB10AC0, C, "vfp_data", "vsqrt", "vfpv2", Form::VfpData);
    add(0x0FBF0ED0, 0x0EB40A40, C, "vfp_data", "vcmp", "vfpv2", Form::VfpData);
    add(0x0FBF0ED0, 0x0EB40AC0, C, "vfp_data", "vcmpe", "vfpv2", Form::VfpData);
    add(0x0FBF0EFF, 0x0EB50A40, C, "vfp_data", "vcmp", "vfpv2", Form::VfpCompareZero);
    add(0x0FBF0EFF, 0x0EB50AC0, C, "vfp_data", "vcmpe", "vfpv2", Form::VfpCompareZero);
    add(0x0FBF0ED0, 0x0EB70AC0, C, "vfp_data", "vcvt", "vfpv2", Form::VfpConvert);
    add(0x0FBF0E50, 0x0EB80A40, C, "vfp_data", "vcvt", "vfpv2", Form::VfpConvert);
    // The mask leaves bit 16 free, so one row serves both float-to-integer conversions, with bits
    // 19-16 equal to 1100 (unsigned) or 1101 (signed).
    add(0x0FBE0E50, 0x0EBC0A40, C, "vfp_data", "vcvt", "vfpv2", Form::VfpConvert);
    add(0x0FE00F7F, 0x0E000A10, C, "vfp_transport", "vmov", "vfpv2", Form::VfpCore);
    add(0x0FF00FFF, 0x0EE00A10, C, "vfp_transport", "vmsr", "vfpv2", Form::VfpStatus);
    add(0x0FF00FFF, 0x0EF00A10, C, "vfp_transport", "vmrs", "vfpv2", Form::VfpStatus);
    add(0x0FD00F7F, 0x0E000B10, C, "vfp_transport", "vmov", "vfpv2", Form::VfpScalar);
    add(0x0FD00F7F, 0x0E100B10, C, "vfp_transport", "vmov", "vfpv2", Form::VfpScalar);
    // Must precede vstm and vldm, whose masks also cover it. Bits 24 and 23 are clear here, an
    // addressing mode VfpBlock refuses, so with the order reversed the register pair moves would
    // decode as undefined.
    add(0x0FE00ED0, 0x0C400A10, C, "vfp_transport", "vmov", "vfpv2", Form::VfpPair);
    add(0x0F300E00, 0x0D000A00, C, "vfp_transport", "vstr", "vfpv2", Form::VfpLoadStore);
    add(0x0F300E00, 0x0D100A00, C, "vfp_transport", "vldr", "vfpv2", Form::VfpLoadStore);
    add(0x0E100E00, 0x0C000A00, C, "vfp_transport", "vstm", "vfpv2", Form::VfpBlock);
    add(0x0E100E00, 0x0C100A00, C, "vfp_transport", "vldm", "vfpv2", Form::VfpBlock);

    // --- Other coprocessors and the supervisor call.
    add(0x0FF00000, 0x0C400000, C, "coprocessor", "mcrr", "v5te", Form::CoprocPair);
    add(0x0FF00000, 0x0C500000, C, "coprocessor", "mrrc", "v5te", Form::CoprocPair);
    add(0x0E100000, 0x0C000000, C, "coprocessor", "stc", "v4", Form::CoprocLoadStore);
    add(0x0E100000, 0x0C100000, C, "coprocessor", "ldc", "v4", Form::CoprocLoadStore);
    // VFP-numbered words that no row above accepts can still arrive here. 0xEEB00A00, for
    // instance, matches this row, is refused by CoprocData because the coprocessor is 10, and ends
    // as undefined.
    add(0x0F000010, 0x0E000000, C, "coprocessor", "cdp", "v4", Form::CoprocData);
    add(0x0F100010, 0x0E000010, C, "coprocessor", "mcr", "v4", Form::CoprocRegister);
    add(0x0F100010, 0x0E100010, C, "coprocessor", "mrc", "v4", Form::CoprocRegister);
    add(0x0F000000, 0x0F000000, C, "svc", "svc", "v4", Form::Svc);

    // --- The unconditional space (bits 31-28 1111).
    add(0xFFF10020, 0xF1000000, U, "system", "cps", "v6", Form::Cps);
    add(0xFFFFFDFF, 0xF1010000, U, "system", "setend", "v6", Form::Setend);
    add(0xFF70F000, 0xF550F000, U, "pld", "pld", "v5te", Form::PldImm);
    add(0xFF70F010, 0xF750F000, U, "pld", "pld", "v5te", Form::PldReg);
    add(0xFFFFFFFF, 0xF57FF01F, U, "system", "clrex", "v6k", Form::Clrex);
    add(0xFE5FFFE0, 0xF84D0500, U, "system", "srs", "v6", Form::Srs);
    add(0xFE50FFFF, 0xF8100A00, U, "system", "rfe", "v6", Form::Rfe);
    // Bit 24 is not in the mask, since in this form it is no link flag but the halfword bit of the
    // target address.
    add(0xFE000000, 0xFA000000, U, "call", "blx", "v5", Form::BranchLinkImm);
    add(0xFFF00000, 0xFC400000, U, "coprocessor", "mcrr2", "v6", Form::CoprocPair);
    add(0xFFF00000, 0xFC500000, U, "coprocessor", "mrrc2", "v6", Form::CoprocPair);
    add(0xFE100000, 0xFC000000, U, "coprocessor", "stc2", "v5", Form::CoprocLoadStore);
    add(0xFE100000, 0xFC100000, U, "coprocessor", "ldc2", "v5", Form::CoprocLoadStore);
    add(0xFF000010, 0xFE000000, U, "coprocessor", "cdp2", "v5", Form::CoprocData);
    add(0xFF100010, 0xFE000010, U, "coprocessor", "mcr2", "v5", Form::CoprocRegister);
    add(0xFF100010, 0xFE100010, U, "coprocessor", "mrc2", "v5", Form::CoprocRegister);
    return t;
}

// The table is built on the first call and then shared by all later ones. Initialisation of a
// local static is thread-safe in C++, and the rows are handed out as const.
const std::vector<Row>& table() {
    static const std::vector<Row> rows = build_table();
    return rows;
}

// Both ends are inclusive: bits(0xE2811001, 24, 21) is 4, the index of "add". The width must stay
// below 32, because a shift of 1u by 32 is undefined.
std::uint32_t bits(std::uint32_t word, int high, int low) {
    return (word >> low) & ((1u << (high - low + 1)) - 1u);
}
bool bit(std::uint32_t word, int n) { return ((word >> n) & 1u) != 0; }

// Bit 23 is the U bit: set adds the offset, clear subtracts it. A zero magnitude gives 0 either
// way, so the imm field does not show which sign a zero offset was encoded with.
std::int64_t signed_offset(std::uint32_t raw, std::int64_t magnitude) { return bit(raw, 23) ? magnitude : -magnitude; }

// Fills the fields of one form; false when the word breaks a constraint
// that makes it undefined.
bool apply_form(const Row& row, DecodedInstruction& d) {
    // The caller has already copied kind, opcode, mnemonic and architecture from the row; a case
    // changes them only where the word calls for it. Note that rn and rd name bit positions, not
    // roles: in DualMultiply and MultiplyRa the field called rd holds the accumulator, and in
    // MsrImm rn is the mask of fields to write.
    const std::uint32_t r = d.raw;
    const std::uint32_t rn = bits(r, 19, 16);
    const std::uint32_t rd = bits(r, 15, 12);
    const std::uint32_t coproc = bits(r, 11, 8);
    const bool pre = bit(r, 24);
    const bool writeback = bit(r, 21);
    switch (row.form) {
    case Form::DataImm:
    case Form::DataReg:
    case Form::DataRegShift: {
        const std::uint32_t op = bits(r, 24, 21);
        d.setflags = bit(r, 20);
        if (row.form == Form::DataImm) {
            const std::uint32_t rotate = bits(r, 11, 8) * 2;
            const std::uint32_t value = bits(r, 7, 0);
            // An 8-bit value rotated right by twice the 4-bit count. 0xE3A014FF has count 4, so
            // 0xFF rotated by 8 gives 0xFF000000. Zero is handled apart because a left shift by 32
            // would be undefined.
            d.imm = rotate == 0 ? value : ((value >> rotate) | (value << (32 - rotate)));
        }
        // The suffix goes into the mnemonic only, and opcode keeps the bare name. Comparisons get
        // no "s", since setting the flags is their sole effect and their rows already demand the
        // bit.
        d.mnemonic = d.opcode + (d.setflags && !is_compare(op) ? "s" : "");
        // Writing r15 is a jump, so mov pc, lr is classed with the branches. Comparisons have no
        // destination, so whatever stands in bits 15-12 must not count as one.
        if (!is_compare(op) && rd == 15) {
            d.kind = "indirect_branch";
            d.writes_pc = true;
        }
        return true;
    }
    case Form::Multiply:
    case Form::MultiplyLong:
        // Only the v4 multiplies have an S bit; UMAAL and the v6 long forms do not.
        d.setflags = bits(r, 27, 24) == 0 && bit(r, 20) && d.opcode != "umaal";
        d.mnemonic = d.opcode + (d.setflags ? "s" : "");
        return true;
    case Form::HalfMultiply: {
        // Bit 5 selects the half of the first operand and bit 6 that of the second. 0xE10302A1 has
        // bit 5 set and bit 6 clear, giving "smlatb". Here the opcode itself takes the letters,
        // unlike the S suffix above.
        const char* x = bit(r, 5) ? "t" : "b";
        const char* y = bit(r, 6) ? "t" : "b";
        if (d.opcode == "smlaw" || d.opcode == "smulw")
            d.opcode += y;
        else
            d.opcode = d.opcode + x + y;
        d.mnemonic = d.opcode;
        return true;
    }
    case Form::DualMultiply:
        if (rd == 15 && row.alternate) d.opcode = row.alternate;
        d.mnemonic = d.opcode + (bit(r, 5) ? "x" : "");
        return true;
    case Form::MultiplyRa:
        if (rd == 15 && row.alternate) d.opcode = row.alternate;
        d.mnemonic = d.opcode + (d.opcode != "usad8" && d.opcode != "usada8" && bit(r, 5) ? "r" : "");
        return true;
    // A swap both reads and writes memory; the load flag records the read.
    case Form::Swap:
        d.load = true;
        return true;
    case Form::LoadExclusive:
        // The doubleword forms transfer a register pair, which cannot include the pc.
        if (d.opcode == "ldrexd" && rd >= 14) return false;
        d.load = true;
        return true;
    case Form::StoreExclusive:
        // The data register sits in bits 3-0 here, because bits 15-12 receive the status result.
        // Starting at r14, the pair would include the pc.
        if (d.opcode == "strexd" && bits(r, 3, 0) >= 14) return false;
        return true;
    case Form::Word:
    case Form::WordReg: {
        d.load = bit(r, 20);
        if (row.form == Form::Word) {
            d.imm = signed_offset(r, bits(r, 11, 0));
            // Only a plain offset from the pc gives an address known at decode time. The pc reads
            // as the instruction's address plus 8, so 0xE59F0010 at 0x8000 loads four bytes from
            // 0x8018. Register offsets never get a literal, as their value is unknown here.
            if (d.load && rn == 15 && pre && !writeback) {
                d.literal = static_cast<std::uint32_t>(d.pc + 8 + *d.imm);
                d.literal_bytes = bit(r, 22) ? 1 : 4;
            }
        }
        // A word loaded into r15 is a jump through memory. Bit 22 marks the byte forms, which are
        // left out.
        if (d.load && rd == 15 && !bit(r, 22)) {
            d.kind = "indirect_branch";
            d.writes_pc = true;
        }
        return true;
    }
    case Form::Extra:
    case Form::ExtraReg: {
        // P=0 with W=1 are the v6T2 user-mode halfword forms.
        if (!pre && writeback) return false;
        // The register pair of LDRD/STRD cannot start at the pc.
        if ((d.opcode == "ldrd" || d.opcode == "strd") && rd == 15) return false;
        d.load = d.opcode == "ldrh" || d.opcode == "ldrsb" || d.opcode == "ldrsh" || d.opcode == "ldrd";
        if (row.form == Form::Extra) {
            // Bits 7-4 are taken by the opcode, so the 8-bit offset is split around them.
            // 0xE1D103B4 holds 3 and 4, which join to 0x34, an offset of +52.
            d.imm = signed_offset(r, (bits(r, 11, 8) << 4) | bits(r, 3, 0));
            if (d.load && rn == 15 && pre && !writeback) {
                d.literal = static_cast<std::uint32_t>(d.pc + 8 + *d.imm);
                d.literal_bytes = d.opcode == "ldrd" ? 8 : d.opcode == "ldrsb" ? 1 : 2;
            }
        }
        return true;
    }
    case Form::Block: {
        static const char* const MODES[4] = {"da", "ia", "db", "ib"};
        if (bits(r, 15, 0) == 0) return false;  // an empty register list
        d.load = bit(r, 20);
        // This is the register list, one bit per register, not a number to compute with.
        // 0xE8BD8010 has the list 0x8010, that is r4 and the pc, so it becomes "ldmia" and is
        // classed as an indirect branch, the usual function return.
        d.imm = bits(r, 15, 0);
        d.mnemonic = d.opcode + MODES[bits(r, 24, 23)];
        if (d.load && bit(r, 15)) {
            d.kind = "indirect_branch";
            d.writes_pc = true;
        }
        return true;
    }
    case Form::Branch:
    case Form::BranchLink: {
        // Shifting left by 8 puts bit 23 in the sign position; shifting back by only 6 extends the
        // sign and leaves the word count multiplied by four. 0xEAFFFFFE yields -8, which cancels
        // the pc's lead of 8, so the branch targets itself.
        const std::int32_t offset = static_cast<std::int32_t>(bits(r, 23, 0) << 8) >> 6;
        d.imm = offset;
        d.target = d.pc + 8 + static_cast<std::uint32_t>(offset);
        return true;
    }
    case Form::BranchLinkImm: {
        // The shifted offset has its two low bits clear, so bit 24 can simply be or-ed in as 2.
        // 0xFB000000 at 0x8000 goes to 0x800A, an address valid only for Thumb code, which this
        // form always switches to.
        const std::int32_t offset = (static_cast<std::int32_t>(bits(r, 23, 0) << 8) >> 6) | (bit(r, 24) ? 2 : 0);
        d.imm = offset;
        d.target = d.pc + 8 + static_cast<std::uint32_t>(offset);
        d.thumb_target = true;
        return true;
    }
    case Form::BranchExchange:
        // The destination is in a register, so no target can be set; the flag tells callers that
        // control leaves by way of the pc.
        d.writes_pc = true;
        return true;
    case Form::Mrs:
    case Form::MsrReg:
        return true;
    case Form::MsrImm: {
        // With no field to write and the CPSR named, the encoding is a hint (rows above).
        if (!bit(r, 22) && rn == 0) return false;
        const std::uint32_t rotate = bits(r, 11, 8) * 2;
        const std::uint32_t value = bits(r, 7, 0);
        d.imm = rotate == 0 ? value : ((value >> rotate) | (value << (32 - rotate)));
        return true;
    }
    case Form::Hint:
    case Form::Alu:
        return true;
    case Form::Extend:
        if (rn == 15 && row.alternate) d.opcode = row.alternate;
        d.mnemonic = d.opcode;
        return true;
    case Form::Bkpt:
        // The 16-bit comment field is split around the opcode bits: 0xE1212374 gives 0x123 and 4,
        // joined to 0x1234.
        d.imm = (bits(r, 19, 8) << 4) | bits(r, 3, 0);
        return true;
    case Form::Svc:
        d.imm = bits(r, 23, 0);
        return true;
    case Form::Smc:
        d.imm = bits(r, 3, 0);
        return true;
    case Form::VfpData:
    case Form::VfpCompareZero: {
        const bool dbl = bit(r, 8);
        d.mnemonic = d.opcode + (dbl ? ".f64" : ".f32");
        // A VFP comparison sets the flags in FPSCR, not those that conditional instructions test.
        // They get there through vmrs with Rt = 15, which is where VfpStatus sets this flag.
        if (d.opcode == "vcmp" || d.opcode == "vcmpe") d.setflags = false;
        return true;
    }
    case Form::VfpConvert: {
        const bool dbl = bit(r, 8);
        const std::uint32_t opc2 = bits(r, 19, 16);
        const char* fp = dbl ? "f64" : "f32";
        // Between the two float sizes bit 8 gives the size of the source, so the result has the
        // other one. The suffixes are written destination first.
        if (opc2 == 0x7) {
            d.mnemonic = dbl ? "vcvt.f32.f64" : "vcvt.f64.f32";
        } else if (opc2 == 0x8) {
            d.mnemonic = std::string("vcvt.") + fp + (bit(r, 7) ? ".s32" : ".u32");
        } else {
            // Float to integer: bit 7 set rounds toward zero, clear uses the rounding mode in
            // FPSCR and is named vcvtr. 0xEEBD0AC0 has bits 16 and 7 set and bit 8 clear, giving
            // "vcvt.s32.f32".
            d.opcode = bit(r, 7) ? "vcvt" : "vcvtr";
            d.mnemonic = d.opcode + (bit(r, 16) ? ".s32." : ".u32.") + fp;
        }
        return true;
    }
    case Form::VfpPair:
        // Two singles from s31 would run past the last register.
        if (!bit(r, 8) && ((bits(r, 3, 0) << 1) | bits(r, 5, 5)) == 31) return false;
        return true;
    case Form::VfpCore:
    case Form::VfpScalar:
        // Transfers between core and VFP registers never touch memory.
        return true;
    case Form::VfpStatus: {
        // FPSID, FPSCR, FPEXC, FPINST, FPINST2, and for reading MVFR1/MVFR0;
        // only FPSCR can be read into the flags (Rt = 15).
        const std::uint32_t reg = rn;
        const bool read = d.opcode == "vmrs";
        const bool known = reg == 0 || reg == 1 || reg == 8 || reg == 9 || reg == 10 || (read && (reg == 6 || reg == 7));
        if (!known || (rd == 15 && !(read && reg == 1))) return false;
        d.setflags = read && rd == 15;
        return true;
    }
    case Form::VfpLoadStore: {
        d.load = bit(r, 20);
        // The 8-bit field counts words for both sizes, hence the factor 4 even for doubles.
        d.imm = signed_offset(r, bits(r, 7, 0) * 4);
        d.mnemonic = d.opcode + (bit(r, 8) ? ".64" : ".32");
        if (d.load && rn == 15) {
            // The pc is rounded down to a word boundary before the offset is added. 0xED9F0A02 at
            // 0x8000 reads four bytes at 0x8008 + 8 = 0x8010.
            d.literal = static_cast<std::uint32_t>(((d.pc + 8) & ~3u) + *d.imm);
            d.literal_bytes = bit(r, 8) ? 8 : 4;
        }
        return true;
    }
    case Form::VfpBlock: {
        // Allowed (P, U, W): increment after, with or without writeback, and
        // decrement before with writeback. P=1 W=0 is VLDR/VSTR (rows above).
        const bool up = bit(r, 23);
        if (!((!pre && up) || (pre && !up && writeback))) return false;
        const std::uint32_t count = bits(r, 7, 0);
        // An odd word count of doubles is the FLDMX/FSTMX form (D clear).
        const bool x_form = bit(r, 8) && (count & 1u) != 0;
        if (x_form && bit(r, 22)) return false;
        d.load = bit(r, 20);
        d.imm = count;
        d.mnemonic = x_form ? std::string(d.load ? "fldm" : "fstm") + (pre ? "dbx" : "iax")
                            : d.opcode + (pre ? "db" : "ia");
        return true;
    }
    case Form::CoprocLoadStore:
        // Conditional words with these numbers are taken earlier by vstm and vldm, so this test
        // takes effect for stc2 and ldc2, which have no VFP rows ahead of them.
        if (coproc == 10 || coproc == 11) return false;
        // P=0, U=0, W=0 is not a transfer (and with bit 22 the register pair space).
        if (!pre && !bit(r, 23) && !writeback) return false;
        d.load = bit(r, 20);
        d.imm = signed_offset(r, bits(r, 7, 0) * 4);
        return true;
    case Form::CoprocRegister:
    case Form::CoprocPair:
    case Form::CoprocData:
        if (coproc == 10 || coproc == 11) return false;
        return true;
    case Form::Cps: {
        // imod 10 enables and 11 disables the A/I/F bits; M changes the mode.
        const std::uint32_t imod = bits(r, 19, 18);
        const bool mode = bit(r, 17);
        if (imod == 1 || (imod == 0 && !mode) || bits(r, 15, 9) != 0) return false;
        if (imod == 0 && bits(r, 8, 6) != 0) return false;
        if (!mode && bits(r, 4, 0) != 0) return false;
        return true;
    }
    case Form::Setend:
    case Form::Clrex:
        return true;
    case Form::PldImm:
        d.imm = signed_offset(r, bits(r, 11, 0));
        return true;
    case Form::PldReg:
        return true;
    case Form::Srs:
        // Bits 24 and 23 spell the addressing mode as in the block transfers. 0xF96D0513 has bit
        // 24 set and bit 23 clear, giving "srsdb"; the opcode remains "srs".
        d.mnemonic = std::string("srs") + (pre ? (bit(r, 23) ? "ib" : "db") : (bit(r, 23) ? "ia" : "da"));
        return true;
    case Form::Rfe:
        d.load = true;
        // The return address is loaded from memory into the pc, so control leaves here although
        // the kind stays "system".
        d.writes_pc = true;
        d.mnemonic = std::string("rfe") + (pre ? (bit(r, 23) ? "ib" : "db") : (bit(r, 23) ? "ia" : "da"));
        return true;
    }
    return false;
}

}  // namespace

// Indexed by bits 31-28. The argument is reduced to four bits, so larger values wrap around
// instead of reading past the table.
const char* condition_name(std::uint32_t condition_bits) {
    static const char* const NAMES[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                          "hi", "ls", "ge", "lt", "gt", "le", "al", ""};
    return NAMES[condition_bits & 15u];
}

// Never fails on unknown input: a word with no row, or one its form refuses, comes back with kind
// "undefined", keeping raw, pc and any condition. The address is used only for pc-relative results
// and is not checked for alignment.
DecodedInstruction decode_arm_word(std::uint32_t raw, std::uint32_t address) {
    DecodedInstruction d;
    d.raw = raw;
    d.pc = address;
    const std::uint32_t cond = raw >> 28;
    const Space space = cond == 0xF ? Space::Unconditional : Space::Conditional;
    for (const Row& row : table()) {
        if (row.space != space || (raw & row.mask) != row.value) continue;
        // Each match works on a copy, so fields set by a form before it refuses the word do not
        // leak into the undefined result returned below.
        DecodedInstruction candidate = d;
        candidate.kind = row.kind;
        candidate.opcode = row.opcode;
        candidate.mnemonic = row.opcode;
        candidate.architecture = row.architecture;
        // The first matching row owns the encoding, so a refusal ends the search. 0xE0F100B2
        // matches ldrh, fails because P is 0 and W is 1, and is undefined; no broader row may
        // reinterpret it.
        if (!apply_form(row, candidate)) break;
        if (space == Space::Conditional && cond != 0xE) candidate.condition = condition_name(cond);
        // Runs last, once opcode, kind, immediate and condition have their final values.
        fill_operands(candidate);
        return candidate;
    }
    d.kind = "undefined";
    d.opcode = "undefined";
    d.mnemonic = "undefined";
    if (space == Space::Conditional && cond != 0xE) d.condition = condition_name(cond);
    return d;
}

DecodedInstruction decode_arm(std::span<const std::uint8_t> code, std::size_t offset, std::uint32_t address) {
    if (offset % 4 != 0) throw std::invalid_argument("A32 instruction offset is not word aligned");
    // The first comparison keeps the subtraction from wrapping around: without it an offset past
    // the end would give a huge unsigned remainder and pass.
    if (offset > code.size() || code.size() - offset < 4)
        throw std::out_of_range("A32 instruction lies outside the code image");
    // Assembled low byte first, so 01 10 A0 E3 gives 0xE3A01001 whatever the host's byte order.
    // The casts come before the shifts because a byte of 0x80 or more would not fit a signed int
    // when moved up by 24.
    const std::uint32_t raw = static_cast<std::uint32_t>(code[offset]) |
                              (static_cast<std::uint32_t>(code[offset + 1]) << 8) |
                              (static_cast<std::uint32_t>(code[offset + 2]) << 16) |
                              (static_cast<std::uint32_t>(code[offset + 3]) << 24);
    return decode_arm_word(raw, address);
}

}  // namespace kelvo
