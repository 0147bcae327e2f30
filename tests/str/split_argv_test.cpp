/*
 * Checks how KNSplitForArgv cuts a command line in place, storing pointers to the pieces in a
 * caller's array. Parsed runs the call on a private writable copy, and Args reads the stored
 * pointers back as strings. The tests compare those strings with a table, check that the other
 * array entries keep their marker, and compare the line's bytes afterwards.
 */
#include "KN_Tool.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::string line;
    std::vector<std::string> args;
};

// A trailing space matters: "a b " gives both arguments, while "a b" gives only "a". A closing
// quote also ends an argument, so the quoted "my dir" is stored with nothing after it.
const Case cases[] = {
    {"a b ", {"a", "b"}},
    {"a b", {"a"}},
    {"prog", {}},
    {"prog ", {"prog"}},
    {"", {}},
    {" ", {""}},
    {"a  b ", {"a", "b"}},
    {" a b ", {"", "a", "b"}},
    {"a\tb ", {"a\tb"}},
    {"-x \"my dir\" -y ", {"-x", "my dir", "-y"}},
    {"-x \"my dir\"", {"-x", "my dir"}},
    {"\"my dir\" -y ", {"", "my dir", "-y"}},
    {"a b\"c d\" ", {"a", "b", "c", "d"}},
    {"ab\"c d\" e ", {"ab", "c d", "e"}},
    {"a \"b c\"d e ", {"a", "b c", "d", "e"}},
    {"x \"a b\"\"c d\" ", {"x", "a b", "c d"}},
    {"a \"\" b ", {"a", "b"}},
    {"a \"\" b c ", {"a", "b c"}},
    {"a \"b c", {"a"}},
    {"a \"b c ", {"a", "b c"}},
    {"a b\"", {"a", "b"}},
    {"a \" b\" ", {"a", "b"}},
    {"a \"b \" ", {"a", "b "}},
    {"a \"b  c\" ", {"a", "b  c"}},
    {"\"", {""}},
    {"\"a b\" ", {"", "a b"}},
};

// Splits a copy of line into argv from firstIndex on; every entry starts as a marker, so that
// entries the call must not touch can be checked.
struct Parsed {
    explicit Parsed(const std::string &text, int32_t firstIndex = 0)
        : line(text.begin(), text.end()), argv(firstIndex + text.size() + 4, &marker) {
        // The terminator must go in before the call: a vector adds none, and growing it later
        // could move the bytes that argv points to.
        line.push_back('\0');
        count = KNSplitForArgv(line.data(), argv.data(), firstIndex);
    }

    // The stored arguments, each checked to point into the line.
    std::vector<std::string> Args(int32_t firstIndex = 0) const {
        std::vector<std::string> args;
        for (int32_t i = 0; i < count; ++i) {
            const char *arg = argv[firstIndex + i];
            // The size includes the terminator, so an empty argument pointing at it would pass.
            EXPECT_TRUE(arg >= line.data() && arg < line.data() + line.size()) << "entry " << i;
            args.emplace_back(arg);
        }
        return args;
    }

    // Only its address counts, as a value that no pointer into line can equal.
    static char marker;
    std::vector<char> line;
    std::vector<char *> argv;
    int32_t count;
};

char Parsed::marker;

}  // namespace

TEST(SplitForArgv, StoresTheArgumentsOfEachLine) {
    for (const Case &c : cases) {
        Parsed split(c.line);
        // Must stop on a mismatch, since Args uses count as its bound on argv.
        ASSERT_EQ(split.count, static_cast<int32_t>(c.args.size())) << "[" << c.line << "]";
        EXPECT_EQ(split.Args(), c.args) << "[" << c.line << "]";
        // This also shows that no null pointer is stored after the last argument.
        for (size_t i = c.args.size(); i < split.argv.size(); ++i)
            EXPECT_EQ(split.argv[i], &Parsed::marker) << "[" << c.line << "] entry " << i;
    }
}

TEST(SplitForArgv, FillsFromTheFirstIndex) {
    for (int32_t firstIndex : {1, 3}) {
        Parsed split("-v file ", firstIndex);
        ASSERT_EQ(split.count, 2);
        EXPECT_EQ(split.Args(firstIndex), (std::vector<std::string>{"-v", "file"}));
        for (size_t i = 0; i < split.argv.size(); ++i) {
            // With firstIndex 3, entries 3 and 4 are filled, and 0 to 2 and 5 to 14 must keep the
            // marker.
            if (i < static_cast<size_t>(firstIndex) || i >= static_cast<size_t>(firstIndex) + 2) {
                EXPECT_EQ(split.argv[i], &Parsed::marker) << "entry " << i;
            }
        }
    }
}

// The line afterwards, byte for byte up to and including its terminator.
TEST(SplitForArgv, WritesZerosOverTheSeparatorsItUses) {
    struct Bytes {
        std::string line, after;
    };
    // Explicit lengths keep the embedded zeros and count the terminator: "a b" becomes a, 0, b, 0,
    // which is 4 bytes.
    const Bytes rows[] = {
        {"-x \"my dir\" -y ", std::string("-x\0\0my dir\0\0-y\0", 16)},
        {"a b", std::string("a\0b", 4)},
        {"prog", std::string("prog", 5)},
        {"a \"b c", std::string("a\0\0b c", 7)},
        {"a \" b\" ", std::string("a\0\0\0b\0 ", 8)},
        {"a \"b c ", std::string("a\0\0b c\0", 8)},
    };
    for (const Bytes &row : rows) {
        Parsed split(row.line);
        EXPECT_EQ(std::string(split.line.begin(), split.line.end()), row.after)
            << "[" << row.line << "] gave "
            << kn_test::ShowBytes(std::string(split.line.begin(), split.line.end()));
    }
}
