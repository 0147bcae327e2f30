// Many threads call every stateless function at once, each on buffers of its own, and drive
// handles of their own over the same files; every result must match a single-threaded run. Built
// into every preset, it matters most under ThreadSanitizer, which reports any race.
#include "KN_Tool.h"
#include "support/temp_dir.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using kn_test::Take;

namespace {

// Each probe calls one family of functions with fixed inputs and renders what came back. Those
// that write to the file system do so below `own`, a directory of the calling thread's.
using Probe = std::function<std::string(const std::string &own)>;

// Builds the probes in a fixed order, because the test looks some results up by position: index 2
// is the stream probe, index 4 the directory probe, and the segment check comes last. Probes that
// need segmentPaths capture a copy, so they do not depend on the caller's vector.
std::vector<Probe> Probes(const std::vector<std::string> &segmentPaths) {
    std::vector<Probe> probes;
    probes.push_back([](const std::string &) {
        int a, b;
        // The third and fifth entries repeat the first and second; the probe renders whether each
        // of these two is null after the call.
        void *slots[] = {&a, &b, &a, nullptr, &b};
        KNUniquePArray(slots, 5);
        return std::to_string(slots[2] == nullptr) + std::to_string(slots[4] == nullptr) +
               std::to_string(KNIsLittleEndian());
    });
    probes.push_back([](const std::string &) {
        return Take(KNConcatStr("left/", "right")) + std::to_string(KNIsStrNullOrEmpty(""));
    });
    probes.push_back([segmentPaths](const std::string &) {
        // These pointers borrow from the captured strings, which stay unchanged for as long as the
        // probe exists.
        std::vector<const char *> paths;
        for (const std::string &path : segmentPaths)
            paths.push_back(path.c_str());
        FILES *stream = KNFileStreamOpen(paths.data(), static_cast<int32_t>(paths.size()), "rb");
        if (stream == nullptr)
            return std::string("open failed");
        std::string seen;
        // The test's segments hold 100, 150, 200 and 250 bytes, 700 in all, so the buffer has room
        // for the whole set.
        char buffer[700];
        // Offset 95 lies five bytes before the first boundary, 250 exactly on the second (100 +
        // 150), 333 inside the third segment, and 1 jumps back almost to the start.
        for (int64_t target : {0, 95, 250, 333, 1}) {
            KNFileStreamSeek(stream, target, 0);
            const uint32_t got = KNFileStreamRead(buffer, 1, sizeof buffer, stream);
            // Appends by count, since the buffer has no terminator and still holds bytes of
            // earlier reads behind the new ones.
            seen.append(buffer, got);
            seen += "|" + std::to_string(KNFileStreamTell(stream));
        }
        KNFileStreamSeek(stream, 10, 2);
        KNFileStreamLockStartOffset(stream);
        KNFileStreamLockSeek(stream, -5, 0);
        seen += "|" + std::to_string(KNFileStreamTell(stream)) +
                std::to_string(KNFileStreamEOF(stream));
        KNFileStreamClose(stream);
        return seen;
    });
    probes.push_back([segmentPaths](const std::string &) {
        const char *file = segmentPaths[1].c_str();
        return std::to_string(KNIsFileExists(file)) + std::to_string(KNIsFileOrDirExists(file)) +
               std::to_string(KNGetFileSize(file)) + std::to_string(KNGetFileSize2(file)) +
               Take(KNGetFilePostfix("a/b.c/archive.tar.gz")) +
               Take(KNConcatFilePath("data/in", "x.bin")) +
               Take(KNGetRunDirectory("C:\\app\\bin\\tool.exe"));
    });
    probes.push_back([](const std::string &own) {
        // The tree lies below own because threads making and deleting one shared tree would change
        // each other's answers. In a single + expression the calls could run in any order, and sub
        // might be attempted before tree exists.
        const std::string tree = own + "/tree", file = own + "/tree/sub/filled";
        std::string seen = std::to_string(KNMkdir(tree.c_str()));  // one call a statement:
        seen += std::to_string(KNMkdir((tree + "/sub").c_str()));  // their order matters
        KNCreateFixSizeFile(file.c_str(), 70000);
        seen += std::to_string(KNGetFileSize2(file.c_str()));
        seen += std::to_string(KNDeleteDir(tree.c_str()));
        seen += std::to_string(KNIsFileOrDirExists(tree.c_str()));
        return seen;
    });
    probes.push_back([](const std::string &) {
        // An array and not a pointer to a literal, because the calls below rewrite the text in
        // place.
        char text[] = "Mixed Case \xc3\xa9 a.b.c";
        KNToUpper(text);
        std::string seen = text;
        KNToLower(text);
        seen += text;
        // The new character comes before the old one, so spaces become underscores while the dots
        // stay.
        KNReplaceChar2(text, '_', ' ');
        seen += text + Take(KNReplaceChar("a.b.c", '/', '.'));
        seen += std::to_string(KNIsAExistInB("haystack", "st")) +
                std::to_string(KNIsAExistInB("st", "haystack"));
        const unsigned char bytes[] = {1, 2, 3, 4, 5};
        // Shifts start again after four bytes, so the leading 1 is added to 0x02030405, giving
        // 33752070. The digits are cut off after five, giving 90712.
        seen += std::to_string(KNCharArrayToInt(bytes, 5)) +
                std::to_string(KNStringToInt("9071234", 5));
        return seen;
    });
    probes.push_back([](const std::string &) {
        int32_t count = 0;
        char **tokens = KNSplit("a, b, c,,d", ", ", &count);
        std::string seen = std::to_string(count);
        for (int32_t i = 0; i < count; ++i) {
            seen += std::string("[") + tokens[i] + "]";
            // Each token is a block of its own and must go before the array that holds the only
            // pointers to them.
            KNCallStdFree(tokens[i]);
        }
        KNCallStdFree(tokens);
        char line[] = "prog -x \"my dir\" -y ";
        char *argv[8] = {};
        const int32_t argc = KNSplitForArgv(line, argv, 1);
        seen += std::to_string(argc);
        // Slots are read from 1, and argc is itself the last index read, not one past it.
        for (int32_t i = 1; i <= argc; ++i)
            seen += std::string("<") + argv[i] + ">";
        return seen;
    });
    probes.push_back([](const std::string &) {
        // 951782400 is midnight UTC on the leap day 29 February 2000; the rendered text depends on
        // the time zone the test sets. Of the current year only the length is rendered, because
        // the year itself could change between the expected run and a later round.
        return std::to_string(KNDayOfWeek(2024, 1, 1)) + std::to_string(KNDayOfWeek(1970, 1, 1)) +
               Take(KNGetLocalFormatTime(951782400, "%Y-%m-%d %H:%M %a", 32)) +
               std::to_string(Take(KNGetLocalCurrentTime("%Y", 8)).size());
    });
    // Last, so that the probes before keep their places.
    probes.push_back([segmentPaths](const std::string &) {
        int32_t count = 0;
        char **set = KNFindFileSegments(segmentPaths[0].c_str(), &count);
        // set[2] is read further down, so fewer than three paths end the probe here.
        if (count < 3)
            return "found " + std::to_string(count);
        KNSegmentProblem *problems = nullptr;
        // Starts at -1, which is no possible count, so a count left unwritten would show in the
        // result.
        int32_t problemCount = -1;
        const int32_t checked = KNCheckSegments(set, count, nullptr, &problems, &problemCount);
        std::string seen = std::to_string(count) + "|" + std::to_string(checked) + "|" +
                           std::to_string(problemCount);
        // The next call is given the same pointer variable to fill, so the first array has to be
        // released before it.
        KNCallStdFree(problems);
        // The third segment, then the second twice: 150 bytes follow 200, and neither entry 1 nor
        // entry 2 lies after its predecessor in the set. The test expects this as 3:1, 4:1 and
        // 4:2, each a kind and an index.
        const char *backwards[] = {set[2], set[1], set[1]};
        KNCheckSegments(backwards, 3, nullptr, &problems, &problemCount);
        for (int32_t i = 0; i < problemCount; ++i)
            seen +=
                "|" + std::to_string(problems[i].kind) + ":" + std::to_string(problems[i].index);
        KNCallStdFree(problems);
        for (int32_t i = 0; i < count; ++i)
            KNCallStdFree(set[i]);
        KNCallStdFree(set);
        return seen;
    });
    return probes;
}

}  // namespace

// Each probe first runs once on this thread to record its expected string; the worker threads then
// repeat all of them and count differences.
TEST(Concurrency, EveryFunctionFromManyThreadsMatchesASingleThreadedRun) {
    // Set before any thread starts, since changing the environment while other threads read it is
    // a race.
    setenv("TZ", "UTC", 1);
    kn_test::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(dir / ("segment" + std::to_string(i)));
        // Sizes grow by 50 from 100, and each file repeats its own letter, a to d, so a byte read
        // tells which segment it came from.
        kn_test::WriteFile(paths.back(), std::string(100 + 50 * i, static_cast<char>('a' + i)));
    }
    const std::vector<Probe> probes = Probes(paths);
    std::vector<std::string> expected;
    const std::string single = dir / "single";
    ASSERT_EQ(KNMkdir(single.c_str()), 0);
    for (const Probe &probe : probes)
        expected.push_back(probe(single));
    // Without this check, an open that fails everywhere would match itself in each thread and pass
    // unnoticed.
    ASSERT_EQ(expected[2].find("open failed"), std::string::npos);
    // Splits into 0, 0, 70000, 0 and 0.
    ASSERT_EQ(expected[4], "007000000") << "mkdir, mkdir, size, delete, gone";
    ASSERT_EQ(expected.back(), "4|0|0|3:1|4:1|4:2")
        << "a set of four without a problem; backwards, a short part and two out of order";

    constexpr int kThreads = 8, kRounds = 50;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const std::string own = dir / ("thread" + std::to_string(t));
        ASSERT_EQ(KNMkdir(own.c_str()), 0);
        // t and own are copied because they change or end with the loop pass while the thread
        // still runs; what is taken by reference lives until after the joins.
        threads.emplace_back([&, t, own] {
            for (int round = 0; round < kRounds; ++round)
                for (size_t i = 0; i < probes.size(); ++i) {
                    // With nine probes, thread 7 begins at probe 7 and ends at (8 + 7) % 9 = 6, so
                    // different functions overlap in time.
                    const size_t p = (i + static_cast<size_t>(t)) % probes.size();  // stagger
                    if (probes[p](own) != expected[p])
                        ++mismatches;
                }
        });
    }
    // The joins must come before mismatches is read and before the locals that the threads refer
    // to go away.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    std::printf("[ threads  ] %d threads x %d rounds x %zu probes\n", kThreads, kRounds,
                probes.size());
}
