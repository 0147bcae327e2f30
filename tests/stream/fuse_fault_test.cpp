// Reads that go through the C library's own buffer cannot be interposed: these faults come from
// a FUSE file system (kn_faultfs) that fails chosen reads with a chosen errno.
#include "stream/segments.h"
#include "support/faultfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using kn_test::Segments;
using kn_test::StreamHandle;
using kn_test::StreamOffsets;

// Opens the segments as seen through the mount.
StreamHandle OpenThrough(const kn_test::FaultFs &fs, const Segments &segments) {
    std::vector<std::string> paths;
    for (const std::string &path : segments.paths())
        paths.push_back(fs.File(path.substr(path.rfind('/') + 1)));
    std::vector<const char *> pointers;
    for (const std::string &path : paths)
        pointers.push_back(path.c_str());
    return StreamHandle(
        KNFileStreamOpen(pointers.data(), static_cast<int32_t>(pointers.size()), "rb"));
}

// Small reads of `chunk` bytes from the current position up to `end`.
std::string ReadInChunks(FILES *stream, int64_t end, uint32_t chunk) {
    std::string got;
    std::string buffer(chunk, '#');
    while (stream->position < end) {
        const uint32_t n = KNFileStreamRead(&buffer[0], 1, chunk, stream);
        if (n == 0)
            break;
        got.append(buffer, 0, n);
        EXPECT_EQ(StreamOffsets(stream)[static_cast<size_t>(stream->curIndex)], stream->curOffset);
    }
    return got;
}

// The buffer is filled 64 KiB at a time: the refill at 65536 reaches the failing offset.
TEST(FileStreamFuseFaults, AFailedBufferedReadIsZeroFilledAndReported) {
    KN_SKIP_WITHOUT_FAULTFS();
    Segments segments({100000, 300});
    kn_test::FaultFs fs(segments.dir().path(), {"--errno=5", "--from=70000"});
    StreamHandle stream = OpenThrough(fs, segments);
    ASSERT_NE(stream, nullptr);
    const std::string got = ReadInChunks(stream.get(), 100000, 4000);
    ASSERT_EQ(got.size(), 100000u);  // the count follows the recorded sizes
    EXPECT_EQ(got.substr(0, 65536), segments.Bytes(0, 65536));
    EXPECT_EQ(got.substr(65536), std::string(100000 - 65536, '\0'));
    EXPECT_EQ(KNFileStreamError(stream.get()), EIO);
    // The next segment reads as it should; the indicator keeps the first failure.
    std::string next(300, '#');
    ASSERT_EQ(KNFileStreamRead(&next[0], 1, 300, stream.get()), 300u);
    EXPECT_EQ(next, segments.Bytes(100000, 300));
    EXPECT_EQ(KNFileStreamError(stream.get()), EIO);
}

// A file system that honours signals answers an interrupted read with EINTR; it is retried,
// never filled, on the buffered path and on the direct one alike.
TEST(FileStreamFuseFaults, InterruptedReadsAreRetried) {
    KN_SKIP_WITHOUT_FAULTFS();
    Segments segments({100000, 300});
    kn_test::FaultFs fs(segments.dir().path(), {"--errno=4", "--times=6"});
    StreamHandle stream = OpenThrough(fs, segments);
    ASSERT_NE(stream, nullptr);
    char first[10];
    ASSERT_EQ(KNFileStreamRead(first, 1, 10, stream.get()), 10u);  // buffered
    std::string got(first, 10);
    got += ReadInChunks(stream.get(), 70000, 3000);
    ASSERT_EQ(KNFileStreamSeek(stream.get(), 80000, 0), 0);
    std::string large(20300, '#');  // direct, across the boundary
    ASSERT_EQ(KNFileStreamRead(&large[0], 1, 20300, stream.get()), 20300u);
    EXPECT_EQ(got, segments.Bytes(0, static_cast<int64_t>(got.size())));
    EXPECT_EQ(large, segments.Bytes(80000, 20300));
    EXPECT_EQ(KNFileStreamError(stream.get()), 0);
}

enum class Path { kBuffered, kDirect, kReadAt };

struct ErrnoCase {
    const char *name;
    int error;
    Path path;
};

// A failure other than EIO keeps its own errno, and EAGAIN is reported, never retried: the
// file system fails one read only, so a retry would have found the bytes.
const ErrnoCase errnoCases[] = {
    {"EACCES, buffered", EACCES, Path::kBuffered}, {"EACCES, direct", EACCES, Path::kDirect},
    {"EACCES, ReadAt", EACCES, Path::kReadAt},     {"EAGAIN, buffered", EAGAIN, Path::kBuffered},
    {"EAGAIN, direct", EAGAIN, Path::kDirect},     {"EAGAIN, ReadAt", EAGAIN, Path::kReadAt},
};

TEST(FileStreamFuseFaults, AFailedReadKeepsItsErrno) {
    KN_SKIP_WITHOUT_FAULTFS();
    for (const ErrnoCase &c : errnoCases) {
        SCOPED_TRACE(c.name);
        Segments segments({100000, 300});
        kn_test::FaultFs fs(segments.dir().path(),
                            {"--errno=" + std::to_string(c.error), "--times=1"});
        StreamHandle stream = OpenThrough(fs, segments);
        ASSERT_NE(stream, nullptr);
        if (c.path == Path::kReadAt) {
            std::string got(100, '#');
            errno = 0;
            EXPECT_EQ(KNFileStreamReadAt(stream.get(), 5000, &got[0], 100), -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(KNFileStreamError(stream.get()), 0);
            continue;
        }
        const uint32_t length = c.path == Path::kBuffered ? 10 : 20000;
        std::string got(length, '#');
        ASSERT_EQ(KNFileStreamRead(&got[0], 1, length, stream.get()), length);
        EXPECT_EQ(got, std::string(length, '\0'));
        EXPECT_EQ(KNFileStreamError(stream.get()), c.error);
    }
}

// A file system that answers every read with EINTR: each kind of read gives up after the
// bound on interrupted calls, and says EINTR, instead of spinning for ever.
TEST(FileStreamFuseFaults, ReadsInterruptedForEverGiveUpWithEINTR) {
    KN_SKIP_WITHOUT_FAULTFS();
    Segments segments({100000, 300});
    kn_test::FaultFs fs(segments.dir().path(), {"--errno=4"});
    StreamHandle stream = OpenThrough(fs, segments);
    ASSERT_NE(stream, nullptr);
    char small[10];
    ASSERT_EQ(KNFileStreamRead(small, 1, 10, stream.get()), 10u);  // buffered
    EXPECT_EQ(std::string(small, 10), std::string(10, '\0'));
    EXPECT_EQ(KNFileStreamError(stream.get()), EINTR);
    KNFileStreamRewind(stream.get());
    ASSERT_EQ(KNFileStreamSeek(stream.get(), 80000, 0), 0);
    std::string large(20300, '#');  // direct, across the boundary
    ASSERT_EQ(KNFileStreamRead(&large[0], 1, 20300, stream.get()), 20300u);
    EXPECT_EQ(large, std::string(20300, '\0'));
    EXPECT_EQ(KNFileStreamError(stream.get()), EINTR);
    std::string at(100, '#');
    errno = 0;
    EXPECT_EQ(KNFileStreamReadAt(stream.get(), 5000, &at[0], 100), -1);
    EXPECT_EQ(errno, EINTR);
}

// A positional read over a segment of several MiB, which the kernel hands the file system in
// pieces, fails in the middle: the bytes before the failing piece come back.
TEST(FileStreamFuseFaults, ReadAtOverALargeSegmentReturnsTheBytesBeforeAFailure) {
    KN_SKIP_WITHOUT_FAULTFS();
    constexpr int64_t kFailFrom = 1536 * 1024 + 1000;
    Segments segments({3 << 20, 300});
    kn_test::FaultFs fs(segments.dir().path(),
                        {"--errno=5", "--from=" + std::to_string(kFailFrom)});
    StreamHandle stream = OpenThrough(fs, segments);
    ASSERT_NE(stream, nullptr);
    std::string got(2 << 20, '#');
    const int64_t result = KNFileStreamReadAt(stream.get(), 0, &got[0], 2 << 20);
    EXPECT_GT(result, 0);
    EXPECT_LE(result, kFailFrom);
    if (result > 0) {
        EXPECT_EQ(got.substr(0, static_cast<size_t>(result)), segments.Bytes(0, result));
    }
    EXPECT_EQ(KNFileStreamError(stream.get()), 0);
}

}  // namespace
