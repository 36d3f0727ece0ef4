// The decoder against LLVM's disassembler: random words (fixed seed), the
// demo title's text, and the demo title's C sources compiled by clang-19 for
// ARMv6K at every optimisation level.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "arm_decode_llvm_oracle.h"
#include "support/process_runner.h"
#include "support/temporary_directory.h"

#ifndef KELVO_LLVM_ORACLE_WORDS
#define KELVO_LLVM_ORACLE_WORDS 200000
#endif

namespace {

namespace fs = std::filesystem;
using namespace kelvo_llvm_oracle;
using vornak::testing::run_process;
using vornak::testing::TemporaryDirectory;

constexpr std::uint32_t BASE = 0x00100000;

std::vector<std::uint32_t> words_of(const std::string& bytes) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
        words.push_back(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                        static_cast<std::uint8_t>(bytes[i + 2]) << 16 |
                        static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 3])) << 24);
    return words;
}

std::string read_bytes(const fs::path& path) {
    std::string bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::runtime_error("cannot read " + path.string());
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    std::fclose(file);
    return bytes;
}

// Compares every instruction word of an object's text (data words skipped).
void compare_object(const fs::path& object, const fs::path& directory, std::uint32_t base, Tally& tally) {
    const fs::path text = directory / "text.bin";
    const auto copied = run_process(KELVO_LLVM_OBJCOPY, {"-O", "binary", "--only-section=.text", object.string(),
                                                         text.string()});
    ASSERT_EQ(copied.exit_status, 0) << copied.err;
    const std::vector<std::uint32_t> words = words_of(read_bytes(text));
    const std::vector<Disassembly> listing = disassemble_object(KELVO_LLVM_OBJDUMP, object, base, words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        if (listing[i].mnemonic != ".word") compare(listing[i], words[i], base + 4 * static_cast<std::uint32_t>(i), tally);
}

TEST(ArmDecodeLlvmOracle, AgreesWithLlvmOnRandomWords) {
    TemporaryDirectory dir;
    std::mt19937 random(0x6c6c766d);  // fixed seed: the same words every run
    Tally tally;
    const std::size_t total = KELVO_LLVM_ORACLE_WORDS, batch = 50000;
    for (std::size_t done = 0; done < total; done += batch) {
        std::vector<std::uint32_t> words(std::min(batch, total - done));
        for (std::uint32_t& w : words) w = random();
        const auto listing = disassemble(KELVO_LLVM_MC, KELVO_LLVM_OBJDUMP, dir.path(), words);
        for (std::size_t i = 0; i < words.size(); ++i) compare(listing[i], words[i], 4 * static_cast<std::uint32_t>(i), tally);
    }
    explain_soft_failures(KELVO_LLVM_MC, dir.path(), tally);
    report(tally, "random words");
    EXPECT_GT(tally.valid, total / 2);
    EXPECT_GT(tally.immediates, total / 10);
    EXPECT_GT(tally.targets, total / 20);
}

TEST(ArmDecodeLlvmOracle, AgreesWithLlvmOnCompiledCode) {
    TemporaryDirectory dir;
    Tally tally;
    for (const char* level : {"-O0", "-O1", "-O2", "-O3", "-Os", "-Oz"}) {
        for (const char* unit : {"demo.c", "runtime.c", "start.c"}) {
            SCOPED_TRACE(std::string(unit) + " " + level);
            const fs::path object = dir.path() / "unit.o";
            const auto compiled = run_process(
                KELVO_CLANG, {"--target=armv6kz-none-eabihf", "-marm", "-mfpu=vfpv2", "-mfloat-abi=hard", "-std=c11",
                              level, "-ffreestanding", "-fno-builtin", "-fno-pic", "-c",
                              (fs::path(KELVO_DEMO_SOURCE_DIR) / unit).string(), "-o", object.string()});
            ASSERT_EQ(compiled.exit_status, 0) << compiled.err;
            compare_object(object, dir.path(), 0, tally);
        }
    }
#ifdef KELVO_DEMO_ELF
    // The demo title as the build links it (its text starts at the base).
    compare_object(KELVO_DEMO_ELF, dir.path(), BASE, tally);
#endif
    report(tally, "demo sources at -O0 to -Oz and the demo title");
    EXPECT_GT(tally.valid, 5000u);
    EXPECT_TRUE(tally.explained.empty()) << "compiled code needs no explanation";
}

TEST(ArmDecodeLlvmOracle, EveryExplanationRefusesOrdinaryInstructions) {
    // An explanation must never cover a word that both accept: on each word
    // that LLVM decodes as X and the decoder accepts too, the explanation of
    // "llvm accepts X" does not apply.
    TemporaryDirectory dir;
    std::mt19937 random(0x7675);
    std::vector<std::uint32_t> words(20000);
    for (std::uint32_t& w : words) w = random();
    words.insert(words.end(), {0xE1C020D0u /* ldrd r2, r3, [r0] */, 0xE1A00001u /* mov r0, r1 */,
                               0xE3E00000u /* mvn r0, #0 */, 0xF8BD0A00u /* rfeia sp! */});
    const auto listing = disassemble(KELVO_LLVM_MC, KELVO_LLVM_OBJDUMP, dir.path(), words);
    std::size_t checked = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const kelvo::DecodedInstruction ours = kelvo::decode_arm_word(words[i], 0);
        if (!ours.valid() || listing[i].mnemonic.empty()) continue;
        const std::string cls = "llvm accepts " + without_condition(listing[i].mnemonic, ours.condition);
        for (const Explanation& e : explanations())
            EXPECT_FALSE(cls.starts_with(e.cls) && e.applies(words[i])) << e.cls << " would cover 0x" << std::hex << words[i];
        ++checked;
    }
    EXPECT_GT(checked, 10000u);
}

}  // namespace
