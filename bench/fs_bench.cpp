// The file helpers against what a caller would otherwise write: a fixed-size file of 0x01 bytes
// against 1 MiB write(2) calls, the removal of a tree against rm -rf, and the discovery of a
// segment set against a stat of each name in turn.
#include "bench.h"

#include "KN_Tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

// Pairs each library call with another way of doing the same work and registers both bodies in
// AddFsBenchmarks with a unit and a lowest acceptable ratio. The bodies are closures that hold
// their paths and counts by value, so they can run after registration has returned. They verify
// their own work, by file size, by the tree being gone or by the number of segments, and mark the
// run failed when it is wrong. Segment sets sit behind a shared Lazy and are made on first use,
// while trees are rebuilt before each removal, outside the measured time.
extern char **environ;

namespace kn_bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Also false when stat itself fails, so a file that was never created counts as one of the wrong
// size.
bool HasSize(const std::string &path, uint64_t size) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && static_cast<uint64_t>(status.st_size) == size;
}

// The stat that verifies the size is part of the measured time here and in the baseline alike. The
// file is unlinked only after the loop, not between iterations.
Body LibraryFixSize(std::string path, uint64_t size) {
    return [=](benchmark::State &state) {
        for (auto _ : state) {
            KNCreateFixSizeFile(path.c_str(), size);
            if (!HasSize(path, size))
                state.SkipWithError("wrong size");
        }
        SetUnits(state, static_cast<double>(size));
        unlink(path.c_str());
    };
}

Body WriteFixSize(std::string path, uint64_t size) {
    return [=](benchmark::State &state) {
        // Filled once before the loop, so preparing the data is not measured.
        std::vector<unsigned char> block(1024 * 1024, 0x01);
        for (auto _ : state) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            // write may take fewer bytes than asked, so the rest is counted down by what it
            // returned: 256 MiB needs 256 calls when each takes a full block. A failed write ends
            // the loop early and leaves the file short, which HasSize then reports.
            for (uint64_t left = size; left > 0 && fd >= 0;) {
                const size_t chunk = left < block.size() ? static_cast<size_t>(left) : block.size();
                const ssize_t wrote = write(fd, block.data(), chunk);
                if (wrote <= 0)
                    break;
                left -= static_cast<uint64_t>(wrote);
            }
            close(fd);
            if (!HasSize(path, size))
                state.SkipWithError("wrong size");
        }
        SetUnits(state, static_cast<double>(size));
        unlink(path.c_str());
    };
}

// A tree of `fanout` directories of `fanout` directories, each holding `files` empty files.
struct TreeShape {
    int fanout, files;
    // A fanout of 20 with 50 files gives 20 * 20 * 50 = 20,000 files; the smoke shape of 2 and 5
    // gives 20.
    int FileCount() const { return fanout * fanout * files; }
};

// The root must not exist yet: mkdir fails on an existing name, and Fail then ends the process.
// Everything below it is created relative to an open directory descriptor, so each call resolves
// one short name instead of a whole path. At most four descriptors are open at once.
void BuildTree(const std::string &root, TreeShape shape) {
    if (mkdir(root.c_str(), 0755) != 0)
        Fail("cannot create " + root);
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int a = 0; a < shape.fanout; ++a) {
        const std::string first = "d" + std::to_string(a);
        mkdirat(rootFd, first.c_str(), 0755);
        const int firstFd = openat(rootFd, first.c_str(), O_RDONLY | O_DIRECTORY);
        for (int b = 0; b < shape.fanout; ++b) {
            const std::string second = "e" + std::to_string(b);
            mkdirat(firstFd, second.c_str(), 0755);
            const int secondFd = openat(firstFd, second.c_str(), O_RDONLY | O_DIRECTORY);
            for (int f = 0; f < shape.files; ++f) {
                const std::string name = "file" + std::to_string(f) + ".dat";
                const int fd = openat(secondFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0)
                    Fail("cannot create a file under " + root);
                close(fd);
            }
            close(secondFd);
        }
        close(firstFd);
    }
    close(rootFd);
}

// Gives rm's exit code, 0 on success, or -1 when rm could not be started or was ended by a signal.
// The caller's clock also covers starting the process and waiting for it.
int RemoveWithRm(const std::string &root) {
    const char *argv[] = {"rm", "-rf", root.c_str(), nullptr};
    pid_t child;
    if (posix_spawnp(&child, "rm", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only the removal lies between the two clock readings, and the time is handed over with
// SetIterationTime, so this body has to be registered through AddTimed. The callable takes the
// root path and returns 0 on success.
template <typename Remove>
Body TreeRemoval(std::string root, TreeShape shape, Remove remove) {
    return [=](benchmark::State &state) {
        for (auto _ : state) {
            BuildTree(root, shape);
            const auto start = std::chrono::steady_clock::now();
            const int result = remove(root);
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // Success needs both a zero result and a root that no longer exists; BuildTree depends
            // on the latter in the next iteration.
            if (result != 0 || access(root.c_str(), F_OK) == 0)
                state.SkipWithError("the tree is still there");
        }
        SetUnits(state, shape.FileCount());
    };
}

// The name of segment i of a set of empty files seg.00000, seg.00001, ... in a directory.
std::string SegmentName(const std::string &dir, int i) {
    char name[32];
    // Zero-padded to five digits, so index 42 becomes /seg.00042. The largest set made here has
    // 20,000 files and ends at seg.19999, which keeps all names the same width.
    std::snprintf(name, sizeof name, "/seg.%05d", i);
    return dir + name;
}

// Numbers the files from 0 without a gap, because the stat loop stops at the first missing name.
// The directory is returned so that a Lazy can hold it as its value.
std::string MakeSegmentSet(const std::string &dir, int count) {
    if (mkdir(dir.c_str(), 0755) != 0)
        Fail("cannot create " + dir);
    for (int i = 0; i < count; ++i) {
        const int fd = open(SegmentName(dir, i).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            Fail("cannot create a segment under " + dir);
        close(fd);
    }
    return dir;
}

Body LibraryFindSegments(std::shared_ptr<Lazy<std::string>> set, int count) {
    return [=](benchmark::State &state) {
        // The first get creates the set, so it is called before the loop to keep the creation out
        // of the measured time.
        const std::string first = SegmentName(set->get(), 0);
        for (auto _ : state) {
            int32_t found = 0;
            char **paths = KNFindFileSegments(first.c_str(), &found);
            // The paths and the array that holds them are separate allocations, and releasing both
            // is part of the measured time.
            for (int32_t i = 0; i < found; ++i)
                KNCallStdFree(paths[i]);
            KNCallStdFree(paths);
            if (found != count)
                state.SkipWithError("wrong set");
        }
        SetUnits(state, count);
    };
}

// Each name built and asked of stat until one is missing, the paths kept as the library keeps
// them.
Body StatFindSegments(std::shared_ptr<Lazy<std::string>> set, int count) {
    return [=](benchmark::State &state) {
        const std::string &dir = set->get();
        for (auto _ : state) {
            std::vector<std::string> paths;
            struct stat status;
            // The number of paths kept is also the next index: once seg.00000 is stored the size
            // is 1, and seg.00001 is asked for. A set of 10,000 takes 10,001 stat calls, the last
            // of which fails and ends the loop.
            for (std::string path = SegmentName(dir, 0); stat(path.c_str(), &status) == 0;
                 path = SegmentName(dir, static_cast<int>(paths.size())))
                paths.push_back(path);
            if (static_cast<int>(paths.size()) != count)
                state.SkipWithError("wrong set");
        }
        SetUnits(state, count);
    };
}

// The set check of a whole set, with the sizes read by the check or given as an open stream
// holds them.
Body LibraryCheckSegments(std::shared_ptr<Lazy<std::string>> set, int count, bool withSizes) {
    return [=](benchmark::State &state) {
        const std::string first = SegmentName(set->get(), 0);
        int32_t found = 0;
        // Discovery runs once, outside the loop, so that only the check is measured.
        char **paths = KNFindFileSegments(first.c_str(), &found);
        // The segments are empty files, so zeros are their true sizes.
        const std::vector<int64_t> sizes(static_cast<size_t>(found), 0);
        for (auto _ : state) {
            KNSegmentProblem *problems = nullptr;
            // Starts at -1 so that a call which leaves the count untouched cannot pass for one
            // that found no problem.
            int32_t problemCount = -1;
            if (KNCheckSegments(paths, found, withSizes ? sizes.data() : nullptr, &problems,
                                &problemCount) != 0 ||
                problemCount != 0)
                state.SkipWithError("the check failed or found a problem");
            KNCallStdFree(problems);
        }
        for (int32_t i = 0; i < found; ++i)
            KNCallStdFree(paths[i]);
        KNCallStdFree(paths);
        // The rate is computed from count, so a set found with another number of segments would
        // give a wrong figure.
        if (found != count)
            state.SkipWithError("wrong set");
        SetUnits(state, count);
    };
}

}  // namespace

void AddFsBenchmarks(Suite &suite) {
    const Options &options = suite.options();
    const uint64_t size = options.smoke ? 1024 * 1024 : 256 * 1024 * 1024;
    suite.Add({"fix_size_file",
               std::string("file of ") + (options.smoke ? "1 MiB" : "256 MiB") + " of 0x01 bytes",
               "KNCreateFixSizeFile", "1 MiB write(2) calls", "MiB/s", kMiB, 0.90},
              LibraryFixSize(options.dir + "/fix_lib", size),
              WriteFixSize(options.dir + "/fix_base", size));

    const TreeShape shape = options.smoke ? TreeShape{2, 5} : TreeShape{20, 50};
    Comparison removal{
        "delete_dir",
        "removal of a tree of " + WithCommas(shape.FileCount()) + " files in 3 levels",
        "KNDeleteDir",
        "rm -rf",
        "files/s",
        1,
        0.90};
    // Each iteration first builds a whole tree, 20,000 files in a full run, so the count is fixed
    // instead of being left to the benchmark library.
    removal.iterations = 3;
    suite.AddTimed(removal,
                   TreeRemoval(options.dir + "/tree_lib", shape,
                               [](const std::string &root) { return KNDeleteDir(root.c_str()); }),
                   TreeRemoval(options.dir + "/tree_base", shape, RemoveWithRm));

    const int segments = options.smoke ? 100 : 10000;
    const std::string setDir = options.dir + "/segment_set";
    // Creates nothing yet. Both sides hold the same Lazy, so they look at the same files and
    // whichever runs first makes them.
    auto set =
        std::make_shared<Lazy<std::string>>([=] { return MakeSegmentSet(setDir, segments); });
    suite.Add({"find_segments",
               "discovery of a set of " + WithCommas(segments) + " segments from the first name",
               "KNFindFileSegments", "a stat per name", "names/s", 1, 1.5},
              LibraryFindSegments(set, segments), StatFindSegments(set, segments));

    // The check may cost at most 1.5 times the discovery it follows: a ratio of 0.67 or more.
    const int checked = options.smoke ? 100 : 20000;
    const std::string checkDir = options.dir + "/checked_set";
    auto checkedSet =
        std::make_shared<Lazy<std::string>>([=] { return MakeSegmentSet(checkDir, checked); });
    const std::string checkWork = "check of a set of " + WithCommas(checked) + " segments";
    // The baseline is the library's own discovery over the same set: if that reaches 1,000,000
    // names/s, the check has to reach 670,000.
    suite.Add({"check_segments", checkWork + ", sizes read", "KNCheckSegments, sizes NULL",
               "KNFindFileSegments", "names/s", 1, 0.67},
              LibraryCheckSegments(checkedSet, checked, false),
              LibraryFindSegments(checkedSet, checked));
    // Shares checkedSet with the row above, so its files are created once for both.
    suite.Add({"check_segments_sizes", checkWork + ", sizes given",
               "KNCheckSegments, a stream's sizes", "KNFindFileSegments", "names/s", 1, 0.67},
              LibraryCheckSegments(checkedSet, checked, true),
              LibraryFindSegments(checkedSet, checked));
}

}  // namespace kn_bench
