// The decoder against LLVM's ARM disassembler (llvm-objdump-19 for ARMv6K
// with VFPv2), the encoding authority: unlike Capstone it refuses what VFPv2
// lacks. For every word both must agree on validity, and on a word both
// accept on the mnemonic (with the S bit and the type suffix), `setflags`,
// the condition, the immediate (`imm`: data-processing and MSR immediates,
// transfer offsets, register masks and counts, comments), the branch target
// and the direction of memory transfers. Words are handed to LLVM as `.inst`
// directives assembled by llvm-mc-19 and disassembled by llvm-objdump-19.
// Disagreements that the architecture explains are listed below, each
// tested on the word itself; any other one fails the running test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo_pack/arm_decode.h"
#include "support/process_runner.h"

namespace kelvo_llvm_oracle {

inline std::uint32_t field(std::uint32_t w, int high, int low) { return (w >> low) & ((1u << (high - low + 1)) - 1u); }

// One line of llvm-objdump: the word's address, mnemonic and operand text;
// an empty mnemonic for a word LLVM does not decode.
struct Disassembly {
    std::string mnemonic;
    std::string operands;
};

// Disassembles the text of an ARM object placed at `base`, one entry per
// word; a data word of the text (LLVM's ".word") has the mnemonic ".word".
// `base` is the address of the text section (0 in a relocatable object).
inline std::vector<Disassembly> disassemble_object(const std::filesystem::path& objdump,
                                                   const std::filesystem::path& object, std::uint32_t base,
                                                   std::size_t words) {
    const auto listed = vornak::testing::run_process(
        objdump, {"-d", "-z", "--triple=armv6kz", "--mattr=+vfp2", "--no-show-raw-insn", "--section=.text",
                  object.string()});
    if (listed.exit_status != 0) throw std::runtime_error("llvm-objdump failed: " + listed.err);
    std::vector<Disassembly> out(words);
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        // "  100004:      \tmnemonic\toperands  @ comment"
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.find('\t') == std::string::npos) continue;
        std::uint64_t address = 0;
        try {
            address = std::stoull(line.substr(0, colon), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (address < base || (address - base) % 4 != 0 || (address - base) / 4 >= words) continue;
        std::string rest = line.substr(line.find('\t') + 1);
        if (const auto comment = rest.find(" @ "); comment != std::string::npos) rest.resize(comment);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
        Disassembly& d = out[(address - base) / 4];
        const auto tab = rest.find('\t');
        d.mnemonic = rest.substr(0, tab);
        d.operands = tab == std::string::npos ? "" : rest.substr(tab + 1);
        if (d.mnemonic == "<unknown>") d = {};
    }
    return out;
}

// Disassembles `words` as the text of an object (address = 4 * index).
inline std::vector<Disassembly> disassemble(const std::filesystem::path& mc, const std::filesystem::path& objdump,
                                            const std::filesystem::path& directory,
                                            const std::vector<std::uint32_t>& words) {
    std::ostringstream source;
    source << ".arm\n";
    for (std::uint32_t w : words) {
        char line[32];
        std::snprintf(line, sizeof line, ".inst 0x%08x\n", w);
        source << line;
    }
    const auto assembly = directory / "words.s", object = directory / "words.o";
    std::FILE* file = std::fopen(assembly.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + assembly.string());
    const std::string text = source.str();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    const auto assembled = vornak::testing::run_process(
        mc, {"-triple=armv6kz", "-mattr=+vfp2", "-filetype=obj", assembly.string(), "-o", object.string()});
    if (assembled.exit_status != 0) throw std::runtime_error("llvm-mc failed: " + assembled.err);
    return disassemble_object(objdump, object, 0, words.size());
}

struct Explanation {
    const char* cls;
    std::function<bool(std::uint32_t)> applies;
    const char* reason;
};

inline bool unconditional(std::uint32_t w) { return field(w, 31, 28) == 15; }
inline bool user_halfword_form(std::uint32_t w) {
    return field(w, 27, 25) == 0 && !(w & (1u << 24)) && (w & (1u << 21)) && (w & 0x90u) == 0x90u;
}

// Words that LLVM decodes and ARMv6K with VFPv2 does not define, besides the
// ones LLVM itself flags as potentially undefined (see explain_soft_failures).
inline const std::vector<Explanation>& explanations() {
    static const std::vector<Explanation> table = {
        {"llvm accepts ldrd", [](std::uint32_t w) { return field(w, 15, 12) == 14; },
         "LDRD/STRD of lr, pc: the second register is the pc (unpredictable)"},
        {"llvm accepts strd", [](std::uint32_t w) { return field(w, 15, 12) == 14; }, "as ldrd"},
        {"llvm accepts ldrht", user_halfword_form, "LDRHT (v6T2), which LLVM decodes for ARMv6K"},
        {"llvm accepts ldrsbt", user_halfword_form, "LDRSBT (v6T2)"},
        {"llvm accepts ldrsht", user_halfword_form, "LDRSHT (v6T2)"},
        {"llvm accepts strht", user_halfword_form, "STRHT (v6T2)"},
        {"llvm accepts ldc2", [](std::uint32_t w) { return unconditional(w) && field(w, 11, 9) == 5; },
         "LDC2/STC2 on coprocessors 10 and 11, the VFP space that VFPv2 leaves undefined"},
        {"llvm accepts ldc2l", [](std::uint32_t w) { return unconditional(w) && field(w, 11, 9) == 5; }, "as ldc2"},
        {"llvm accepts stc2", [](std::uint32_t w) { return unconditional(w) && field(w, 11, 9) == 5; }, "as ldc2"},
        {"llvm accepts stc2l", [](std::uint32_t w) { return unconditional(w) && field(w, 11, 9) == 5; }, "as ldc2"},
        {"llvm accepts mov", [](std::uint32_t w) { return field(w, 19, 16) != 0; },
         "MOV with a non-zero first-operand field (should be zero)"},
        {"llvm accepts mvn", [](std::uint32_t w) { return field(w, 19, 16) != 0; }, "as mov"},
        {"llvm accepts mvns", [](std::uint32_t w) { return field(w, 19, 16) != 0; }, "as mov"},
        {"llvm accepts movs", [](std::uint32_t w) { return field(w, 19, 16) != 0; }, "as mov"},
        {"llvm accepts rfeda", [](std::uint32_t w) { return field(w, 15, 0) != 0x0A00; },
         "RFE with set should-be-zero bits"},
        {"llvm accepts rfedb", [](std::uint32_t w) { return field(w, 15, 0) != 0x0A00; }, "as rfeda"},
        {"llvm accepts rfeia", [](std::uint32_t w) { return field(w, 15, 0) != 0x0A00; }, "as rfeda"},
        {"llvm accepts rfeib", [](std::uint32_t w) { return field(w, 15, 0) != 0x0A00; }, "as rfeda"},
        {"llvm accepts udf", [](std::uint32_t w) { return field(w, 27, 20) == 0x7F && field(w, 7, 4) == 15; },
         "UDF, the permanently undefined encoding"},
        {"llvm accepts vcvt", [](std::uint32_t w) { return (field(w, 19, 16) & 0xA) == 0xA && field(w, 6, 6) == 1; },
         "VCVT between floating and fixed point (VFPv3), which LLVM decodes under +vfp2"},
    };
    return table;
}

// LLVM spells cs and cc as hs and lo.
inline std::string without_condition(std::string mnemonic, const std::optional<std::string>& condition) {
    if (!condition) return mnemonic;
    const std::string spelled = *condition == "cs" ? "hs" : *condition == "cc" ? "lo" : *condition;
    const auto dot = mnemonic.find('.');
    const std::string base = mnemonic.substr(0, dot);
    if (base.size() > spelled.size() && base.ends_with(spelled)) mnemonic.erase(base.size() - spelled.size(), spelled.size());
    return mnemonic;
}

// LLVM's preferred aliases, turned back into the underlying operation.
inline std::string unaliased(const std::string& mnemonic, const kelvo::DecodedInstruction& ours) {
    static const std::map<std::string, std::string> ALIASES = {
        {"push", "stmdb"}, {"pop", "ldmia"}, {"vpush", "vstmdb"}, {"vpop", "vldmia"}, {"ldm", "ldmia"},
        {"stm", "stmia"},  {"lsl", "mov"},   {"lsr", "mov"},      {"asr", "mov"},     {"ror", "mov"},
        {"rrx", "mov"},    {"lsls", "movs"}, {"lsrs", "movs"},    {"asrs", "movs"},   {"rors", "movs"},
        {"rrxs", "movs"},  {"adr", ours.opcode}, {"cpsie", "cps"}, {"cpsid", "cps"},
    };
    auto it = ALIASES.find(mnemonic);
    if (it == ALIASES.end()) return mnemonic;
    // A single-register push or pop is a word transfer.
    if ((mnemonic == "push" || mnemonic == "pop") && ours.kind != "block_transfer" && !ours.opcode.starts_with("ldm"))
        return ours.opcode;
    return it->second;
}

// The immediate that LLVM's operand text gives for `ours`, when it gives one.
inline std::optional<std::int64_t> immediate_of(const Disassembly& theirs, const kelvo::DecodedInstruction& ours) {
    const std::string& text = theirs.operands;
    auto number_after = [&](std::size_t at) -> std::optional<std::int64_t> {
        std::size_t i = at;
        bool negative = false;
        if (i < text.size() && text[i] == '-') {
            negative = true;
            ++i;
        }
        std::size_t used = 0;
        std::int64_t value;
        try {
            value = static_cast<std::int64_t>(std::stoull(text.substr(i), &used, 0));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return negative ? -value : value;
    };
    auto register_list = [&]() -> std::optional<std::int64_t> {
        const auto open = text.find('{'), close = text.find('}');
        if (open == std::string::npos || close == std::string::npos) return std::nullopt;
        std::int64_t mask = 0, count = 0;
        std::istringstream items(text.substr(open + 1, close - open - 1));
        std::string item;
        static const std::map<std::string, int> NAMED = {{"sb", 9}, {"sl", 10}, {"fp", 11}, {"ip", 12},
                                                         {"sp", 13}, {"lr", 14}, {"pc", 15}};
        while (std::getline(items, item, ',')) {
            while (!item.empty() && item.front() == ' ') item.erase(0, 1);
            ++count;
            if (auto named = NAMED.find(item); named != NAMED.end()) mask |= 1 << named->second;
            else if (item.size() > 1 && item[0] == 'r') mask |= 1 << std::stoi(item.substr(1));
        }
        if (ours.kind == "block_transfer" || ours.opcode == "ldm" || ours.opcode == "stm") return mask;
        // VLDM/VSTM: the word count (an odd count of doubles is FLDMX/FSTMX).
        const bool doubles = text.find("{d") != std::string::npos;
        return doubles ? 2 * count + (ours.mnemonic.ends_with("x") ? 1 : 0) : count;
    };
    const std::string_view kind = ours.kind;
    if (kind == "block_transfer" || (kind == "indirect_branch" && ours.opcode == "ldm") || ours.opcode == "vldm" ||
        ours.opcode == "vstm")
        return register_list();
    if (kind == "branch" || kind == "call") return std::nullopt;  // compared through the target
    if (text.find('{') != std::string::npos) return std::nullopt;  // a coprocessor option
    const auto hash = text.rfind('#');
    if (text.find('[') != std::string::npos && hash == std::string::npos) return 0;  // [rN] without offset
    if (hash == std::string::npos) return std::nullopt;
    // A modified immediate that LLVM prints as its two fields: "#imm8, #rotation".
    const bool modified_immediate = (ours.raw & 0x0E000000u) == 0x02000000u;  // data processing or MSR
    if (modified_immediate) {
        const auto first = text.find('#');
        if (first != hash) {
            const auto value = number_after(first + 1), rotation = number_after(hash + 1);
            if (!value || !rotation) return std::nullopt;
            const auto v = static_cast<std::uint32_t>(*value), r = static_cast<std::uint32_t>(*rotation) % 32;
            return r == 0 ? v : (v >> r) | (v << (32 - r));
        }
    }
    if (theirs.mnemonic == "adr") {
        const auto value = number_after(hash + 1);
        return value && *value < 0 ? std::optional<std::int64_t>(-*value) : value;
    }
    return number_after(hash + 1);
}

struct Tally {
    std::map<std::string, std::pair<std::size_t, std::uint32_t>> explained;
    std::vector<std::pair<std::string, std::uint32_t>> unexplained;  // class, word
    std::size_t words = 0, agreed = 0, valid = 0, immediates = 0, targets = 0;
};

inline void note(std::map<std::string, std::pair<std::size_t, std::uint32_t>>& into, const std::string& cls,
                 std::uint32_t word) {
    auto& slot = into[cls];
    if (slot.first++ == 0) slot.second = word;
}

inline void compare(const Disassembly& theirs, std::uint32_t word, std::uint32_t address, Tally& tally) {
    ++tally.words;
    const kelvo::DecodedInstruction ours = kelvo::decode_arm_word(word, address);
    std::string cls;
    if (theirs.mnemonic.empty() != !ours.valid()) {
        cls = ours.valid() ? "kelvo accepts " + ours.mnemonic
                           : "llvm accepts " + without_condition(theirs.mnemonic, ours.condition);
        if (cls.starts_with("llvm accepts vcvt")) cls = "llvm accepts vcvt";
        for (const Explanation& e : explanations())
            if (cls == e.cls && e.applies(word)) return note(tally.explained, cls, word);
        tally.unexplained.emplace_back(cls, word);
        return;
    }
    if (!ours.valid()) {
        ++tally.agreed;
        return;
    }
    ++tally.valid;
    const std::string mnemonic = unaliased(without_condition(theirs.mnemonic, ours.condition), ours);
    const std::string base = mnemonic.substr(0, mnemonic.find('.'));
    const std::string our_base = ours.mnemonic.substr(0, ours.mnemonic.find('.'));
    // A type suffix that we give must be LLVM's (VLDR/VSTR and VMOV scalar carry none there).
    const bool suffix_agrees = ours.mnemonic == our_base || mnemonic == ours.mnemonic ||
                               ours.opcode == "vldr" || ours.opcode == "vstr";
    // The condition: LLVM's mnemonic carries it exactly when ours has one
    // (a missing or different one leaves a different base name).
    if (base != our_base || !suffix_agrees || (ours.condition && mnemonic == theirs.mnemonic)) {
        cls = "mnemonic " + ours.mnemonic + (ours.condition ? *ours.condition : "") + " vs " + theirs.mnemonic;
    } else {
        const bool compare_op = base == "cmp" || base == "cmn" || base == "tst" || base == "teq";
        const bool their_flags = theirs.operands.find("APSR_nzcv") != std::string::npos ? ours.opcode == "vmrs"
                                                                                           : compare_op || base == ours.opcode + "s";
        if (their_flags != ours.setflags && (ours.kind == "data_processing" || ours.kind == "multiply" ||
                                              ours.kind == "indirect_branch" || ours.opcode == "vmrs"))
            cls = "setflags of " + ours.mnemonic;
    }
    if (cls.empty() && (ours.kind == "branch" || ours.kind == "call")) {
        ++tally.targets;
        std::int64_t target = -1;
        try {
            target = static_cast<std::int64_t>(std::stoull(theirs.operands, nullptr, 16));
        } catch (const std::exception&) {
        }
        if (target != static_cast<std::int64_t>(ours.target.value_or(~0u))) cls = "target of " + ours.mnemonic;
    }
    if (cls.empty()) {
        const bool load = base.starts_with("ld") || base.starts_with("vld") || base.starts_with("fld") ||
                          base == "pop" || base == "vpop" || base.starts_with("swp") || base.starts_with("rfe");
        const bool store = base.starts_with("st") || base.starts_with("vst") || base.starts_with("fst") ||
                           base.starts_with("srs");
        if ((load || store) && load != ours.load) cls = "direction of " + ours.mnemonic;
    }
    if (cls.empty() && ours.imm) {
        ++tally.immediates;
        const auto theirs_imm = immediate_of(theirs, ours);
        // Modified immediates are 32-bit patterns, which LLVM prints signed.
        const bool pattern = (ours.raw & 0x0E000000u) == 0x02000000u;
        if (theirs_imm && (pattern ? static_cast<std::uint32_t>(*theirs_imm) != static_cast<std::uint32_t>(*ours.imm)
                                   : *theirs_imm != *ours.imm))
            cls = "imm of " + ours.mnemonic;
    }
    if (cls.empty()) {
        ++tally.agreed;
        return;
    }
    for (const Explanation& e : explanations())
        if (cls == e.cls && e.applies(word)) return note(tally.explained, cls, word);
    tally.unexplained.emplace_back(cls, word);
}

// Words that LLVM decodes but itself flags as "potentially undefined" (its
// SoftFail: broken should-be-zero/one fields, odd register pairs, registers
// past D15/S31, privileged registers read with unpredictable fields): the
// decoder refuses them on purpose. Asks llvm-mc about each unexplained word
// that LLVM accepts and explains the flagged ones.
inline void explain_soft_failures(const std::filesystem::path& mc, const std::filesystem::path& directory,
                                  Tally& tally) {
    std::vector<std::uint32_t> asked;
    for (const auto& [cls, word] : tally.unexplained)
        if (cls.starts_with("llvm accepts ")) asked.push_back(word);
    if (asked.empty()) return;
    std::ostringstream text;
    for (std::uint32_t w : asked) {
        char line[48];
        std::snprintf(line, sizeof line, "0x%02x 0x%02x 0x%02x 0x%02x\n", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF,
                      w >> 24);
        text << line;
    }
    const auto input = directory / "asked.txt";
    std::FILE* file = std::fopen(input.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + input.string());
    const std::string bytes = text.str();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    const auto answer =
        vornak::testing::run_process(mc, {"--disassemble", "-triple=armv6kz", "-mattr=+vfp2", input.string()});
    std::set<std::uint32_t> flagged;
    std::istringstream lines(answer.err);
    std::string line;
    while (std::getline(lines, line)) {
        const auto warning = line.find(": warning: potentially undefined instruction encoding");
        const auto colon = line.find(':');
        if (warning == std::string::npos || colon == std::string::npos) continue;
        const std::size_t number = std::stoul(line.substr(colon + 1));
        if (number >= 1 && number <= asked.size()) flagged.insert(asked[number - 1]);
    }
    std::vector<std::pair<std::string, std::uint32_t>> remaining;
    for (const auto& entry : tally.unexplained) {
        if (entry.first.starts_with("llvm accepts ") && flagged.contains(entry.second))
            note(tally.explained, "llvm: potentially undefined", entry.second);
        else
            remaining.push_back(entry);
    }
    tally.unexplained = std::move(remaining);
}

// Prints the figures and fails the running test on any unexplained class.
inline void report(const Tally& tally, const char* what) {
    std::printf("LLVM oracle (%s): %zu words, %zu agreed (%zu valid for both, %zu immediates, %zu targets)\n", what,
                tally.words, tally.agreed, tally.valid, tally.immediates, tally.targets);
    for (const auto& [cls, slot] : tally.explained)
        std::printf("  explained %-24s %7zu (e.g. 0x%08x)\n", cls.c_str(), slot.first, slot.second);
    std::map<std::string, std::pair<std::size_t, std::uint32_t>> unexplained;
    for (const auto& [cls, word] : tally.unexplained) note(unexplained, cls, word);
    for (const auto& [cls, slot] : unexplained)
        ADD_FAILURE() << "unexplained disagreement: " << cls << " x" << slot.first << " (e.g. 0x" << std::hex
                      << slot.second << ")";
}

}  // namespace kelvo_llvm_oracle
