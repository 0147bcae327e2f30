// Every function that allocates, with each of its allocations failing in turn: it answers its
// documented failure (or, where the C library copes, its full result), leaks nothing and never
// crashes.
#include "KN_Tool.h"
#include "support/allocation_faults.h"
#include "support/capture_stdout.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using kn_test::SweepAllocationFailures;

namespace {

// Prints the number of failing runs so the figures can be quoted.
void Report(const char *function, long runs) {
    // The text goes straight to standard output, so a caller that captures that output must report
    // after the capture has ended, as the DeleteDir test does.
    std::printf("[ sweep    ] %s: %ld allocation failures injected\n", function, runs);
    // A count of zero would mean that no failure was tried and the checks proved nothing about
    // running out of memory. Sweeps that may or must count zero therefore don't go through here.
    EXPECT_GT(runs, 0) << function << " made no allocation to fail";
}

// Takes ownership of the result and releases it on both branches, so a caller must not touch the
// block afterwards. refused says whether an allocation was made to fail during that run.
void ExpectString(char *result, bool refused, const char *expected) {
    // A full string is accepted even when refused is true, because the C library may have coped
    // with the failure. What is ruled out is a string with the wrong text, or a NULL that no
    // failure explains.
    if (result != nullptr) {
        EXPECT_STREQ(result, expected);
    } else {
        EXPECT_TRUE(refused) << "NULL without an allocation failure";
    }
    KNCallStdFree(result);
}

}  // namespace

// The same file stands at both ends of the list, so the stream must keep separate state for
// segments that share a path. The call under test only opens; reading and closing happen in the
// check.
TEST(AllocationFailure, FileStreamOpen) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "a", "hello ");
    kn_test::WriteFile(dir / "b", "world");
    const std::string a = dir / "a", b = dir / "b";
    const char *paths[] = {a.c_str(), b.c_str(), a.c_str()};
    Report("KNFileStreamOpen",
           SweepAllocationFailures([&] { return KNFileStreamOpen(paths, 3, "rb"); },
                                   [](FILES *stream, bool refused) {
                                       if (stream == nullptr) {
                                           EXPECT_TRUE(refused);
                                           return;
                                       }
                                       // "hello " has 6 bytes and "world" has 5, so the three
                                       // segments make 6 + 5 + 6 = 17.
                                       EXPECT_EQ(stream->totalSize, 17);
                                       char text[17];
                                       EXPECT_EQ(KNFileStreamRead(text, 1, 17, stream), 17u);
                                       // The buffer holds exactly the 17 bytes with no terminator,
                                       // so the string is built with an explicit length.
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
    // Opened before the sweep, so that the failures strike rewinding and reading and not the
    // opening, which has its own test.
    FILES *stream = KNFileStreamOpen(paths, 2, "rb");
    ASSERT_NE(stream, nullptr);
    // The destination gets its full size up front. Growing it inside the swept call would add an
    // allocation that belongs to the test and not to the library.
    std::string text(10000, '\0');
    // The number of failing runs is dropped on purpose: Report insists on at least one, while a
    // read that allocates nothing is a good outcome here.
    SweepAllocationFailures(
        [&] {
            // The stream is shared by the runs, and a full read leaves it at its end. Without
            // going back to the start, the next run would find no bytes left to read.
            KNFileStreamRewind(stream);
            return KNFileStreamRead(&text[0], 1, 10000, stream);
        },
        [&](uint32_t got, bool) {
            // The second argument is left unnamed because it makes no difference: all 10000 bytes
            // must arrive, across the boundary at 5000, whether or not an allocation was refused.
            EXPECT_EQ(got, 10000u);
            EXPECT_EQ(text, std::string(5000, 'a') + std::string(5000, 'b'));
        });
    KNFileStreamClose(stream);
}

TEST(AllocationFailure, ConcatStr) {
    Report("KNConcatStr", SweepAllocationFailures([] { return KNConcatStr("ab", "cd"); },
                                                  [](char *joined, bool refused) {
                                                      ExpectString(joined, refused, "abcd");
                                                  }));
}

TEST(AllocationFailure, PathStrings) {
    // Just the last suffix counts, and it keeps its dot: "archive.tar.gz" gives ".gz", not
    // ".tar.gz".
    Report("KNGetFilePostfix",
           SweepAllocationFailures(
               [] { return KNGetFilePostfix("archive.tar.gz"); },
               [](char *suffix, bool refused) { ExpectString(suffix, refused, ".gz"); }));
    Report("KNConcatFilePath",
           SweepAllocationFailures(
               [] { return KNConcatFilePath("data/in", "x.bin"); },
               [](char *joined, bool refused) { ExpectString(joined, refused, "data/in/x.bin"); }));
    // Backslashes come back as slashes and the separator before the file name is kept, so
    // "C:\\app\\bin\\tool.exe" gives "C:/app/bin/".
    Report("KNGetRunDirectory",
           SweepAllocationFailures([] { return KNGetRunDirectory("C:\\app\\bin\\tool.exe"); },
                                   [](char *directory, bool refused) {
                                       ExpectString(directory, refused, "C:/app/bin/");
                                   }));
    // Even the one-character answer "." is a block the caller owns, which is why it goes through
    // ExpectString and is released there.
    Report("KNGetRunDirectory without a separator",
           SweepAllocationFailures(
               [] { return KNGetRunDirectory("tool"); },
               [](char *directory, bool refused) { ExpectString(directory, refused, "."); }));
}

// The file queries and the filling of a file go through descriptors alone: they allocate
// nothing, so no allocation failure can reach them.
TEST(AllocationFailure, FileQueriesAndFixSizeFileAllocateNothing) {
    kn_test::TempDir dir;
    // Both paths are built before the sweeps; the calls merely pass their characters on, so an
    // allocation counted below could not come from the test's own strings.
    const std::string file = dir / "file", filled = dir / "filled";
    kn_test::WriteFile(file, std::string(1234, 'x'));
    // The sweep returns how many allocations it made fail, so an expected 0 is the actual proof
    // that the query requests no memory.
    EXPECT_EQ(SweepAllocationFailures([&] { return KNGetFileSize(file.c_str()); },
                                      [](int64_t size, bool) { EXPECT_EQ(size, 1234); }),
              0);
    EXPECT_EQ(SweepAllocationFailures([&] { return KNIsFileExists(file.c_str()); },
                                      [](int32_t exists, bool) { EXPECT_EQ(exists, 1); }),
              0);
    // The filler is the byte 0x01, repeated 200000 times. The check reads the whole file into a
    // string, which allocates, yet the expected count stays 0: what a check allocates is not part
    // of the sweep.
    EXPECT_EQ(SweepAllocationFailures([&] { return KNCreateFixSizeFile(filled.c_str(), 200000); },
                                      [&](int32_t result, bool) {
                                          EXPECT_EQ(result, 0);
                                          EXPECT_EQ(kn_test::ReadFile(filled),
                                                    std::string(200000, '\x01'));
                                      }),
              0);
}

TEST(AllocationFailure, DeleteDir) {
    kn_test::TempDir dir;
    const std::string root = dir / "tree";
    // A run may delete the whole tree or stop part of the way, so it is rebuilt from nothing for
    // the next one. What is left must go first, since mkdir fails on a directory that exists.
    const auto build = [&] {
        kn_test::RemoveTree(root);
        // The empty entry is the root itself, and parents stand before their children because
        // mkdir does not create missing parents.
        for (const char *sub : {"", "/a", "/a/b", "/c"})
            ASSERT_EQ(mkdir((root + sub).c_str(), 0755), 0);
        for (const char *file : {"/f", "/a/f", "/a/b/f", "/c/f"})
            kn_test::WriteFile(root + file, "x");
    };
    // Declared outside the capture so that the count outlives it and Report can print to the real
    // standard output.
    long runs = 0;
    kn_test::CaptureStdout([&] {  // the error lines of the refused runs
        // This form takes a preparation step ahead of the call and the check. Building the tree
        // allocates, so it belongs there and not in the swept call.
        runs = SweepAllocationFailures(
            build,
            [&] {
                const int32_t result = KNDeleteDir(root.c_str());
                // errno is taken along with the result, because the check runs later and its own
                // calls could change it.
                return std::make_pair(result, errno);
            },
            [&](std::pair<int32_t, int> outcome, bool refused) {
                const int32_t result = outcome.first;
                // Success is allowed in any run, but -1 needs both a refused allocation and
                // ENOMEM. A -1 with another errno fails, even when an allocation was refused.
                EXPECT_TRUE(result == 0 || (refused && result == -1 && outcome.second == ENOMEM));
                // A reported success must have removed the root as well. After a failure nothing
                // is asked about what remains, since the deletion may have stopped halfway.
                if (result == 0) {
                    EXPECT_FALSE(KNIsFileOrDirExists(root.c_str()));
                }
            });
    });
    Report("KNDeleteDir", runs);
}

// Enough segments that the directory's listing is read too; where the C library copes with a
// failure (an unlistable directory falls back to stat), the full set comes back.
TEST(AllocationFailure, FindFileSegments) {
    kn_test::TempDir dir;
    std::vector<std::string> expected;
    // The numbers 10 to 39 give 30 names with two-digit endings, so the order of creation is also
    // the order expected of the set.
    for (int i = 10; i < 40; ++i) {
        expected.push_back(dir / ("seg." + std::to_string(i)));
        kn_test::WriteFile(expected.back(), "x");
    }
    struct Outcome {
        bool found;  // the whole set, in order
        int error;   // errno of a NULL answer
    };
    Report("KNFindFileSegments",
           SweepAllocationFailures(
               [&] {
                   int32_t count = -1;
                   char **set = KNFindFileSegments(expected[0].c_str(), &count);
                   // errno is saved before the releases below, which could change it.
                   const Outcome outcome{set != nullptr, set == nullptr ? errno : 0};
                   // This doubles as the bounds check for the loop. With a count of 31, inOrder
                   // starts false, the && stops there, and expected[30] is not touched, while the
                   // names are still released.
                   bool inOrder = count == 30;  // nothing allocates here: the sweep is armed
                   for (int32_t i = 0; i < count; ++i) {
                       inOrder = inOrder && expected[static_cast<size_t>(i)] == set[i];
                       KNCallStdFree(set[i]);
                   }
                   // The names are separate blocks, so they are released before the array that
                   // holds their addresses.
                   KNCallStdFree(set);
                   // A set that is incomplete or out of order becomes "not found" with error 0.
                   // The check then fails on ENOMEM, so such a set does not pass as an ordinary
                   // allocation failure.
                   return Outcome{outcome.found && inOrder, outcome.error};
               },
               [&](Outcome outcome, bool refused) {
                   if (!outcome.found) {
                       EXPECT_TRUE(refused) << "no full set without an allocation failure";
                       EXPECT_EQ(outcome.error, ENOMEM);
                   }
               }));
}

// The name of a failed look-up is one more block: without it the failure is the look-up's all
// the same, with no name.
TEST(AllocationFailure, FindFileSegments2) {
    kn_test::TempDir dir;
    const std::string missing = dir / "missing.001";
    struct Outcome {
        char **set;
        int error;
        char *failed;
    };
    Report("KNFindFileSegments2",
           SweepAllocationFailures(
               [&] {
                   int32_t count = -1;
                   char *failed = nullptr;
                   char **set = KNFindFileSegments2(missing.c_str(), &count, &failed);
                   // Members in braces are initialised from left to right. The name travels inside
                   // the outcome, and the check releases it once it has been compared.
                   return Outcome{set, errno, failed};
               },
               [&](Outcome outcome, bool refused) {
                   // The first segment does not exist, so no run can produce a set. What varies is
                   // the errno and whether the name could be supplied.
                   EXPECT_EQ(outcome.set, nullptr);
                   if (outcome.failed != nullptr) {
                       EXPECT_EQ(outcome.failed, missing);
                       EXPECT_EQ(outcome.error, ENOENT);
                   } else {
                       EXPECT_TRUE(refused) << "no name without an allocation failure";
                       // ENOENT fits a run in which just the block for the name was refused;
                       // ENOMEM fits one in which memory ran out before the look-up had its
                       // answer.
                       EXPECT_TRUE(outcome.error == ENOENT || outcome.error == ENOMEM);
                   }
                   KNCallStdFree(outcome.failed);
               }));
}

// Memory that runs out while a stream opens concerns no segment.
TEST(AllocationFailure, FileStreamOpen2) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "a", "hello");
    const std::string a = dir / "a";
    const char *paths[] = {a.c_str(), a.c_str()};
    struct Outcome {
        FILES *stream;
        int error;
        int32_t failed;
    };
    Report("KNFileStreamOpen2", SweepAllocationFailures(
                                    [&] {
                                        // 7 is neither an index into the two paths nor -1, so the
                                        // -1 expected on both outcomes must have been written by
                                        // the call.
                                        int32_t failed = 7;
                                        FILES *stream = KNFileStreamOpen2(paths, 2, "rb", &failed);
                                        return Outcome{stream, errno, failed};
                                    },
                                    [](Outcome outcome, bool refused) {
                                        if (outcome.stream != nullptr) {
                                            EXPECT_EQ(outcome.failed, -1);
                                            // The five bytes of "hello" are listed twice, which
                                            // makes 10.
                                            EXPECT_EQ(outcome.stream->totalSize, 10);
                                            KNFileStreamClose(outcome.stream);
                                            return;
                                        }
                                        EXPECT_TRUE(refused);
                                        EXPECT_EQ(outcome.error, ENOMEM);
                                        EXPECT_EQ(outcome.failed, -1);
                                    }));
}

TEST(AllocationFailure, SegmentSetNameAndProblemText) {
    // The directory is dropped and the numbered part gives way to one name for the whole set:
    // "cases/disk-f001.vmdk" becomes "disk-flat.vmdk".
    Report("KNSegmentSetName",
           SweepAllocationFailures(
               [] { return KNSegmentSetName("cases/disk-f001.vmdk"); },
               [](char *name, bool refused) { ExpectString(name, refused, "disk-flat.vmdk"); }));
    char name[] = "disk.010";
    // The sizes are whole multiples of 1048576 bytes: 5242880 is 5 MiB and 10485760 is 10 MiB.
    // That lets the expected text below show both without rounding.
    const KNSegmentProblem shortPart = {KN_SEGMENT_SHORT, 10, name, nullptr, 5242880, 10485760};
    Report("KNSegmentProblemText",
           SweepAllocationFailures([&] { return KNSegmentProblemText(&shortPart); },
                                   [](char *text, bool refused) {
                                       ExpectString(text, refused,
                                                    "'disk.010' is shorter than the first part: "
                                                    "5242880 bytes (5 MiB), not 10485760 bytes "
                                                    "(10 MiB)");
                                   }));
}

// A set with a problem of nearly every kind, so that each part of the check allocates.
TEST(AllocationFailure, CheckSegments) {
    kn_test::TempDir dir;
    kn_test::WriteFile(dir / "c.000", "raw data");
    // The explicit length of 8 keeps the final zero byte, at which a plain C string would end. It
    // also makes this part as long as "raw data", so its size raises no problem of its own.
    kn_test::WriteFile(dir / "c.001", std::string("EVF\x09\x0d\x0a\xff\x00", 8));
    kn_test::WriteFile(dir / "c.002", "raw");
    kn_test::WriteFile(dir / "c.003", "raw data");
    kn_test::WriteFile(dir / "c.005", "raw data");
    const std::string names[] = {dir / "c.001", dir / "c.002", dir / "c.003"};
    const char *paths[] = {names[0].c_str(), names[1].c_str(), names[2].c_str()};
    // The three paths start at c.001 although c.000 exists, which gives NOT_FIRST at 0, and the
    // first bytes of c.001 give CONTAINER at 0. c.002 has 3 bytes against 8, so SHORT at 1. c.004
    // is absent while c.005 exists, so GAP at 3, one past the last path given.
    const std::vector<std::pair<int32_t, int32_t>> expected = {{KN_SEGMENT_NOT_FIRST, 0},
                                                               {KN_SEGMENT_CONTAINER, 0},
                                                               {KN_SEGMENT_SHORT, 1},
                                                               {KN_SEGMENT_GAP, 3}};
    struct Outcome {
        int32_t result;
        int error;
        bool asExpected;  // the problems, compared before they are released
    };
    // The C library keeps what it allocates for the first thread it starts (the check reads the
    // first bytes on one) for the threads after it: that first start is made here, uncounted.
    KNSegmentProblem *warm = nullptr;
    int32_t warmCount = 0;
    ASSERT_EQ(KNCheckSegments(paths, 3, nullptr, &warm, &warmCount), 0);
    // The problems are released with a single call, unlike the sets of names, where the strings
    // are released one by one.
    KNCallStdFree(warm);
    Report("KNCheckSegments",
           SweepAllocationFailures(
               [&] {
                   KNSegmentProblem *problems = nullptr;
                   int32_t count = -1;
                   // The braces fix the order: the check runs first, then errno and count are
                   // read. In a plain argument list that order would not be guaranteed.
                   Outcome outcome{KNCheckSegments(paths, 3, nullptr, &problems, &count), errno,
                                   count == static_cast<int32_t>(expected.size())};
                   // asExpected starts as "the count is 4", so a list of another length skips the
                   // loop and expected is not read out of range.
                   for (int32_t i = 0; outcome.asExpected && i < count; ++i)
                       outcome.asExpected = expected[static_cast<size_t>(i)] ==
                                            std::make_pair(problems[i].kind, problems[i].index);
                   KNCallStdFree(problems);
                   // errno means nothing after a success, so it is set to 0 there and kept just
                   // for a failure.
                   outcome.error = outcome.result == 0 ? 0 : outcome.error;
                   // A failure must hand back no list and a count of 0. If it does not, the error
                   // becomes -1, which cannot equal ENOMEM, and so the check reports it.
                   if (outcome.result != 0 && (problems != nullptr || count != 0))
                       outcome.error = -1;
                   return outcome;
               },
               [&](const Outcome &outcome, bool refused) {
                   if (outcome.result == 0) {
                       EXPECT_TRUE(outcome.asExpected);
                   } else {
                       EXPECT_TRUE(refused) << "-1 without an allocation failure";
                       EXPECT_EQ(outcome.error, ENOMEM);
                   }
               }));
}

TEST(AllocationFailure, ReplaceChar) {
    // The new character comes before the one it replaces: with 'x' and then 'a', "ababa" becomes
    // "xbxbx".
    Report("KNReplaceChar", SweepAllocationFailures([] { return KNReplaceChar("ababa", 'x', 'a'); },
                                                    [](char *copy, bool refused) {
                                                        ExpectString(copy, refused, "xbxbx");
                                                    }));
}

TEST(AllocationFailure, Split) {
    Report("KNSplit", SweepAllocationFailures(
                          [] {
                              int32_t count = -1;
                              // Separators at the start, at the end and side by side yield no
                              // empty tokens, so this string gives three: "a", "bb" and "ccc".
                              char **tokens = KNSplit(",a,,bb,ccc,", ",", &count);
                              return std::make_pair(tokens, count);
                          },
                          [](std::pair<char **, int32_t> result, bool refused) {
                              char **tokens = result.first;
                              if (tokens == nullptr) {
                                  EXPECT_TRUE(refused);
                                  EXPECT_EQ(result.second, 0);
                                  return;
                              }
                              // An ASSERT rather than an EXPECT, because the lines after it index
                              // three tokens and must not run with fewer.
                              ASSERT_EQ(result.second, 3);
                              EXPECT_STREQ(tokens[0], "a");
                              EXPECT_STREQ(tokens[1], "bb");
                              EXPECT_STREQ(tokens[2], "ccc");
                              for (int i = 0; i < 3; ++i)
                                  KNCallStdFree(tokens[i]);
                              KNCallStdFree(tokens);
                          }));
}

TEST(AllocationFailure, LocalTime) {
    // The zone is fixed so that the expected date holds on any machine. 1970 had 365 days, so
    // 86400 * 365 seconds after the epoch is midnight on 1971-01-01 in UTC.
    setenv("TZ", "UTC", 1);
    KNCallStdFree(KNGetLocalFormatTime(0, "%Y", 8));  // the C library keeps the zone it loads
    Report("KNGetLocalFormatTime",
           SweepAllocationFailures(
               [] { return KNGetLocalFormatTime(86400 * 365, "%Y-%m-%d", 16); },
               [](char *text, bool refused) { ExpectString(text, refused, "1971-01-01"); }));
    // The format contains no time field, just an escaped percent sign, so the result is the same
    // at any moment and can be compared exactly.
    Report("KNGetLocalCurrentTime",
           SweepAllocationFailures(
               [] { return KNGetLocalCurrentTime("stamp %%", 16); },
               [](char *text, bool refused) { ExpectString(text, refused, "stamp %"); }));
}

// The writer allocates while it opens (its names, the directory's listing) and when it names a
// segment; writing allocates nothing. An opening that fails leaves nothing on disk.
TEST(AllocationFailure, SetWriter) {
    kn_test::TempDir dir;
    const std::string first = dir / "disk.raw.000", second = dir / "disk.raw.001";
    kn_test::WriteFile(dir / "disk.raw.info", "notes");
    // The name is a fixed array because a std::string filled during the swept call could allocate
    // and be counted.
    struct Outcome {
        bool opened;
        int error;
        bool failedNamed;
        char name[256];  // of segment 1, or "" when it could not be had (no allocation here)
        int32_t closed;
    };
    // A run that succeeds leaves both segments behind. They are removed before the next one, or
    // the check that a failed opening leaves no segment would find an old file.
    const auto clear = [&] {
        unlink(first.c_str());
        unlink(second.c_str());
    };
    Report("KNSetWriterCreate",
           SweepAllocationFailures(
               clear,
               [&] {
                   char *failed = nullptr;
                   KNSetWriter *writer = KNSetWriterCreate(first.c_str(), 4, &failed);
                   Outcome outcome{writer != nullptr, errno, failed != nullptr, "", -1};
                   outcome.name[0] = '\0';
                   KNCallStdFree(failed);
                   if (writer != nullptr) {
                       char *name = KNSetWriterSegmentName(writer, 1);
                       // Asking for the name can fail by itself while the writer stays usable, so
                       // the run goes on to write and close with the name left empty.
                       if (name != nullptr)
                           std::snprintf(outcome.name, sizeof outcome.name, "%s", name);
                       KNCallStdFree(name);
                       // With segments of 4 bytes, "abcdef" becomes "abcd" and "ef". A failed
                       // write is recorded as -2, apart from what closing may answer.
                       outcome.closed = KNSetWriterWrite(writer, "abcdef", 6) == 0
                                            ? KNSetWriterClose(writer, nullptr)
                                            : -2;
                       // After a failed write the writer still has to be closed, or it would leak.
                       // The answer is ignored so that -2 stays in the outcome.
                       if (outcome.closed == -2)
                           KNSetWriterClose(writer, nullptr);
                   }
                   return outcome;
               },
               [&](const Outcome &outcome, bool refused) {
                   if (!outcome.opened) {
                       EXPECT_TRUE(refused);
                       EXPECT_EQ(outcome.error, ENOMEM);
                       EXPECT_FALSE(outcome.failedNamed);
                       EXPECT_EQ(KNIsFileOrDirExists(first.c_str()), 0) << "left a segment";
                       return;
                   }
                   EXPECT_EQ(outcome.closed, 0);
                   EXPECT_EQ(kn_test::ReadFile(first) + kn_test::ReadFile(second), "abcdef");
                   if (outcome.name[0] == '\0') {
                       EXPECT_TRUE(refused);
                   } else {
                       EXPECT_EQ(std::string(outcome.name), second);
                   }
               }));
    // Resuming at length 6 with segments of 4 keeps all of "abcd" and two bytes of the second
    // file, so "efXY" is cut to "ef". Both files are written anew before each run because a
    // success shortens the second.
    Report("KNSetWriterResume",
           SweepAllocationFailures(
               [&] {
                   kn_test::WriteFile(first, "abcd");
                   kn_test::WriteFile(second, "efXY");
               },
               [&] {
                   KNSetWriter *writer = KNSetWriterResume(first.c_str(), 4, 6, nullptr);
                   // Saved before the writer is closed, since closing may change errno.
                   const int error = errno;
                   const int32_t closed =
                       writer != nullptr ? KNSetWriterClose(writer, nullptr) : -1;
                   return std::make_pair(closed, error);
               },
               [&](std::pair<int32_t, int> outcome, bool refused) {
                   if (outcome.first != 0) {
                       EXPECT_TRUE(refused);
                       EXPECT_EQ(outcome.second, ENOMEM);
                       EXPECT_EQ(kn_test::ReadFile(second), "efXY") << "a refusal cut";
                   } else {
                       EXPECT_EQ(kn_test::ReadFile(second), "ef");
                   }
               }));
    // There is no preparation step: this reads the files the resume sweep left. "abcd" fills its
    // segment and "ef" does not, so the complete length is 4 and not 6.
    Report("KNSetWriterCompleteLength",
           SweepAllocationFailures(
               [&] { return std::make_pair(KNSetWriterCompleteLength(first.c_str(), 4), errno); },
               [](std::pair<int64_t, int> outcome, bool refused) {
                   if (outcome.first < 0) {
                       EXPECT_TRUE(refused);
                       EXPECT_EQ(outcome.second, ENOMEM);
                   } else {
                       EXPECT_EQ(outcome.first, 4);
                   }
               }));
    // The name is the base, a dot and the given ending. The base is long so that building the name
    // has to allocate.
    Report(
        "KNSetWriterFirstName",
        SweepAllocationFailures(
            [] { return KNSetWriterFirstName("a long base name beyond any small buffer", "000"); },
            [](char *name, bool refused) {
                ExpectString(name, refused, "a long base name beyond any small buffer.000");
            }));
}
