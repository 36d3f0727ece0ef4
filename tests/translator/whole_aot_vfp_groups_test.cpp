// Where the generator's groups of VFP arithmetic end: each operation joins
// while the bounds of every result keep it normal, at least twice the
// smallest normal and finite, and no divisor may be zero; the inputs are the
// registers read before they are written.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelvo_pack/arm_decode.h"
#include "whole_aot_vfp_groups.h"

namespace kelvo::testing {
namespace {

TEST(WholeAotVfpGroups, BoundsDecideWhereGroupsEnd) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> words;
        std::size_t length;
        std::vector<int> inputs;
    } cases[] = {
        // vdiv d3, d0, d2; vadd d2, d2, d3; vmul d2, d2, d1; vdiv d3, d0, d2 (the sum may be zero)
        {"a Newton step", {0xEE803B02, 0xEE322B03, 0xEE222B01, 0xEE803B02}, 3, {0, 2, 1}},
        // vsub d1, d0, d2; vdiv d3, d0, d1; vmul d3, d0, d0
        {"a difference as divisor", {0xEE301B42, 0xEE803B01, 0xEE203B00}, 0, {}},
        // vmul d1, d0, d0; vmul d1, d1, d1
        {"a fourth power may overflow", {0xEE201B00, 0xEE211B01}, 0, {}},
        // vmul d1, d0, d0; vmul d2, d1, d0; vmul d3, d2, d0
        {"a fourth power may be tiny", {0xEE201B00, 0xEE212B00, 0xEE223B00}, 2, {0}},
        // vmul.f32 s1, s0, s0; vmul.f32 s2, s1, s0; vmul.f32 s3, s2, s0
        {"singles", {0xEE600A00, 0xEE201A80, 0xEE611A00}, 2, {0}},
        // vadd d1, d0, d0; vdiv d2, d0, d1
        {"twice a value is never zero", {0xEE301B00, 0xEE802B01}, 2, {0}},
        // vadd d1, d0, d0; vaddeq d1, d0, d2
        {"a condition ends the group", {0xEE301B00, 0x0E301B02}, 0, {}},
        // vadd d1, d0, d0; vadd.f32 s1, s0, s2
        {"so does the other precision", {0xEE301B00, 0xEE700A01}, 0, {}},
        // vmul d1, d0, d0; vmla d0, d1, d2; vmov d0, d3
        {"accumulation and a move", {0xEE201B00, 0xEE010B02, 0xEEB00B43}, 3, {0, 2, 3}},
    };
    for (const auto& c : cases) {
        std::vector<DecodedInstruction> run;
        for (std::size_t i = 0; i < c.words.size(); ++i) run.push_back(decode_arm_word(c.words[i], static_cast<std::uint32_t>(0x1000 + 4 * i)));
        const VfpGroup group = vfp_group_at(run);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(group.length, c.length);
        EXPECT_EQ(group.inputs, c.inputs);
    }
}

}  // namespace
}  // namespace kelvo::testing
