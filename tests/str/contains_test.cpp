#include "KN_Tool.h"
#include "support/text.h"

#include <gtest/gtest.h>

using kn_test::Show;

namespace {

struct Case {
    const char *a, *b;
    int32_t answer;
};

const Case cases[] = {
    {"abc", "b", 1},
    {"b", "abc", 0},  // a is searched for b, not the reverse
    {"abc", "abc", 1},
    {"abc", "", 1},
    {"", "", 1},
    {"", "a", 0},
    {"abc", "ac", 0},
    {"abc", "c", 1},
    {"abc", "abcd", 0},
    {"aab", "ab", 1},
    {"ABC", "b", 0},  // exact bytes, no case folding
    {"caf\xC3\xA9", "\xC3\xA9", 1},
    {nullptr, "a", 0},
    {"a", nullptr, 0},
    {nullptr, nullptr, 0},
};

}  // namespace

TEST(IsAExistInB, AnswersWhetherBOccursInA) {
    for (const Case &c : cases)
        EXPECT_EQ(KNIsAExistInB(c.a, c.b), c.answer) << Show(c.a) << " / " << Show(c.b);
}
