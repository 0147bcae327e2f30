#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

TEST(CallStdFree, NullDoesNothing) {
    KNCallStdFree(nullptr);
}

TEST(CallStdFree, ReleasesAMallocBlock) {
    void *block = std::malloc(32);
    ASSERT_NE(block, nullptr);
    std::memset(block, 7, 32);
    KNCallStdFree(block);  // the sanitizer and leak builds check it is really released
}
