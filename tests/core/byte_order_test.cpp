#include "KN_Tool.h"

#include <gtest/gtest.h>

// The compiler knows the target's byte order; the answer at run time must agree with it.
TEST(IsLittleEndian, AnswersForTheRunningHost) {
    EXPECT_EQ(KNIsLittleEndian(), __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 0);
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_EQ(KNIsLittleEndian(), 1);
#endif
}
