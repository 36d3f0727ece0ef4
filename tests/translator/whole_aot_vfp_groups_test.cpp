// Where the generator's groups of VFP arithmetic end: each operation joins
// while the bounds of every finite result keep it normal, at least twice the
// smallest normal and finite, and no operation can make a NaN; the inputs
// are the registers read before they are written.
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
        // (vdiv d3, d0, d2; vadd d2, d2, d3; vmul d2, d2, d1) twice; vdiv d3, d0, d2; vadd d2, d2, d3: the
        // sums may be zero, the quotients by them infinite, the last sum of two such a NaN
        {"Newton steps",
         {0xEE803B02, 0xEE322B03, 0xEE222B01, 0xEE803B02, 0xEE322B03, 0xEE222B01, 0xEE803B02, 0xEE322B03},
         7,
         {0, 2, 1}},
        // vsub d1, d0, d2; vdiv d3, d1, d1
        {"a difference divided by itself", {0xEE301B42, 0xEE813B01}, 0, {}},
        // vmul d1, d0, d0; vmul d1, d1, d1 (three times)
        {"a sixteenth power may be tiny or infinite", {0xEE201B00, 0xEE211B01, 0xEE211B01, 0xEE211B01}, 3, {0}},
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
