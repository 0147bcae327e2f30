/*
 * Checks that KNIsStrNullOrEmpty answers 1 for null and for a string that starts with its
 * terminator, and 0 for other text, a lone space included.
 */
#include "KN_Tool.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *str;
    int32_t answer;
};

const Case cases[] = {
    {nullptr, 1}, {"", 1}, {" ", 0}, {"a", 0}, {"\xC3\xA9", 0},
};

}  // namespace

TEST(IsStrNullOrEmpty, AnswersForNullEmptyAndText) {
    for (const Case &c : cases)
        EXPECT_EQ(KNIsStrNullOrEmpty(c.str), c.answer) << (c.str ? c.str : "(null)");
}

TEST(IsStrNullOrEmpty, LooksOnlyAtTheFirstByte) {
    // Text behind the terminator must not count.
    const char emptyThenText[] = {'\0', 'x', '\0'};
    EXPECT_EQ(KNIsStrNullOrEmpty(emptyThenText), 1);
}
