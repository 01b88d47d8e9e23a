#include "lib/Linux/nic/JudgeCXNic.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using Linux::JudgeCXNic;

TEST(JudgeCXNic, APortIsJudgedOnceUntilItsJudgementIsForgotten) {
    JudgeCXNic::resetForTest();
    EXPECT_TRUE(JudgeCXNic::isCXRoCEMode("0000:3b:00.0", "0x15b3"));
    EXPECT_FALSE(JudgeCXNic::isCXRoCEMode("0000:5e:00.0", "0x8086"));
    // Judged already: a different vendor text changes nothing.
    EXPECT_FALSE(JudgeCXNic::isCXRoCEMode("0000:5e:00.0", "0x15b3"));
    EXPECT_TRUE(JudgeCXNic::isCXRoCEMode("0000:3b:00.0", "0x8086"));
    EXPECT_FALSE(JudgeCXNic::isCXRoCEMode("0000:af:00.0", "0x15B3")) << "the vendor text is compared exactly";

    // Only a ConnectX judgement is forgotten; the next failure judges again.
    JudgeCXNic::clearCXRoCESffInfoFailedNicItem("0000:5e:00.0");
    EXPECT_FALSE(JudgeCXNic::isCXRoCEMode("0000:5e:00.0", "0x15b3"));
    JudgeCXNic::clearCXRoCESffInfoFailedNicItem("0000:3b:00.0");
    EXPECT_FALSE(JudgeCXNic::isCXRoCEMode("0000:3b:00.0", "0x8086"));
    JudgeCXNic::resetForTest();
}

}  // namespace
}  // namespace kelo
