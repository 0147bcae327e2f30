/*
 * Runs one table through both KNReplaceChar2, which edits the buffer it is given, and
 * KNReplaceChar, which returns a new block the caller frees. Both take the new character before
 * the old one and stop at the terminator. They differ on null: the first does nothing, the second
 * returns an empty string.
 */
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <string>

#include "support/allocation_faults.h"
#include "support/text.h"

namespace {

// before and after are whole buffers, terminators included, so that the bytes behind a new
// terminator are checked too.
struct Case {
    std::string before;
    char newChar, oldChar;
    std::string after;
};

// The explicit lengths count the terminator and keep bytes behind an embedded one. Writing '\0'
// ends the replacing: "a.b.c" becomes "a\0b.c", with its second dot left alone.
const Case cases[] = {
    {std::string("ababa", 6), 'x', 'a', std::string("xbxbx", 6)},
    {std::string("ababa", 6), 'a', 'x', std::string("ababa", 6)},
    {std::string("aaaa", 5), 'b', 'a', std::string("bbbb", 5)},
    {std::string("a.b.c", 6), '\0', '.', std::string("a\0b.c", 6)},
    {std::string(".abc", 5), '\0', '.', std::string("\0abc", 5)},
    {std::string("", 1), 'x', 'a', std::string("", 1)},
    {std::string("ababa", 6), 'a', 'a', std::string("ababa", 6)},
    {std::string("ababa", 6), 'x', '\0', std::string("ababa", 6)},
    {std::string("ab\0ab", 6), 'x', 'a', std::string("xb\0ab", 6)},  // stops at the terminator
    {std::string("ab\0ab", 6), 'x', '\0', std::string("ab\0ab", 6)},
    {std::string("\xC3\xA9\xC3\xA8", 5), '\xC3', '\xA9', std::string("\xC3\xC3\xC3\xA8", 5)},
    {std::string("a\xFF"
                 "b\xFF",
                 5),
     '-', '\xFF', std::string("a-b-", 5)},
};

}  // namespace

TEST(ReplaceChar2, ReplacesInPlace) {
    for (const Case &c : cases) {
        std::string buffer = c.before;
        KNReplaceChar2(buffer.data(), c.newChar, c.oldChar);
        // Compares by length, so bytes past an embedded terminator count too.
        EXPECT_EQ(buffer, c.after) << kn_test::ShowBytes(c.before) << " new " << int(c.newChar)
                                   << " old " << int(c.oldChar);
    }
}

TEST(ReplaceChar2, NullDoesNothing) {
    KNReplaceChar2(nullptr, 'x', 'a');
}

TEST(ReplaceChar, ReplacesOnANewCopy) {
    for (const Case &c : cases) {
        const std::string argument = c.before;
        char *copy = KNReplaceChar(argument.c_str(), c.newChar, c.oldChar);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, argument.c_str());
        EXPECT_EQ(argument, c.before);
        // The copy holds the text up to the argument's first terminator; read that many bytes.
        const size_t size = std::string(c.before.c_str()).size() + 1;
        // For "ab\0ab" size is 3, so just "xb" and its terminator are compared.
        EXPECT_EQ(std::string(copy, size), c.after.substr(0, size))
            << kn_test::ShowBytes(c.before) << " new " << int(c.newChar) << " old "
            << int(c.oldChar);
        KNCallStdFree(copy);
    }
}

TEST(ReplaceChar, NullGivesANewEmptyString) {
    char *copy = KNReplaceChar(nullptr, 'x', 'a');
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "");
    KNCallStdFree(copy);
}

TEST(ReplaceChar, NullWhenTheCopyCannotBeObtained) {
    // Null input needs a block too, for its empty string, so it must also give NULL here. Each
    // pass sets up its own failure. The cast gives both list elements one type, which the loop
    // needs.
    for (const char *str : {"ababa", static_cast<const char *>(nullptr)}) {
        kn_test::CallocFailure failure;
        EXPECT_EQ(KNReplaceChar(str, 'x', 'a'), nullptr);
        EXPECT_TRUE(failure.Triggered());
    }
}
