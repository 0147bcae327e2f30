// A sparse segment beyond 4 GiB is measured and addressed exactly on both ABIs.
#include "stream/segments.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using kn_test::State;
using kn_test::StateOf;

namespace {

// 4294979641 bytes, so the size and the offsets near the end of the segment need more than 32
// bits.
constexpr int64_t kBig = (int64_t{1} << 32) + 12345;

// Opens without O_TRUNC, so a second call on the same path keeps what the first one wrote. The
// first call, at kBig - 4, sets the size to kBig and leaves a hole; "mid" then lands inside that
// hole without changing the size.
void WriteAt(const std::string &path, int64_t offset, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

}  // namespace

TEST(FileStreamLargeSegment, BeyondFourGiB) {
    kn_test::TempDir dir;
    const std::string small = dir / "small", big = dir / "big";
    kn_test::WriteFile(small, "0123456789");
    WriteAt(big, kBig - 4, "tail");
    WriteAt(big, (int64_t{1} << 32) + 2, "mid");
    const char *paths[] = {small.c_str(), big.c_str(), small.c_str()};
    const kn_test::StreamHandle handle(KNFileStreamOpen(paths, 3, "rb"));
    FILES *stream = handle.get();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->fileSizes[1], kBig);
    EXPECT_EQ(stream->totalSize, kBig + 20);

    char buffer[8];
    // The first segment holds 10 bytes, so this lands at 2^32 + 2 in the second. Cut to 32 bits,
    // the target would be 12, which is offset 2 of the same segment.
    ASSERT_EQ(KNFileStreamSeek(stream, 10 + (int64_t{1} << 32) + 2, 0), 0);
    EXPECT_EQ(StateOf(stream), (State{1, (int64_t{1} << 32) + 2, 10 + (int64_t{1} << 32) + 2}));
    EXPECT_EQ(ftello(stream->files[1]), (int64_t{1} << 32) + 2);
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 3, stream), 3u);
    EXPECT_EQ(std::string(buffer, 3), "mid");

    // Origin 2 counts back from the end: kBig + 20 - 14 = kBig + 6, which is kBig - 4 in the
    // second segment. The 8-byte read then takes 4 bytes there and 4 from the third.
    ASSERT_EQ(KNFileStreamSeek(stream, 14, 2), 0);
    EXPECT_EQ(StateOf(stream), (State{1, kBig - 4, kBig + 6}));
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 8, stream), 8u);
    EXPECT_EQ(std::string(buffer, 8), "tail0123");
    EXPECT_EQ(StateOf(stream), (State{2, 4, kBig + 14}));

    // A relative move reads only the low 32 bits: 2^32 + 3 moves by 3.
    KNFileStreamRewind(stream);
    ASSERT_EQ(KNFileStreamSeek(stream, (int64_t{1} << 32) + 3, 1), 0);
    EXPECT_EQ(StateOf(stream), (State{0, 3, 3}));
    // The low 32 bits count as unsigned: this moves forward by 2^32 - 1 from 3, not back by 1 to
    // 2.
    ASSERT_EQ(KNFileStreamSeek(stream, 0xFFFFFFFFLL, 1), 0);
    EXPECT_EQ(StateOf(stream), (State{1, 0xFFFFFFFFLL - 7, 0xFFFFFFFFLL + 3}));
}
