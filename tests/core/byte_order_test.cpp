#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(IsLittleEndian, AnswersForTheRunningHost) {
    const uint16_t probe = 0x0102;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(KNIsLittleEndian(), first == 0x02 ? 1 : 0);
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_EQ(KNIsLittleEndian(), 1);
#endif
}
