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

}  // namespace
