#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "str/split_reference.h"
#include "support/allocation_faults.h"

namespace {

struct Case {
    std::string text, delim;
    std::vector<std::string> tokens;
};

const Case cases[] = {
    {"a,b,c", ",", {"a", "b", "c"}},
    {",a,,b,", ",", {"a", "b"}},
    {"abc", ",", {"abc"}},
    {",", ",", {}},
    {",,,", ",", {}},
    {"", ",", {}},
    {"a b", "", {}},
    {"", "", {}},
    {"key=value", "=", {"key", "value"}},
    {"a,", ",", {"a"}},
    // A longer delimiter: the scan moves on one byte past each match.
    {"a, b, c", ", ", {"a", " b", " c"}},
    {"a::b", "::", {"a", ":b"}},
    {"a::::b", "::", {"a", ":b"}},
    {"x::", "::", {"x", ":"}},
    {"abab", "ab", {"b", "b"}},
    {"abc", "abc", {"bc"}},
    {"aaa", "aa", {"a"}},
    {"abc", "abcd", {"abc"}},
    {"\xCE\xB1\xE2\x86\x92\xCE\xB2", "\xE2\x86\x92", {"\xCE\xB1", "\x86\x92\xCE\xB2"}},
    {"a\xFF"
     "b",
     "\xFF",
     {"a", "b"}},
};

// Takes the result apart, releasing every block as the caller must.
std::vector<std::string> Collect(char **array, int32_t count) {
    std::vector<std::string> tokens;
    for (int32_t i = 0; i < count; ++i) {
        tokens.emplace_back(array[i]);
        KNCallStdFree(array[i]);
    }
    KNCallStdFree(array);
    return tokens;
}

}  // namespace

TEST(Split, GivesTheNonEmptyPieces) {
    for (const Case &c : cases) {
        int32_t count = -7;
        char **array = KNSplit(c.text.c_str(), c.delim.c_str(), &count);
        ASSERT_EQ(count, static_cast<int32_t>(c.tokens.size()))
            << '"' << c.text << "\" by \"" << c.delim << '"';
        if (c.tokens.empty()) {
            EXPECT_EQ(array, nullptr) << '"' << c.text << "\" by \"" << c.delim << '"';
            continue;
        }
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(Collect(array, count), c.tokens) << '"' << c.text << "\" by \"" << c.delim << '"';
    }
}

TEST(Split, EveryTokenIsABlockOfItsOwn) {
    const char text[] = "ab,cd";
    int32_t count = 0;
    char **array = KNSplit(text, ",", &count);
    ASSERT_EQ(count, 2);
    ASSERT_NE(array, nullptr);
    EXPECT_NE(array[0], array[1]);
    EXPECT_TRUE(array[0] < text || array[0] >= text + sizeof text);
    array[0][0] = 'X';
    array[0][1] = 'Y';
    EXPECT_STREQ(array[1], "cd");
    EXPECT_STREQ(text, "ab,cd");
    EXPECT_EQ(Collect(array, count), (std::vector<std::string>{"XY", "cd"}));
}

// Each allocation of the result fails in turn (the array, then each token): the answer is NULL
// with a count of 0, and the leak check of the sanitizer builds sees that nothing is left over.
TEST(Split, NothingLeftWhenMemoryRunsOut) {
    const int32_t tokens = 3;
    for (int skip = 0; skip <= tokens; ++skip) {
        int32_t count = -7;
        kn_test::CallocFailure failure(skip);
        EXPECT_EQ(KNSplit("a,b,c", ",", &count), nullptr) << "failing allocation " << skip;
        EXPECT_EQ(count, 0) << "failing allocation " << skip;
        EXPECT_TRUE(failure.Triggered()) << "failing allocation " << skip;
    }
    kn_test::CallocFailure beyond(tokens + 1);
    int32_t count = 0;
    char **array = KNSplit("a,b,c", ",", &count);
    EXPECT_FALSE(beyond.Triggered());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(Collect(array, count), (std::vector<std::string>{"a", "b", "c"}));
}

// Long texts are counted and cut in blocks; on random texts of every length up to a few blocks
// the tokens must be those of the step-by-step rule: search, take the piece before the match,
// resume one byte past where the match began.
TEST(Split, RandomTextsFollowTheStepByStepRule) {
    std::mt19937 random(11);
    const char alphabet[] = {'a', 'b', ',', ':', '\xFF'};
    for (const std::string delim : {",", ":", "\xFF", "::", ",a", "ab", ",,", "aaa"}) {
        for (size_t length = 0; length <= 80; ++length) {
            for (int sample = 0; sample < 20; ++sample) {
                std::string text;
                for (size_t i = 0; i < length; ++i)
                    text += alphabet[random() % (sample % 4 == 0 ? 3 : sizeof alphabet)];
                int32_t count = -1;
                char **array = KNSplit(text.c_str(), delim.c_str(), &count);
                const std::vector<std::string> expected = kn_test::SplitStepByStep(text, delim);
                ASSERT_EQ(count, static_cast<int32_t>(expected.size()))
                    << '"' << text << "\" by \"" << delim << '"';
                ASSERT_EQ(array == nullptr, expected.empty());
                ASSERT_EQ(Collect(array, count), expected)
                    << '"' << text << "\" by \"" << delim << '"';
            }
        }
    }
}
