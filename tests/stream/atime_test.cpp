// Reading never changes the evidence: on a mount that updates access times on every read
// (strictatime), the segments' access times stay as they were through every way of reading
// them, and the set check's look at the first bytes. A file of another owner, where the kernel
// refuses O_NOATIME, is still opened and read.
#include "stream/segments.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr time_t kOldAccess = 1000000000;  // 2001-09-09, long before any read here

std::string Fill(size_t size, char first) {
    std::string bytes(size, first);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(first + i % 7);
    return bytes;
}

// Sets the file's access time far back, its modification time left alone.
bool AgeAccessTime(const std::string &path) {
    const timespec times[2] = {{kOldAccess, 0}, {0, UTIME_OMIT}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

time_t AccessTime(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_atime : -1;
}

// Reads the set every way a host does: the stream's reads, its positioned reads, the check.
std::string ReadEveryWay(const std::vector<std::string> &paths, const std::string &expected) {
    std::vector<const char *> pointers;
    for (const std::string &path : paths)
        pointers.push_back(path.c_str());
    const auto count = static_cast<int32_t>(pointers.size());
    FILES *stream = KNFileStreamOpen(pointers.data(), count, "rb");
    if (stream == nullptr)
        return std::string("cannot open: ") + std::strerror(errno);
    std::string got(expected.size(), '\0');
    const uint32_t length = static_cast<uint32_t>(got.size());
    const bool read = KNFileStreamRead(&got[0], 1, length, stream) == length && got == expected;
    std::string at(100, '\0');
    const bool readAt =
        KNFileStreamReadAt(stream, 70000, &at[0], 100) == 100 && at == expected.substr(70000, 100);
    KNFileStreamClose(stream);
    KNSegmentProblem *problems = nullptr;
    int32_t problemCount = 0;
    const bool checked =
        KNCheckSegments(pointers.data(), count, nullptr, &problems, &problemCount) == 0;
    KNCallStdFree(problems);
    if (!read || !readAt || !checked)
        return "the bytes differ or the check failed";
    return "";
}

TEST(FileStreamOpen, ReadingLeavesTheAccessTimeAsItWas) {
    kn_test::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the unprivileged user passes through
    const std::string point = dir / "mnt";
    ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
    const std::string report = kn_test::RunInChild([&]() -> std::string {
        // A mount namespace of its own: the mount goes with the child, whatever happens.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace of its own: ") + std::strerror(errno);
        if (mount("kn_test", point.c_str(), "tmpfs", MS_STRICTATIME, "mode=0755") != 0)
            return std::string("cannot mount a strictatime tmpfs: ") + std::strerror(errno);
        const std::vector<std::string> paths = {point + "/disk.000", point + "/disk.001"};
        const std::string first = Fill(65536, 'a'), second = Fill(40000, 'A');
        kn_test::WriteFile(paths[0], first);
        kn_test::WriteFile(paths[1], second);
        for (const std::string &path : paths)
            if (chmod(path.c_str(), 0644) != 0 || !AgeAccessTime(path))
                return "cannot set the access times";
        const std::string outcome = ReadEveryWay(paths, first + second);
        if (!outcome.empty())
            return outcome;
        for (const std::string &path : paths)
            if (AccessTime(path) != kOldAccess)
                return "reading changed the access time of " + path;
        // The mount does update it on a plain read, or the above would prove nothing.
        if (kn_test::ReadFile(paths[0]).size() != first.size() ||
            AccessTime(paths[0]) == kOldAccess)
            return "a plain read left the access time too: the mount is not strictatime";
        // A file of another owner: O_NOATIME is refused, the plain open does.
        return kn_test::RunUnprivileged([&] { return ReadEveryWay(paths, first + second); });
    });
    EXPECT_EQ(report, "");
}

}  // namespace
