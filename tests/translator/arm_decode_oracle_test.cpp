// The decoder against Capstone on a million random words (fixed seed).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "arm_decode_oracle.h"

#ifndef KELVO_ORACLE_WORDS
#define KELVO_ORACLE_WORDS 1000000
#endif

namespace {

using namespace kelvo_oracle;

TEST(ArmDecodeOracle, AgreesWithCapstoneOnRandomWords) {
    Capstone capstone;
    Tally tally;
    std::mt19937 random(0x6b656c76);  // fixed seed: the same words every run
    const std::size_t count = KELVO_ORACLE_WORDS;
    for (std::size_t i = 0; i < count; ++i) compare(capstone, random(), 0x00100000 + 4 * (i & 0xFFFF), tally);

    report(tally, "random words", count);
    EXPECT_GT(tally.valid, count / 2);
    EXPECT_GT(tally.branches, count / 20);
    EXPECT_GT(tally.transfers, count / 10);
}

TEST(ArmDecodeOracle, EveryExplanationRefusesOrdinaryInstructions) {
    // An explanation must never cover a word that both decoders accept as an
    // ARMv6K instruction; otherwise it could hide a real decoder fault.
    Capstone capstone;
    std::mt19937 random(0x7674);
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t word = random();
        const kelvo::DecodedInstruction ours = kelvo::decode_arm_word(word, 0);
        const cs_insn* theirs = capstone.decode(word, 0);
        if (!ours.valid() || theirs == nullptr) continue;
        for (const Explanation& e : explanations())
            EXPECT_FALSE(covers(e, capstone.name(theirs), word))
                << e.cls << " would cover 0x" << std::hex << word;
    }
}

}  // namespace
