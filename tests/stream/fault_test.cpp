// Faults planted in the system calls the stream makes: each interposed call fails with a chosen
// errno, once or every time, while a plan is armed. Every case checks the bytes, the result, the
// error indicator and where every segment's C stream stands.
#include "stream/segments.h"
#include "support/descriptors.h"
#include "support/interpose.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

namespace {

// How one interposed call misbehaves: after `passes` more calls, `failures` calls fail with
// `error`.
// `failed` counts the calls that failed since the plan was armed.
struct Plan {
    std::atomic<int> error{0};
    std::atomic<int> passes{0};
    std::atomic<int> failures{0};
    std::atomic<int> failed{0};
};

Plan g_read, g_lseek, g_pread, g_fstat, g_open, g_setfl, g_setvbuf;

bool Fails(Plan &plan) {
    if (plan.failures.load() <= 0)
        return false;
    if (plan.passes.load() > 0) {
        --plan.passes;
        return false;
    }
    --plan.failures;
    ++plan.failed;
    errno = plan.error.load();
    return true;
}

}  // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t length) {
    static const auto next = KN_TEST_NEXT(read);
    return Fails(g_read) ? -1 : next(fd, buffer, length);
}

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    static const auto next = KN_TEST_NEXT(lseek64);
    return Fails(g_lseek) ? -1 : next(fd, offset, whence);
}

extern "C" ssize_t pread64(int fd, void *buffer, size_t length, off64_t offset) {
    static const auto next = KN_TEST_NEXT(pread64);
    return Fails(g_pread) ? -1 : next(fd, buffer, length, offset);
}

extern "C" int fstat64(int fd, struct stat64 *status) noexcept {
    static const auto next = KN_TEST_NEXT(fstat64);
    return Fails(g_fstat) ? -1 : next(fd, status);
}

// Opening: the library opens with open(2); openat is interposed as well, should it ever be used.
extern "C" int open64(const char *path, int flags, ...) {
    static const auto next = KN_TEST_NEXT(open64);
    va_list arguments;
    va_start(arguments, flags);
    const auto mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
    return Fails(g_open) ? -1 : next(path, flags, mode);
}

extern "C" int openat64(int dirFd, const char *path, int flags, ...) {
    static const auto next = KN_TEST_NEXT(openat64);
    va_list arguments;
    va_start(arguments, flags);
    const auto mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
    return Fails(g_open) ? -1 : next(dirFd, path, flags, mode);
}

// Setting a descriptor's status flags; the other commands pass. With 64-bit file offsets the
// header names the call fcntl64, on both ABIs.
extern "C" int fcntl(int fd, int command, ...) {
    static const auto next = KN_TEST_NEXT(fcntl64);
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    return command == F_SETFL && Fails(g_setfl) ? -1 : next(fd, command, argument);
}

extern "C" int setvbuf(FILE *file, char *buffer, int mode, size_t size) noexcept {
    static const auto next = KN_TEST_NEXT(setvbuf);
    return Fails(g_setvbuf) ? EOF : next(file, buffer, mode, size);
}

namespace {

using kn_test::Segments;
using kn_test::StreamHandle;
using kn_test::StreamOffsets;

// Arms a plan for the scope of one call under test; disarms it whatever happens.
class Armed {
public:
    Armed(Plan &plan, int error, int failures, int passes = 0) : plan_(plan) {
        plan_.error = error;
        plan_.passes = passes;
        plan_.failed = 0;
        plan_.failures = failures;
    }
    ~Armed() { plan_.failures = 0; }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;

private:
    Plan &plan_;
};

constexpr int kAlways = 1 << 30;

// Segment 0 is large enough for the direct path (8 KiB and more go straight to the kernel).
const std::vector<int64_t> kSizes = {20000, 20000, 5000};

// The C stream of the current segment stands at curOffset.
void ExpectCurrentSegmentPlaced(const FILES *stream) {
    EXPECT_EQ(StreamOffsets(stream)[static_cast<size_t>(stream->curIndex)], stream->curOffset);
}

struct ReadCase {
    const char *name;
    Plan *plan;
    int64_t from;  // reached by an absolute move, so that a small read goes direct
    uint32_t length;
    int failures;
    int error;
    bool lost;  // whether the read's bytes are lost (zeros) or retried to the end
};

const ReadCase readCases[] = {
    {"large read, EIO", &g_read, 0, 16384, 1, EIO, true},
    {"large read, EINTR", &g_read, 0, 16384, 1, EINTR, false},
    {"small read after a move, EIO", &g_read, 150, 10, 1, EIO, true},
    {"small read after a move, EINTR", &g_read, 150, 10, 1, EINTR, false},
    // Entering segment 1 places its C stream at its start; a placement refused once is tried
    // again before the segment is read.
    {"segment switch, EIO once", &g_lseek, 19990, 20, 1, EIO, false},
    {"segment switch, EINTR", &g_lseek, 19990, 20, 1, EINTR, false},
};

TEST(FileStreamFaults, AReadThatFailsIsReportedAndTheStreamStaysSound) {
    for (const ReadCase &c : readCases) {
        SCOPED_TRACE(c.name);
        Segments segments(kSizes);
        StreamHandle stream = segments.Handle();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(KNFileStreamSeek(stream.get(), c.from, 0), 0);
        std::string got(c.length, '#');
        {
            Armed armed(*c.plan, c.error, c.failures);
            ASSERT_EQ(KNFileStreamRead(&got[0], 1, c.length, stream.get()), c.length);
        }
        const std::string expected = segments.Bytes(c.from, c.length);
        if (c.lost) {
            // The segment's part of the range came back as zeros, reported as the read's errno.
            EXPECT_EQ(got, std::string(c.length, '\0'));
            EXPECT_EQ(KNFileStreamError(stream.get()), c.error);
        } else {
            EXPECT_EQ(got, expected);
            EXPECT_EQ(KNFileStreamError(stream.get()), 0);
        }
        EXPECT_EQ(stream->position, c.from + c.length);
        ExpectCurrentSegmentPlaced(stream.get());
        // The next read delivers the right bytes; the indicator keeps the first failure until a
        // rewind clears it.
        std::string next(100, '#');
        ASSERT_EQ(KNFileStreamRead(&next[0], 1, 100, stream.get()), 100u);
        EXPECT_EQ(next, segments.Bytes(c.from + c.length, 100));
        EXPECT_EQ(KNFileStreamError(stream.get()), c.lost ? c.error : 0);
        KNFileStreamRewind(stream.get());
        EXPECT_EQ(KNFileStreamError(stream.get()), 0);
    }
}

TEST(FileStreamFaults, ASegmentThatCannotBePlacedIsZeroFilledAndPlacedLater) {
    Segments segments(kSizes);
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(KNFileStreamSeek(stream.get(), 19990, 0), 0);
    std::string got(20, '#');
    {
        Armed armed(g_lseek, EIO, kAlways);
        ASSERT_EQ(KNFileStreamRead(&got[0], 1, 20, stream.get()), 20u);
    }
    EXPECT_EQ(got.substr(0, 10), segments.Bytes(19990, 10));
    EXPECT_EQ(got.substr(10), std::string(10, '\0'));
    EXPECT_EQ(KNFileStreamError(stream.get()), EIO);
    EXPECT_EQ(stream->curIndex, 1);
    EXPECT_EQ(stream->curOffset, 10);
    // Once the system lets it, the segment is placed before it is read again.
    std::string next(30, '#');
    ASSERT_EQ(KNFileStreamRead(&next[0], 1, 30, stream.get()), 30u);
    EXPECT_EQ(next, segments.Bytes(20010, 30));
    ExpectCurrentSegmentPlaced(stream.get());
}

TEST(FileStreamFaults, MovesRetryInterruptedPlacementsAndRefuseFailedOnes) {
    Segments segments(kSizes);
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    {
        Armed armed(g_lseek, EINTR, 1);
        EXPECT_EQ(KNFileStreamSeek(stream.get(), 25000, 0), 0);
        EXPECT_EQ(KNFileStreamSeek(stream.get(), 100, 1), 0);
    }
    EXPECT_EQ(stream->position, 25100);
    ExpectCurrentSegmentPlaced(stream.get());
    {
        Armed armed(g_lseek, EIO, 1);
        EXPECT_EQ(KNFileStreamSeek(stream.get(), 300, 0), -1);
    }
    EXPECT_EQ(stream->position, 25100);  // a refused move changes nothing
    ExpectCurrentSegmentPlaced(stream.get());
    std::string got(50, '#');
    ASSERT_EQ(KNFileStreamRead(&got[0], 1, 50, stream.get()), 50u);
    EXPECT_EQ(got, segments.Bytes(25100, 50));
    EXPECT_EQ(KNFileStreamError(stream.get()), 0);
}

TEST(FileStreamFaults, OpeningReportsAFailedStatusAndRetriesAnInterruptedOne) {
    Segments segments(kSizes);
    {
        Armed armed(g_fstat, EIO, 1);
        errno = 0;
        EXPECT_EQ(segments.Handle(), nullptr);
        EXPECT_EQ(errno, EIO);
    }
    {
        Armed armed(g_fstat, EINTR, 1);
        StreamHandle stream = segments.Handle();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->totalSize, 45000);
    }
}

// A segment whose descriptor cannot be made blocking again, or whose stream cannot take the
// shared buffer, fails the open with that errno, and every segment opened so far is closed.
TEST(FileStreamFaults, OpeningFailsWhenASegmentCannotBeSetUp) {
    struct Case {
        const char *name;
        Plan *plan;
        int passes;
    };
    const Case cases[] = {
        {"status flags of the first segment", &g_setfl, 0},
        {"status flags of the third segment", &g_setfl, 2},
        {"buffer of the first segment", &g_setvbuf, 0},
        {"buffer of the second segment", &g_setvbuf, 1},
    };
    Segments segments(kSizes);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = kn_test::OpenDescriptors();
        {
            Armed armed(*c.plan, EBADF, 1, c.passes);
            errno = 0;
            EXPECT_EQ(segments.Handle(), nullptr);
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(c.plan->failed.load(), 1);
        }
        EXPECT_EQ(kn_test::OpenDescriptors(), before) << "a segment left open";
        StreamHandle stream = segments.Handle();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->totalSize, 45000);
    }
}

struct ReadAtCase {
    const char *name;
    int64_t position;
    uint32_t length;
    int passes, failures;
    int error;
    int64_t result;  // -1: nothing delivered
};

const ReadAtCase readAtCases[] = {
    {"EIO at the first byte", 100, 50, 0, 1, EIO, -1},
    {"EINTR is retried", 100, 50, 0, 1, EINTR, 50},
    // Segment 0 delivers its 20 bytes, segment 1 fails: the count stops there.
    {"EIO in the second segment", 19980, 50, 1, kAlways, EIO, 20},
    {"EIO in every segment", 19980, 50, 0, kAlways, EIO, -1},
};

TEST(FileStreamFaults, ReadAtReportsTheBytesBeforeAFailure) {
    for (const ReadAtCase &c : readAtCases) {
        SCOPED_TRACE(c.name);
        Segments segments(kSizes);
        StreamHandle stream = segments.Handle();
        ASSERT_NE(stream, nullptr);
        std::string got(c.length, '#');
        int64_t result;
        int error;
        {
            Armed armed(g_pread, c.error, c.failures, c.passes);
            errno = 0;
            result = KNFileStreamReadAt(stream.get(), c.position, &got[0], c.length);
            error = errno;
        }
        EXPECT_EQ(result, c.result);
        if (result < 0)
            EXPECT_EQ(error, c.error);
        else
            EXPECT_EQ(got.substr(0, static_cast<size_t>(result)),
                      segments.Bytes(c.position, result));
        EXPECT_EQ(KNFileStreamError(stream.get()), 0);
        EXPECT_EQ(StreamOffsets(stream.get()), std::vector<int64_t>(3, 0));
    }
}

// Interrupted calls are retried, but a call that is interrupted every time gives up after the
// bound, reporting EINTR, so that a host can stop.
constexpr int kInterruptedRetries = 1000;

TEST(FileStreamFaults, InterruptedOpensAreRetriedWithinTheBound) {
    Segments segments(kSizes);
    const char *path = segments.paths()[0].c_str();
    {
        Armed armed(g_open, EINTR, 3);
        StreamHandle stream = segments.Handle();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->totalSize, 45000);
        EXPECT_EQ(g_open.failed.load(), 3);
    }
    {
        Armed armed(g_open, EINTR, 3);
        EXPECT_EQ(KNIsFileExists(path), 1);
    }
    {
        Armed armed(g_open, EINTR, 3);
        EXPECT_EQ(KNGetFileSize(path), 20000);
    }
    {
        Armed armed(g_open, EINTR, kAlways);
        errno = 0;
        EXPECT_EQ(segments.Handle(), nullptr);
        EXPECT_EQ(errno, EINTR);
        EXPECT_EQ(g_open.failed.load(), kInterruptedRetries);
        errno = 0;
        EXPECT_EQ(KNIsFileExists(path), 0);
        EXPECT_EQ(errno, EINTR);
    }
}

struct EndlessCase {
    const char *name;
    Plan *plan;
    int64_t from;  // reached by an absolute move
    uint32_t length;
};

// Every read interrupted: the read gives up after the bound, its bytes zeros, the indicator
// EINTR; the next read, once the calls go through, is sound.
const EndlessCase endlessCases[] = {
    {"large read", &g_read, 0, 16384},
    {"small read after a move", &g_read, 150, 10},
    {"placement on entering a segment", &g_lseek, 19990, 20},
};

TEST(FileStreamFaults, EndlesslyInterruptedReadsGiveUpWithEINTR) {
    for (const EndlessCase &c : endlessCases) {
        SCOPED_TRACE(c.name);
        Segments segments(kSizes);
        StreamHandle stream = segments.Handle();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(KNFileStreamSeek(stream.get(), c.from, 0), 0);
        std::string got(c.length, '#');
        {
            Armed armed(*c.plan, EINTR, kAlways);
            ASSERT_EQ(KNFileStreamRead(&got[0], 1, c.length, stream.get()), c.length);
            // Each call that meets the interruptions gives up after the bound (a placement that
            // failed is tried again before the read, and after it).
            EXPECT_GE(c.plan->failed.load(), kInterruptedRetries);
            EXPECT_LE(c.plan->failed.load(), 3 * kInterruptedRetries);
        }
        EXPECT_EQ(KNFileStreamError(stream.get()), EINTR);
        EXPECT_EQ(stream->position, c.from + c.length);
        std::string next(100, '#');
        ASSERT_EQ(KNFileStreamRead(&next[0], 1, 100, stream.get()), 100u);
        EXPECT_EQ(next, segments.Bytes(c.from + c.length, 100));
        ExpectCurrentSegmentPlaced(stream.get());
    }
}

TEST(FileStreamFaults, EndlesslyInterruptedReadAtGivesUpWithEINTR) {
    Segments segments(kSizes);
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    std::string got(50, '#');
    {
        Armed armed(g_pread, EINTR, kAlways);
        errno = 0;
        EXPECT_EQ(KNFileStreamReadAt(stream.get(), 100, &got[0], 50), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_EQ(g_pread.failed.load(), kInterruptedRetries);
    }
    {
        // Segment 0 delivers its 20 bytes: those come back, the interrupted rest does not.
        Armed armed(g_pread, EINTR, kAlways, 1);
        EXPECT_EQ(KNFileStreamReadAt(stream.get(), 19980, &got[0], 50), 20);
        EXPECT_EQ(got.substr(0, 20), segments.Bytes(19980, 20));
    }
    {
        Armed armed(g_lseek, EINTR, kAlways);
        errno = 0;
        EXPECT_EQ(KNFileStreamSeek(stream.get(), 300, 0), -1);
        EXPECT_EQ(errno, EINTR);
    }
    EXPECT_EQ(stream->position, 0);
}

struct TwoShortfalls {
    const char *name;
    size_t shrunk;  // the segment cut to half its size
    int passes;     // reads that pass before the others fail
    int failures;
    int error;
    int first;  // the indicator afterwards
};

// One read meets two shortfalls: the indicator keeps the first one's errno.
const TwoShortfalls twoShortfallsCases[] = {
    // Segment 0 ends early (two reads: its half, then its end); segment 1 then fails.
    {"shrunk, then EIO", 0, 2, kAlways, EIO, ENODATA},
    // Segment 0 fails; segment 1 then ends early.
    {"EACCES, then shrunk", 1, 0, 1, EACCES, EACCES},
};

TEST(FileStreamFaults, TwoShortfallsInOneReadKeepTheFirstErrno) {
    for (const TwoShortfalls &c : twoShortfallsCases) {
        SCOPED_TRACE(c.name);
        Segments segments(kSizes);
        StreamHandle stream = segments.Handle();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(truncate(segments.paths()[c.shrunk].c_str(), 10000), 0);
        std::string got(30000, '#');
        {
            Armed armed(g_read, c.error, c.failures, c.passes);
            ASSERT_EQ(KNFileStreamRead(&got[0], 1, 30000, stream.get()), 30000u);
        }
        EXPECT_EQ(KNFileStreamError(stream.get()), c.first);
        if (c.shrunk == 0) {
            EXPECT_EQ(got.substr(0, 10000), segments.Bytes(0, 10000));
        }
        EXPECT_EQ(got.substr(c.shrunk == 0 ? 10000 : 0, 10000), std::string(10000, '\0'));
    }
}

}  // namespace
