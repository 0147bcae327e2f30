/*
 * Checks two readers that turn a buffer of given length into a number: KNCharArrayToInt reads
 * big-endian bytes and KNStringToInt decimal digits, both wrapping on overflow. Tables supply
 * inputs and results, and separate tests cover shorter, zero and negative lengths.
 */
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The input lives in a heap block of exactly its size, so that the sanitizer builds catch a
// read past it.

struct ByteCase {
    std::vector<unsigned char> bytes;
    uint32_t value;
};

// In the last row the two groups of four are added: 0x12345678 + 0x9ABCDEF0 = 0xACF13568. Nine
// bytes of 0xFF give 255 plus twice 0xFFFFFFFF, which is 253 modulo 2^32.
const ByteCase byteCases[] = {
    {{0x01, 0x02}, 258},
    {{0x01, 0x02, 0x03, 0x04}, 0x01020304},
    {{0xFF}, 255},
    {{0x00}, 0},
    {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
    {{0x80, 0x00, 0x00, 0x00}, 0x80000000},
    {{0x00, 0x00, 0x12, 0x34}, 0x1234},
    // Shifts repeat every four bytes and the shifted bytes are added, with carries.
    {{0x01, 0x00, 0x00, 0x00, 0x02}, 3},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 254},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFE},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 253},
    {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, 0xACF13568},
};

struct DigitCase {
    std::string digits;
    uint64_t value;
};

// Characters are not checked for being digits: each counts as its code minus 48, wrapped to a
// byte. '-' is 45 and gives 253, so "-1" is 253 * 10 + 1 = 2531, and "1a" is 10 + 49 = 59.
const DigitCase digitCases[] = {
    {"907", 907},
    {"007", 7},
    {"0", 0},
    {"9", 9},
    {"-", 253},
    {" ", 240},
    {"/", 255},
    {"1a", 59},
    {"-1", 2531},
    {std::string(1, '\0'), 208},
    {"18446744073709551615", 0xFFFFFFFFFFFFFFFF},
    {"18446744073709551616", 0},
    {"10000000000000000000", 10000000000000000000u},
    {"99999999999999999999", 7766279631452241919u},  // 10^20 - 1 modulo 2^64
    // Past twenty places the weight is 10^k modulo 2^64, and 0 from 64 places on.
    {"1" + std::string(20, '0'), 7766279631452241920u},
    {"12345678901234567890123", 4807115922877859019u},
    {"1" + std::string(63, '0'), 0x8000000000000000},
    {"1" + std::string(64, '0'), 0},
    {"2" + std::string(64, '0') + "5", 5},
    {std::string(100, '9'), 0xFFFFFFFFFFFFFFFF},
};

}  // namespace

TEST(CharArrayToInt, ReadsBigEndianBytesWrapping) {
    for (const ByteCase &c : byteCases) {
        std::vector<unsigned char> block = c.bytes;
        block.shrink_to_fit();
        // Compares bit patterns, since a value such as 0x80000000 is negative as a signed 32-bit
        // number.
        EXPECT_EQ(static_cast<uint32_t>(
                      KNCharArrayToInt(block.data(), static_cast<int32_t>(block.size()))),
                  c.value)
            << "length " << block.size();
    }
}

TEST(CharArrayToInt, ReadsOnlyTheGivenLength) {
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(KNCharArrayToInt(bytes, 2), 258);
    EXPECT_EQ(KNCharArrayToInt(bytes, 1), 1);
    // INT32_MIN is the length from which even subtracting 1 would overflow.
    for (int32_t length : {0, -1, INT32_MIN}) {
        EXPECT_EQ(KNCharArrayToInt(bytes, length), 0) << length;
        EXPECT_EQ(KNCharArrayToInt(nullptr, length), 0) << length;  // and reads nothing
    }
}

TEST(StringToInt, ReadsDecimalDigitsWrapping) {
    for (const DigitCase &c : digitCases) {
        // Copies the digits without a terminator, so a reader that looks for one leaves the block.
        std::vector<char> block(c.digits.begin(), c.digits.end());
        block.shrink_to_fit();
        EXPECT_EQ(
            static_cast<uint64_t>(KNStringToInt(block.data(), static_cast<int32_t>(block.size()))),
            c.value)
            << c.digits;
    }
}

TEST(StringToInt, ReadsOnlyTheGivenLength) {
    EXPECT_EQ(KNStringToInt("907", 2), 90);
    EXPECT_EQ(KNStringToInt("907", 1), 9);
    EXPECT_EQ(KNStringToInt("12 ", 2), 12);  // no terminator needed
    for (int32_t length : {0, -1, INT32_MIN}) {
        EXPECT_EQ(KNStringToInt("907", length), 0) << length;
        EXPECT_EQ(KNStringToInt(nullptr, length), 0) << length;  // and reads nothing
    }
}
