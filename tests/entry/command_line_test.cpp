/*
 * Runs decimal_integer over a table of texts, where an empty optional means the text was refused.
 */
#include "entry/command_line.h"

#include <gtest/gtest.h>

namespace vornak::entry {
namespace {

TEST(DecimalInteger, DigitsAreReadInBaseTenOnly) {
    // 2147483647 is the largest int; one more must be refused, not wrapped or clamped. A minus
    // sign is accepted but a plus is not, and neither blanks nor trailing characters are skipped.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"8", 8},
        {"010", 10},  // not octal
        {"08", 8},
        {"-3", -3},
        {"0", 0},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"0x10", std::nullopt},
        {"+1", std::nullopt},
        {"1.5", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(decimal_integer(text), value) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace vornak::entry
