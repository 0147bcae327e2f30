// Every function that allocates, with each of its allocations failing in turn: it answers its
// documented failure (or, where the C library copes, its full result), leaks nothing and never
// crashes.
#include "KN_Tool.h"
#include "reliability/alloc_hooks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using kn_test::SweepAllocationFailures;

namespace {

// Prints the number of failing runs so the figures can be quoted.
void Report(const char *function, long runs) {
    std::printf("[ sweep    ] %s: %ld allocation failures injected\n", function, runs);
    EXPECT_GT(runs, 0) << function << " made no allocation to fail";
}

void ExpectString(char *result, bool refused, const char *expected) {
    if (result != nullptr) {
        EXPECT_STREQ(result, expected);
    } else {
        EXPECT_TRUE(refused) << "NULL without an allocation failure";
    }
    KNCallStdFree(result);
}

}  // namespace

TEST(AllocationFailure, FileStreamOpen) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "a", "hello ");
    kn_test::WriteFile(dir / "b", "world");
    const std::string a = dir / "a", b = dir / "b";
    const char *paths[] = {a.c_str(), b.c_str(), a.c_str()};
    Report("KNFileStreamOpen", SweepAllocationFailures(
        [&] { return KNFileStreamOpen(paths, 3, "rb"); },
        [](FILES *stream, bool refused) {
            if (stream == nullptr) {
                EXPECT_TRUE(refused);
                return;
            }
            EXPECT_EQ(stream->totalSize, 17);
            char text[17];
            EXPECT_EQ(KNFileStreamRead(text, 1, 17, stream), 17u);
            EXPECT_EQ(std::string(text, 17), "hello worldhello ");
            KNFileStreamClose(stream);
        }));
}

// Reading allocates nothing of its own; the C streams' buffers may fail and must not matter.
TEST(AllocationFailure, FileStreamRead) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "a", std::string(5000, 'a'));
    kn_test::WriteFile(dir / "b", std::string(5000, 'b'));
    const std::string a = dir / "a", b = dir / "b";
    const char *paths[] = {a.c_str(), b.c_str()};
    FILES *stream = KNFileStreamOpen(paths, 2, "rb");
    ASSERT_NE(stream, nullptr);
    std::string text(10000, '\0');
    SweepAllocationFailures(
        [&] {
            KNFileStreamRewind(stream);
            return KNFileStreamRead(&text[0], 1, 10000, stream);
        },
        [&](uint32_t got, bool) {
            EXPECT_EQ(got, 10000u);
            EXPECT_EQ(text, std::string(5000, 'a') + std::string(5000, 'b'));
        });
    KNFileStreamClose(stream);
}

TEST(AllocationFailure, ConcatStr) {
    Report("KNConcatStr", SweepAllocationFailures(
        [] { return KNConcatStr("ab", "cd"); },
        [](char *joined, bool refused) { ExpectString(joined, refused, "abcd"); }));
}
