// The set writer under the faults of a real acquisition: a full disk, a failing write or sync, a
// directory entry that cannot be made durable, interrupted calls, and a writer killed part-way.
// Each leaves a durable prefix of the data, and a resumed writer makes the set an uninterrupted
// run would have made.
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "set/writer_support.h"
#include "support/interpose.h"
#include "support/temp_dir.h"

using kn_test::TempDir;
using kn_test::writer::Bytes;
using kn_test::writer::ExpectWholeSet;
using kn_test::writer::Status;
using kn_test::writer::WritePieces;

// Faults planted by interposing the calls the writer makes, armed only around the writer's
// calls:
// - g_writeBudget: the bytes writev may still write (-1: no limit); past them it writes what
//   fits and then fails with g_writeError, as a file system that fills up does;
// - g_interruptions: so many writev calls fail with EINTR first;
// - g_dataSyncFailsAt, g_syncFailsAt: the fdatasync (of a segment) or fsync (of the directory)
//   counted from 0 since arming that fails with EIO.
namespace {
std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_writeBudget{-1};
std::atomic<int> g_writeError{0};
std::atomic<int> g_interruptions{0};
std::atomic<int> g_dataSyncFailsAt{-1}, g_dataSyncs{0};
std::atomic<int> g_syncFailsAt{-1}, g_syncs{0};
std::atomic<bool> g_writeBackFails{false};  // waiting for writeback (sync_file_range) fails

}  // namespace

extern "C" ssize_t writev(int fd, const struct iovec *parts, int count) {
    static const auto next = KN_TEST_NEXT(writev);
    if (!g_armed || count != 1)
        return next(fd, parts, count);
    if (g_interruptions > 0) {
        --g_interruptions;
        errno = EINTR;
        return -1;
    }
    const int64_t budget = g_writeBudget;
    if (budget < 0)
        return next(fd, parts, count);
    if (budget == 0) {
        errno = g_writeError;
        return -1;
    }
    iovec part = parts[0];
    part.iov_len = std::min<size_t>(part.iov_len, static_cast<size_t>(budget));
    const ssize_t wrote = next(fd, &part, 1);
    if (wrote > 0)
        g_writeBudget -= wrote;
    return wrote;
}

extern "C" int fdatasync(int fd) {
    static const auto next = KN_TEST_NEXT(fdatasync);
    if (g_armed && g_dataSyncs++ == g_dataSyncFailsAt) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

extern "C" int fsync(int fd) {
    static const auto next = KN_TEST_NEXT(fsync);
    if (g_armed && g_syncs++ == g_syncFailsAt) {
        errno = EIO;
        return -1;
    }
    return next(fd);
}

extern "C" int sync_file_range(int fd, off64_t from, off64_t length, unsigned int flags) {
    static const auto next = KN_TEST_NEXT(sync_file_range);
    if (g_armed && (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0 && g_writeBackFails) {
        errno = EIO;
        return -1;
    }
    return next(fd, from, length, flags);
}

namespace {

struct Faults {
    int64_t writeBudget = -1;
    int writeError = 0;
    int interruptions = 0;
    int dataSyncFailsAt = -1;
    int syncFailsAt = -1;
    bool writeBackFails = false;
};

class Armed {
public:
    explicit Armed(const Faults &faults) {
        g_writeBudget = faults.writeBudget;
        g_writeError = faults.writeError;
        g_interruptions = faults.interruptions;
        g_dataSyncFailsAt = faults.dataSyncFailsAt;
        g_dataSyncs = 0;
        g_syncFailsAt = faults.syncFailsAt;
        g_syncs = 0;
        g_writeBackFails = faults.writeBackFails;
        g_armed = true;
    }
    ~Armed() { g_armed = false; }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
};

struct FaultCase {
    const char *what;
    Faults faults;
    bool failsInClose;  // the writes succeed, the close fails
    int error;
    int32_t failedIndex;
    int64_t durable;
    std::vector<int64_t> sizes;  // on disk after the failure
};

// Segments of 16 bytes, 64 bytes written 8 at a time; faults armed after the set was created.
// The fdatasyncs count 0 for completing disk.000, 1 for disk.001, 2 for disk.002, 3 in the
// close; the directory fsyncs, each after the data of a segment that is not the first, 0 for
// disk.001, 1 for disk.002, 2 for disk.003.
TEST(SetWriterFaults, EachFailureLeavesADurablePrefixAndResumes) {
    const FaultCase cases[] = {
        {"a full disk mid-segment", {40, ENOSPC}, false, ENOSPC, 2, 40, {16, 16, 8}},
        {"a quota at a boundary", {32, EDQUOT}, false, EDQUOT, 2, 32, {16, 16, 0}},
        {"an I/O error whose sync fails too", {40, EIO, 0, 2}, false, EIO, 2, 32, {16, 16, 0}},
        {"a failed sync completing a segment", {-1, 0, 0, 1}, false, EIO, 1, 16, {16, 0}},
        {"a directory entry not durable", {-1, 0, 0, -1, 1}, false, EIO, 2, 32, {16, 16, 0}},
        {"a failed sync in the close", {-1, 0, 0, 3}, true, EIO, 3, 48, {16, 16, 16, 0}},
        {"interrupted writes give up", {-1, 0, 1000000}, false, EINTR, 0, 0, {0}},
    };
    const std::string data = Bytes(64, 11);
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string first = dir / "disk.000";
        KNSetWriter *writer = KNSetWriterCreate(first.c_str(), 16, nullptr);
        ASSERT_NE(writer, nullptr);
        KNSetWriterStatus status;
        int32_t closed;
        int closeError;
        {
            Armed armed(c.faults);
            const bool wrote = WritePieces(writer, data, 8);
            EXPECT_EQ(wrote, c.failsInClose);
            if (!wrote) {
                EXPECT_EQ(errno, c.error) << std::strerror(errno);
                EXPECT_EQ(KNSetWriterWrite(writer, data.data(), 1), -1) << "not sticky";
                EXPECT_EQ(errno, c.error);
                EXPECT_EQ(KNSetWriterSync(writer), -1);
                EXPECT_EQ(errno, c.error);
                status = Status(writer);
                EXPECT_EQ(status.error, c.error);
                EXPECT_EQ(status.failedIndex, c.failedIndex);
                EXPECT_EQ(status.durable, c.durable);
            }
            closed = KNSetWriterClose(writer, &status);
            closeError = errno;
        }
        EXPECT_EQ(closed, -1);
        EXPECT_EQ(closeError, c.error);
        EXPECT_EQ(status.error, c.error);
        EXPECT_EQ(status.failedIndex, c.failedIndex);
        EXPECT_EQ(status.durable, c.durable);
        std::vector<int64_t> sizes;
        int64_t total = 0;
        for (int32_t i = 0; i < 10; ++i) {
            const std::string name = dir / ("disk.00" + std::to_string(i));
            struct stat on;
            if (stat(name.c_str(), &on) != 0)
                break;
            sizes.push_back(static_cast<int64_t>(on.st_size));
            total += on.st_size;
            EXPECT_EQ(kn_test::ReadFile(name),
                      data.substr(static_cast<size_t>(16 * i), static_cast<size_t>(on.st_size)));
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(total, c.durable) << "what is on disk is the durable prefix";
        KNSetWriter *resumed = KNSetWriterResume(first.c_str(), 16, status.durable, nullptr);
        ASSERT_NE(resumed, nullptr) << std::strerror(errno);
        EXPECT_TRUE(WritePieces(resumed, data, 8, static_cast<size_t>(status.durable)));
        EXPECT_EQ(KNSetWriterClose(resumed, nullptr), 0);
        ExpectWholeSet(first, data, 16);
    }
}

TEST(SetWriterFaults, AFewInterruptedWritesAreRetried) {
    TempDir dir;
    const std::string data = Bytes(50, 12);
    KNSetWriter *writer = KNSetWriterCreate((dir / "disk.aa").c_str(), 16, nullptr);
    ASSERT_NE(writer, nullptr);
    {
        Faults faults;
        faults.interruptions = 999;
        Armed armed(faults);
        EXPECT_TRUE(WritePieces(writer, data, 50));
    }
    EXPECT_EQ(KNSetWriterClose(writer, nullptr), 0);
    ExpectWholeSet(dir / "disk.aa", data, 16);
}

// A tmpfs of its own, mounted over a scratch directory while it lives: a file system that
// fills up for real. Mounting needs root (CAP_SYS_ADMIN); where it is refused, the test says so.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string &path, const std::string &options) : path_(path) {
        mounted_ = mount("kn_writer", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = errno;
    }
    ~SmallTmpfs() {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool mounted() const { return mounted_; }
    std::string why() const {
        return std::string("cannot mount a tmpfs (") + std::strerror(error_) +
               "): the full-disk cases need root";
    }
    bool Grow(const std::string &options) {
        return mount("kn_writer", path_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

private:
    std::string path_;
    bool mounted_ = false;
    int error_ = 0;
};

// The bytes of each file of an uninterrupted run of the same data.
std::vector<std::string> Reference(const std::string &data, int64_t segmentSize) {
    TempDir dir;
    EXPECT_EQ(kn_test::writer::WriteAll(dir / "disk.000", segmentSize, data, 4096).error, 0);
    std::vector<std::string> files;
    for (const std::string &name : ExpectWholeSet(dir / "disk.000", data, segmentSize))
        files.push_back(kn_test::ReadFile(name));
    return files;
}

// A full disk: the failure names the segment, what is on disk is the durable prefix, and once
// space is freed the resumed set is byte for byte what an uninterrupted run writes. The space
// runs out for data (size=) and for the segments' inodes (nr_inodes=).
TEST(SetWriterFaults, AFullTmpfsStopsWithADurablePrefixThenResumes) {
    const struct {
        const char *what, *small, *large;
    } cases[] = {
        {"no room for data", "size=64k", "size=1m"},
        {"no room for a segment", "nr_inodes=6", "nr_inodes=100"},
    };
    const int64_t segmentSize = 20000;
    const std::string data = Bytes(200000, 13);
    const std::vector<std::string> reference = Reference(data, segmentSize);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        SmallTmpfs tmpfs(dir.path(), c.small);
        if (!tmpfs.mounted())
            GTEST_SKIP() << tmpfs.why();
        const std::string first = dir / "disk.000";
        KNSetWriter *writer = KNSetWriterCreate(first.c_str(), segmentSize, nullptr);
        ASSERT_NE(writer, nullptr) << std::strerror(errno);
        EXPECT_FALSE(WritePieces(writer, data, 4096));
        EXPECT_EQ(errno, ENOSPC);
        KNSetWriterStatus status;
        EXPECT_EQ(KNSetWriterClose(writer, &status), -1);
        EXPECT_EQ(status.error, ENOSPC);
        EXPECT_GT(status.durable, 0);
        EXPECT_LT(status.durable, static_cast<int64_t>(data.size()));
        EXPECT_EQ(status.failedIndex, static_cast<int32_t>(status.durable / segmentSize));
        // Every complete segment full size, the last one cut where the durable bytes end.
        std::string onDisk;
        int32_t count = 0;
        char **found = KNFindFileSegments(first.c_str(), &count);
        ASSERT_NE(found, nullptr);
        for (int32_t i = 0; i < count; ++i) {
            const std::string bytes = kn_test::ReadFile(found[i]);
            if (i + 1 < count) {
                EXPECT_EQ(static_cast<int64_t>(bytes.size()), segmentSize);
            }
            onDisk += bytes;
            KNCallStdFree(found[i]);
        }
        KNCallStdFree(found);
        EXPECT_TRUE(onDisk == data.substr(0, static_cast<size_t>(status.durable)));
        ASSERT_TRUE(tmpfs.Grow(c.large)) << std::strerror(errno);
        KNSetWriter *resumed =
            KNSetWriterResume(first.c_str(), segmentSize, status.durable, nullptr);
        ASSERT_NE(resumed, nullptr) << std::strerror(errno);
        EXPECT_TRUE(WritePieces(resumed, data, 4096, static_cast<size_t>(status.durable)));
        EXPECT_EQ(KNSetWriterClose(resumed, nullptr), 0);
        std::vector<std::string> files;
        for (const std::string &name : ExpectWholeSet(first, data, segmentSize))
            files.push_back(kn_test::ReadFile(name));
        EXPECT_TRUE(files == reference) << "the resumed set differs from an uninterrupted run";
    }
}

// A writer killed with SIGKILL at a point of its run: its host resumes at the larger of the
// durable count it had recorded and the complete length of the set on disk, and ends with the
// set an uninterrupted run writes. The child records each durable count, after a sync, in a
// pipe, as a host's log would.
TEST(SetWriterFaults, AKilledWriterIsResumed) {
    const struct {
        const char *what;
        size_t killAfter, syncEvery;  // bytes written; 0: never synced
    } points[] = {
        {"before any sync", 10, 0},
        {"within the first segment, synced", 12, 4},
        {"on a boundary", 32, 8},
        {"past a complete segment never logged", 44, 0},
        {"past the logged count, two segments on", 76, 24},
        {"at the end, unsynced", 100, 0},
    };
    const std::string data = Bytes(100, 17);
    const std::vector<std::string> reference = Reference(data, 16);
    for (const auto &p : points) {
        SCOPED_TRACE(p.what);
        TempDir dir;
        const std::string first = dir / "disk.000";
        int log[2];
        ASSERT_EQ(pipe(log), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(log[0]);
            KNSetWriter *writer = KNSetWriterCreate(first.c_str(), 16, nullptr);
            for (size_t at = 0; writer != nullptr && at < p.killAfter; at += 4) {
                if (KNSetWriterWrite(writer, data.data() + at, 4) != 0)
                    _exit(3);
                if (p.syncEvery != 0 && (at + 4) % p.syncEvery == 0) {
                    if (KNSetWriterSync(writer) != 0)
                        _exit(4);
                    const int64_t durable = static_cast<int64_t>(at + 4);
                    if (write(log[1], &durable, sizeof durable) != sizeof durable)
                        _exit(5);
                }
            }
            raise(SIGKILL);
            _exit(6);
        }
        close(log[1]);
        int64_t logged = 0;
        for (int64_t durable; read(log[0], &durable, sizeof durable) == sizeof durable;)
            logged = durable;
        close(log[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const int64_t complete = KNSetWriterCompleteLength(first.c_str(), 16);
        ASSERT_GE(complete, 0) << std::strerror(errno);
        const int64_t at = std::max(logged, complete);
        KNSetWriter *resumed = KNSetWriterResume(first.c_str(), 16, at, nullptr);
        ASSERT_NE(resumed, nullptr) << "at " << at << ": " << std::strerror(errno);
        EXPECT_TRUE(WritePieces(resumed, data, 7, static_cast<size_t>(at)));
        EXPECT_EQ(KNSetWriterClose(resumed, nullptr), 0);
        std::vector<std::string> files;
        for (const std::string &name : ExpectWholeSet(first, data, 16))
            files.push_back(kn_test::ReadFile(name));
        EXPECT_TRUE(files == reference);
    }
}

// A set that cannot begin leaves nothing behind; a resume whose cut cannot be made durable is
// refused.
TEST(SetWriterFaults, OpeningFailsWhenItsSyncsFail) {
    TempDir dir;
    const std::string first = dir / "disk.000";
    {
        Faults faults;
        faults.syncFailsAt = 0;
        Armed armed(faults);
        char *failed = nullptr;
        errno = 0;
        EXPECT_EQ(KNSetWriterCreate(first.c_str(), 16, &failed), nullptr);
        EXPECT_EQ(errno, EIO);
        EXPECT_STREQ(failed, first.c_str());
        KNCallStdFree(failed);
    }
    EXPECT_EQ(KNIsFileOrDirExists(first.c_str()), 0) << "a set that failed to begin left a file";
    kn_test::WriteFile(first, "0123456789");
    {
        Faults faults;
        faults.dataSyncFailsAt = 0;
        Armed armed(faults);
        errno = 0;
        EXPECT_EQ(KNSetWriterResume(first.c_str(), 16, 4, nullptr), nullptr);
        EXPECT_EQ(errno, EIO);
    }
}

// Writeback that fails while a segment is written (the window behind is waited for) is a
// failure of the data: nothing of the segment counts as durable, and it is cut back.
TEST(SetWriterFaults, FailedWriteBackCutsTheSegment) {
    TempDir dir(kn_test::writer::MemoryBase());
    const std::string first = dir / "disk.000";
    const std::string data = Bytes(20 << 20, 19);
    KNSetWriter *writer = KNSetWriterCreate(first.c_str(), 64 << 20, nullptr);
    ASSERT_NE(writer, nullptr);
    KNSetWriterStatus status;
    {
        Faults faults;
        faults.writeBackFails = true;
        Armed armed(faults);
        EXPECT_FALSE(WritePieces(writer, data, 1 << 20));
        EXPECT_EQ(errno, EIO);
        status = Status(writer);
        EXPECT_EQ(KNSetWriterClose(writer, nullptr), -1);
    }
    EXPECT_EQ(status.error, EIO);
    EXPECT_EQ(status.failedIndex, 0);
    EXPECT_EQ(status.durable, 0);
    EXPECT_EQ(status.written, 16 << 20);
    EXPECT_EQ(kn_test::ReadFile(first), "");
}

}  // namespace
