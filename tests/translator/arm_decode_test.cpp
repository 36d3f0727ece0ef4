#include <gtest/gtest.h>
#include "kelvo_pack/arm_decode.h"
TEST(ArmDecode, Placeholder) { EXPECT_EQ(kelvo::decode_arm_word(0xE1A00000, 0).opcode, "mov"); }
