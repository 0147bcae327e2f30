/*
 * Checks how a stream is opened, refused, rewound and found to be at its end, and what the calls
 * answer for a null handle. The tests build real segment files, open them through a handle that
 * owns the stream, and compare the public fields and the position of each segment's C stream.
 * Refused opens are also checked for side effects: file contents must stay the same and no
 * descriptor may remain open.
 */
#include "stream/segments.h"
#include "support/descriptors.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using kn_test::Segments;
using kn_test::StreamHandle;
using kn_test::StreamOffsets;

TEST(FileStreamOpen, MeasuresEverySegmentAndStandsAtTheStart) {
    Segments segments({100, 100, 50});
    const StreamHandle handle = segments.Handle();
    const FILES *stream = handle.get();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->fileCount, 3);
    EXPECT_EQ(std::vector<int64_t>(stream->fileSizes, stream->fileSizes + 3),
              (std::vector<int64_t>{100, 100, 50}));
    EXPECT_EQ(stream->totalSize, 250);
    EXPECT_EQ(stream->position, 0);
    EXPECT_EQ(stream->curIndex, 0);
    EXPECT_EQ(stream->curOffset, 0);
    EXPECT_EQ(stream->lockPosition, 0);
    EXPECT_EQ(stream->lockIndex, 0);
    EXPECT_EQ(stream->lockOffset, 0);
    EXPECT_EQ(stream->readReserve, 0u);
    // Measuring must leave the C streams at their starts, as the first read relies on offset 0.
    EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(KNFileStreamTell(stream), 0);
    EXPECT_EQ(KNFileStreamEOF(stream), 0);
}

// In the C library's modes, 'e' asks for close-on-exec; it adds no write access.
TEST(FileStreamOpen, AcceptsEveryReadingMode) {
    Segments segments({3});
    for (const char *mode : {"r", "rb", "re", "rbe"})
        EXPECT_NE(segments.Handle(mode), nullptr) << mode;
}

// Writing and appending modes would create or truncate the caller's files; '+' asks for write
// access, which a read-only file refuses.
TEST(FileStreamOpen, RefusesModesThatWriteAndLeavesTheFilesAlone) {
    Segments segments({3});
    for (const char *mode : {"w", "wb", "a", "w+", "a+", "x", "", "r+", "r+b", "rb+"}) {
        EXPECT_EQ(segments.Handle(mode), nullptr) << mode;
        // A null handle alone does not prove the file was spared: fopen with "w" truncates at
        // once, even if the stream is refused afterwards.
        EXPECT_EQ(kn_test::ReadFile(segments.paths()[0]), segments.Bytes(0, 3)) << mode;
    }
    EXPECT_EQ(segments.Handle(nullptr), nullptr);
}

// The bad path comes second, so a good segment may already be open when the failure is met and
// then has to be released.
TEST(FileStreamOpen, FailsWithNothingLeftOpen) {
    Segments segments({5, 5});
    const std::string missing = segments.dir() / "missing";
    const std::string directory = segments.dir() / "sub";
    // On Linux fopen can open a directory for reading, so a successful fopen is not enough to
    // accept a segment.
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const char *first = segments.paths()[0].c_str();
    // Counted after the setup, so that a difference at the end can come just from the refused
    // opens.
    const int before = kn_test::OpenDescriptors();

    const char *withMissing[] = {first, missing.c_str()};
    const char *withDirectory[] = {first, directory.c_str()};
    const char *withNull[] = {first, nullptr};
    EXPECT_EQ(StreamHandle(KNFileStreamOpen(withMissing, 2, "rb")), nullptr);
    EXPECT_EQ(StreamHandle(KNFileStreamOpen(withDirectory, 2, "rb")), nullptr);
    EXPECT_EQ(StreamHandle(KNFileStreamOpen(withNull, 2, "rb")), nullptr);
    EXPECT_EQ(StreamHandle(KNFileStreamOpen(withMissing, 0, "rb")), nullptr);
    EXPECT_EQ(StreamHandle(KNFileStreamOpen(withMissing, -1, "rb")), nullptr);
    EXPECT_EQ(StreamHandle(KNFileStreamOpen(nullptr, 1, "rb")), nullptr);
    EXPECT_EQ(kn_test::OpenDescriptors(), before);
}

// Each entry counts as a segment of its own, even for the same file: 4 + 4 = 8 bytes.
TEST(FileStreamOpen, AcceptsTheSamePathTwice) {
    Segments segments({4});
    const char *twice[] = {segments.paths()[0].c_str(), segments.paths()[0].c_str()};
    const StreamHandle stream(KNFileStreamOpen(twice, 2, "rb"));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->totalSize, 8);
}

TEST(FileStreamEOF, OnlyTheLastSegmentsEndCounts) {
    Segments empty({0});
    const StreamHandle emptyStream = empty.Handle();
    ASSERT_NE(emptyStream, nullptr);
    // Unlike feof, this needs no failed read first: place (0, 0) is already the end of the last
    // segment.
    EXPECT_EQ(KNFileStreamEOF(emptyStream.get()), 1);

    Segments trailingEmpty({10, 0});
    const StreamHandle handle = trailingEmpty.Handle();
    FILES *stream = handle.get();
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(KNFileStreamSeek(stream, 10, 0), 0);
    EXPECT_EQ(kn_test::StateOf(stream), (kn_test::State{0, 10, 10}));
    // The position equals the total size, yet the stream stands at the end of segment 0 and an
    // empty segment follows.
    EXPECT_EQ(KNFileStreamEOF(stream), 0);
    char byte;
    // The read delivers nothing but steps into the empty last segment, and that turns the end
    // indicator on. A loop that tests for the end before reading must therefore accept a read of 0
    // bytes.
    EXPECT_EQ(KNFileStreamRead(&byte, 1, 1, stream), 0u);
    EXPECT_EQ(kn_test::StateOf(stream), (kn_test::State{1, 0, 10}));
    EXPECT_EQ(KNFileStreamEOF(stream), 1);
}

using FileStreamRewind = kn_test::ThreeSegmentStream;

TEST_F(FileStreamRewind, RewindsEverySegmentAndKeepsTheStartOffset) {
    ASSERT_EQ(KNFileStreamSeek(stream, 120, 0), 0);
    KNFileStreamLockStartOffset(stream);
    // Position 120 is (1, 20), so the move ends at 150 while 120 stays saved; the two values
    // differ, which shows which one the rewind resets.
    ASSERT_EQ(KNFileStreamSeek(stream, 30, 1), 0);
    ASSERT_EQ(KNFileStreamTell(stream), 150);
    KNFileStreamRewind(stream);
    EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(kn_test::StateOf(stream), (kn_test::State{0, 0, 0}));
    EXPECT_EQ(stream->lockPosition, 120);
}

// The void calls simply have to return. The end test answers 1, so a loop that runs until the end
// stops, and the reads deliver 0 bytes and leave the buffer as it was.
TEST(FileStream, NullHandleAnswersTheFailureValue) {
    char byte = 'x';
    KNFileStreamClose(nullptr);
    KNFileStreamRewind(nullptr);
    KNFileStreamLockStartOffset(nullptr);
    KNFileStreamUnlockStartOffset(nullptr);
    EXPECT_EQ(KNFileStreamTell(nullptr), -1);
    EXPECT_EQ(KNFileStreamEOF(nullptr), 1);
    EXPECT_EQ(KNFileStreamSeek(nullptr, 0, 0), -1);
    EXPECT_EQ(KNFileStreamSeek(nullptr, 1, 1), -1);
    EXPECT_EQ(KNFileStreamLockSeek(nullptr, 0, 0), -1);
    EXPECT_EQ(KNFileStreamRead(&byte, 1, 1, nullptr), 0u);
    EXPECT_EQ(KNFileStreamLockRead(&byte, 1, 1, nullptr), 0u);
    EXPECT_EQ(byte, 'x');
}
