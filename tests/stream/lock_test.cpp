/*
 * Checks the start offset that a stream can save, on a fixture of three segments with 250 bytes in
 * total. Saving copies the current place into lockPosition, lockIndex and lockOffset. A lock seek
 * with origin 0 then counts from that place, while the other origins and the lock read work from
 * the end or from the current position. Rewinding keeps the saved place; unlocking sets it back to
 * zero.
 */
#include "stream/segments.h"

#include <gtest/gtest.h>

using kn_test::State;
using kn_test::StateOf;

using FileStreamLock = kn_test::ThreeSegmentStream;
using FileStreamLockSeek = kn_test::ThreeSegmentStream;
using FileStreamLockRead = kn_test::ThreeSegmentStream;

namespace {

// One lock seek and the state expected after it. A refused row expects the state from before the
// call, (1, 60, 160).
struct Case {
    int32_t origin;
    int64_t offset;
    int32_t result;
    State after;
};

// With the start offset saved at (1, 50), position 150, and the stream moved on to (1, 60).
const Case cases[] = {
    {0, 0, 0, {1, 50, 150}},    {0, 60, 0, {2, 10, 210}}, {0, 50, 0, {1, 100, 200}},
    {0, -150, 0, {0, 0, 0}},    {0, -149, 0, {0, 1, 1}},  {0, -151, -1, {1, 60, 160}},
    {0, 101, -1, {1, 60, 160}}, {2, 10, 0, {2, 40, 240}}, {2, 0, -1, {1, 60, 160}},
    {1, 5, 0, {1, 65, 165}},    {7, 5, 0, {1, 65, 165}},
};

}  // namespace

TEST_F(FileStreamLock, SavesTheCurrentPlace) {
    ASSERT_EQ(KNFileStreamSeek(stream, 150, 0), 0);
    KNFileStreamLockStartOffset(stream);
    EXPECT_EQ(stream->lockPosition, 150);
    EXPECT_EQ(stream->lockIndex, 1);
    EXPECT_EQ(stream->lockOffset, 50);
    EXPECT_EQ(StateOf(stream), (State{1, 50, 150}));
    // Position 200 is the end of the second segment as well as the start of the third; a seek
    // stands at (1, 100), and that form is what gets saved.
    ASSERT_EQ(KNFileStreamSeek(stream, 200, 0), 0);
    KNFileStreamLockStartOffset(stream);  // replaces the earlier one, boundary form included
    EXPECT_EQ(stream->lockPosition, 200);
    EXPECT_EQ(stream->lockIndex, 1);
    EXPECT_EQ(stream->lockOffset, 100);
}

TEST_F(FileStreamLockSeek, AbsoluteMovesCountFromTheStartOffset) {
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(Reopen());
        ASSERT_EQ(KNFileStreamSeek(stream, 150, 0), 0);
        KNFileStreamLockStartOffset(stream);
        // Moves away from the saved place so that the origins give different answers: offset 5
        // leads to 155 from the start offset but to 165 from the current position.
        ASSERT_EQ(KNFileStreamSeek(stream, 10, 1), 0);
        EXPECT_EQ(KNFileStreamLockSeek(stream, c.offset, c.origin), c.result)
            << "origin " << c.origin << " offset " << c.offset;
        EXPECT_EQ(StateOf(stream), c.after) << "origin " << c.origin << " offset " << c.offset;
        EXPECT_EQ(KNFileStreamTell(stream), c.after.position);
    }
}

TEST_F(FileStreamLockSeek, StartOffsetSurvivesRewindAndUnlockClearsIt) {
    ASSERT_EQ(KNFileStreamSeek(stream, 150, 0), 0);
    KNFileStreamLockStartOffset(stream);
    KNFileStreamRewind(stream);
    // Offset 0 leads back to 150, although the rewind has put the stream at 0.
    ASSERT_EQ(KNFileStreamLockSeek(stream, 0, 0), 0);
    EXPECT_EQ(StateOf(stream), (State{1, 50, 150}));

    KNFileStreamUnlockStartOffset(stream);
    EXPECT_EQ(stream->lockPosition, 0);
    EXPECT_EQ(stream->lockIndex, 0);
    EXPECT_EQ(stream->lockOffset, 0);
    EXPECT_EQ(StateOf(stream), (State{1, 50, 150}));
    // With the start offset cleared, 30 counts from the start of the stream and no longer means
    // 180.
    ASSERT_EQ(KNFileStreamLockSeek(stream, 30, 0), 0);
    EXPECT_EQ(StateOf(stream), (State{0, 30, 30}));
}

TEST_F(FileStreamLockRead, ReadsAsThePlainRead) {
    ASSERT_EQ(KNFileStreamSeek(stream, 150, 0), 0);
    KNFileStreamLockStartOffset(stream);
    KNFileStreamRewind(stream);
    char buffer[7];
    // The read starts at the current position, 0, and not at the saved 150.
    EXPECT_EQ(KNFileStreamLockRead(buffer, 1, 7, stream), 7u);
    EXPECT_EQ(std::string(buffer, 7), segments.Bytes(0, 7));
    EXPECT_EQ(StateOf(stream), (State{0, 7, 7}));
}

// The sum of a huge offset and the start offset wraps instead of overflowing, and is refused.
TEST_F(FileStreamLockSeek, HugeOffsetIsRefused) {
    ASSERT_EQ(KNFileStreamSeek(stream, 150, 0), 0);
    KNFileStreamLockStartOffset(stream);
    // INT64_MAX + 150 wraps to INT64_MIN + 149, a negative target.
    EXPECT_EQ(KNFileStreamLockSeek(stream, INT64_MAX, 0), -1);
    EXPECT_EQ(StateOf(stream), (State{1, 50, 150}));
}
