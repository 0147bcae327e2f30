/*
 * Checks KNToLower and KNToUpper, which rewrite a string in place. A table pairs texts with both
 * expected forms, and a sweep over the byte values pins down which bytes may change. Two further
 * tests cover bytes behind the terminator and a null pointer.
 */
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string text, lower, upper;
};

// Literals are split where an a follows a hex escape, since the a would otherwise be read as
// another hex digit. Bytes of multibyte characters must stay, while ASCII letters beside them
// change.
const Case cases[] = {
    {"abc9Z", "abc9z", "ABC9Z"},
    {"ABC9z", "abc9z", "ABC9Z"},
    {"", "", ""},
    {"Hello, World! 123", "hello, world! 123", "HELLO, WORLD! 123"},
    {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
    {"caf\xC3\xA9 \xC3\x89t\xC3\xA9", "caf\xC3\xA9 \xC3\x89t\xC3\xA9",
     "CAF\xC3\xA9 \xC3\x89T\xC3\xA9"},
    {"\xE2\x82\xAC"
     "a\xF0\x9F\x98\x80Z",
     "\xE2\x82\xAC"
     "a\xF0\x9F\x98\x80z",
     "\xE2\x82\xAC"
     "A\xF0\x9F\x98\x80Z"},
};

// Every byte value from 1 to 255, in order.
std::string AllBytes() {
    std::string bytes;
    // Byte 0 is left out because it would end the text, so value b sits at index b - 1. The
    // counter is an int, as an unsigned char could never exceed 255 and end the loop.
    for (int b = 1; b <= 255; ++b)
        bytes.push_back(static_cast<char>(b));
    return bytes;
}

}  // namespace

TEST(ToLowerUpper, MapsInPlace) {
    for (const Case &c : cases) {
        std::string lower = c.text, upper = c.text;
        KNToLower(lower.data());
        KNToUpper(upper.data());
        EXPECT_EQ(lower, c.lower) << c.text;
        EXPECT_EQ(upper, c.upper) << c.text;
    }
}

// In the default locale only A-Z and a-z change; the high half stays and the length holds.
TEST(ToLowerUpper, ChangesOnlyAsciiLettersOfEveryByte) {
    std::string lower = AllBytes(), upper = AllBytes();
    KNToLower(lower.data());
    KNToUpper(upper.data());
    ASSERT_EQ(lower.size(), 255u);
    ASSERT_EQ(upper.size(), 255u);
    for (int b = 1; b <= 255; ++b) {
        // Where char is signed, bytes from 128 up would be negative, so the comparisons use
        // unsigned values.
        const unsigned char original = static_cast<unsigned char>(b);
        const bool isUpper = original >= 'A' && original <= 'Z';
        const bool isLower = original >= 'a' && original <= 'z';
        EXPECT_EQ(static_cast<unsigned char>(lower[b - 1]), isUpper ? original + 32 : original)
            << "byte " << b;
        EXPECT_EQ(static_cast<unsigned char>(upper[b - 1]), isLower ? original - 32 : original)
            << "byte " << b;
    }
}

TEST(ToLowerUpper, StopsAtTheTerminator) {
    char buffer[] = {'A', 'b', '\0', 'C', 'd', '\0'};
    KNToLower(buffer);
    // The explicit lengths take in both terminators; a plain C string comparison would stop before
    // "Cd".
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("ab\0Cd\0", 6));
    KNToUpper(buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("AB\0Cd\0", 6));
}

TEST(ToLowerUpper, NullDoesNothing) {
    KNToLower(nullptr);
    KNToUpper(nullptr);
}
