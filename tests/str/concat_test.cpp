/*
 * Checks that KNConcatStr joins two strings into a new block, reads a null side as empty and
 * leaves its arguments unchanged. The caller owns the result, so the tests release it with
 * KNCallStdFree. When the allocation fails, NULL is expected.
 */
#include "KN_Tool.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/allocation_faults.h"

using kn_test::Show;

namespace {

struct Case {
    const char *first, *second;
    std::string joined;
};

const Case cases[] = {
    {"ab", "cd", "abcd"},
    {"", "", ""},
    {"ab", "", "ab"},
    {"", "cd", "cd"},
    {"/usr/", "lib", "/usr/lib"},
    {"\xC3\xA9t", "\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    {nullptr, "cd", "cd"},
    {"ab", nullptr, "ab"},
    {nullptr, nullptr, ""},
};

}  // namespace

TEST(ConcatStr, ReturnsANewJoinedString) {
    for (const Case &c : cases) {
        char *joined = KNConcatStr(c.first, c.second);
        ASSERT_NE(joined, nullptr) << Show(c.first) << " + " << Show(c.second);
        EXPECT_EQ(std::string(joined), c.joined) << Show(c.first) << " + " << Show(c.second);
        // For "ab" and "" the joined text equals the first argument, so only comparing pointers
        // shows that a new block came back.
        EXPECT_NE(joined, c.first);
        EXPECT_NE(joined, c.second);
        KNCallStdFree(joined);
    }
}

TEST(ConcatStr, LeavesItsArgumentsAlone) {
    char first[] = "ab", second[] = "cd";
    char *joined = KNConcatStr(first, second);
    ASSERT_NE(joined, nullptr);
    joined[0] = 'X';
    EXPECT_STREQ(first, "ab");
    EXPECT_STREQ(second, "cd");
    KNCallStdFree(joined);
}

TEST(ConcatStr, NullWhenTheBlockCannotBeObtained) {
    kn_test::CallocFailure failure;
    EXPECT_EQ(KNConcatStr("ab", "cd"), nullptr);
    // Proves the NULL came from the forced failure.
    EXPECT_TRUE(failure.Triggered());
}
