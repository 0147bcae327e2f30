/*
 * Checks where KNFileStreamSeek puts a stream of several files, and that a refused move changes
 * nothing. Origin 0 is absolute, 2 is a distance back from the end, and the other values tried
 * move forward from the current place. A position on a boundary has two forms, the end of one
 * segment or the start of the next, and the origin decides which. A table runs on a reopened
 * three-segment stream for each row; the tests after it follow the individual C streams and try
 * layouts with one segment or with empty ones.
 */
#include "stream/segments.h"

#include <gtest/gtest.h>

using kn_test::Segments;
using kn_test::State;
using kn_test::StateOf;
using kn_test::StreamHandle;
using kn_test::StreamOffsets;

using FileStreamSeek = kn_test::ThreeSegmentStream;

namespace {

// Cannot clash with a real starting position, since those are never negative.
constexpr int64_t kFresh = -1;  // start from a freshly opened stream

// One move from a known place. Distances from the end must be 1 to 250: 51 gives position 199, so
// (1, 99), while 0 is refused. Absolute offsets count in full 64 bits, so -(2^32) + 10 is refused
// rather than read as 10; a relative one keeps its low 32 bits, so 2^32 + 5 moves by 5 and -1 runs
// to the end.
struct Case {
    int64_t from;  // absolute position reached first, or kFresh
    int32_t origin;
    int64_t offset;
    int32_t result;
    State after;  // for a failed move: the state it must leave unchanged
};

// Segments of 100, 100 and 50 bytes.
const Case cases[] = {
    // Absolute moves: a boundary lands at the end of the earlier segment.
    {kFresh, 0, 1, 0, {0, 1, 1}},
    {kFresh, 0, 99, 0, {0, 99, 99}},
    {kFresh, 0, 100, 0, {0, 100, 100}},
    {kFresh, 0, 101, 0, {1, 1, 101}},
    {kFresh, 0, 200, 0, {1, 100, 200}},
    {kFresh, 0, 250, 0, {2, 50, 250}},
    {150, 0, 0, 0, {0, 0, 0}},
    {150, 0, 251, -1, {1, 50, 150}},
    {150, 0, 300, -1, {1, 50, 150}},
    {150, 0, -1, -1, {1, 50, 150}},
    {150, 0, INT64_MIN, -1, {1, 50, 150}},
    {150, 0, -(int64_t{1} << 32) + 10, -1, {1, 50, 150}},
    // End-relative moves: a boundary lands at the start of the later segment.
    {kFresh, 2, 10, 0, {2, 40, 240}},
    {kFresh, 2, 50, 0, {2, 0, 200}},
    {kFresh, 2, 51, 0, {1, 99, 199}},
    {kFresh, 2, 150, 0, {1, 0, 100}},
    {kFresh, 2, 250, 0, {0, 0, 0}},
    {150, 2, 0, -1, {1, 50, 150}},
    {150, 2, 251, -1, {1, 50, 150}},
    {150, 2, -5, -1, {1, 50, 150}},
    // Relative moves: forward by the low 32 bits, stopping at the end.
    {kFresh, 1, 10, 0, {0, 10, 10}},
    {kFresh, 1, 100, 0, {0, 100, 100}},
    {kFresh, 1, 101, 0, {1, 1, 101}},
    {kFresh, 1, 250, 0, {2, 50, 250}},
    {kFresh, 1, 251, 0, {2, 50, 250}},
    {kFresh, 1, 300, 0, {2, 50, 250}},
    {kFresh, 1, -1, 0, {2, 50, 250}},
    {kFresh, 1, (int64_t{1} << 32) + 5, 0, {0, 5, 5}},
    {kFresh, 1, int64_t{1} << 32, 0, {0, 0, 0}},
    {150, 1, 10, 0, {1, 60, 160}},
    {150, 1, 50, 0, {1, 100, 200}},
    {150, 1, 60, 0, {2, 10, 210}},
    {150, 1, 0, 0, {1, 50, 150}},
    {200, 1, 1, 0, {2, 1, 201}},
    {250, 1, 5, 0, {2, 50, 250}},
    {kFresh, 7, 5, 0, {0, 5, 5}},
    {kFresh, -3, 5, 0, {0, 5, 5}},
};

}  // namespace

TEST_F(FileStreamSeek, MovesToTheDocumentedFormAndRefusesWithoutChange) {
    for (const Case &c : cases) {
        // Offsets of C streams outlast a move, so a row must not inherit those of the row before.
        ASSERT_NO_FATAL_FAILURE(Reopen());
        if (c.from != kFresh) {
            ASSERT_EQ(KNFileStreamSeek(stream, c.from, 0), 0);
        }
        const std::vector<int64_t> offsetsBefore = StreamOffsets(stream);
        EXPECT_EQ(KNFileStreamSeek(stream, c.offset, c.origin), c.result)
            << "from " << c.from << " origin " << c.origin << " offset " << c.offset;
        EXPECT_EQ(StateOf(stream), c.after)
            << "from " << c.from << " origin " << c.origin << " offset " << c.offset;
        EXPECT_EQ(KNFileStreamTell(stream), c.after.position);
        // Just the current segment's C stream is compared, because the others may stand wherever
        // earlier moves left them.
        EXPECT_EQ(StreamOffsets(stream)[c.after.index], c.after.offset);
        // A refusal must be decided before any C stream is moved.
        if (c.result != 0) {
            EXPECT_EQ(StreamOffsets(stream), offsetsBefore);
        }
    }
}

TEST_F(FileStreamSeek, AbsoluteMoveTouchesOnlyTheTargetSegment) {
    ASSERT_EQ(KNFileStreamSeek(stream, 150, 0), 0);
    EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{0, 50, 0}));
    // Segment 1 keeps its 50 although the stream has left it; a later read that enters it has to
    // rewind it.
    ASSERT_EQ(KNFileStreamSeek(stream, 240, 0), 0);
    EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{0, 50, 40}));
    ASSERT_EQ(KNFileStreamSeek(stream, 0, 0), 0);  // the one move that rewinds everything
    EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{0, 0, 0}));
}

TEST_F(FileStreamSeek, RelativeMovePositionsEverySegmentItPasses) {
    // Unlike an absolute move to 101, which would leave segment 0 at 0, this one takes segment 0
    // to its end.
    ASSERT_EQ(KNFileStreamSeek(stream, 101, 1), 0);
    EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{100, 1, 0}));
    // Just 149 bytes remain, so the move stops at 250 and still succeeds.
    ASSERT_EQ(KNFileStreamSeek(stream, 1000, 1), 0);
    EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{100, 100, 50}));
}

// Layouts other than the common one: a single segment, and empty segments around the data.
TEST(FileStreamSeekLayouts, SingleSegmentEnds) {
    Segments segments({10});
    const StreamHandle handle = segments.Handle();
    FILES *stream = handle.get();
    ASSERT_NE(stream, nullptr);
    // Distance 0 is refused even though the end itself can be reached, as the absolute move to 10
    // shows.
    EXPECT_EQ(KNFileStreamSeek(stream, 0, 2), -1);
    EXPECT_EQ(KNFileStreamSeek(stream, 10, 0), 0);
    EXPECT_EQ(KNFileStreamEOF(stream), 1);
}

TEST(FileStreamSeekLayouts, EmptySegmentsTakeTheirBoundaryForms) {
    Segments segments({0, 10, 0, 0, 5, 0});
    const StreamHandle handle = segments.Handle();
    FILES *stream = handle.get();
    ASSERT_NE(stream, nullptr);
    // Position 10 fits the end of segment 1, either empty segment after it and the start of
    // segment 4. The absolute move takes the earliest, the end-relative one below the latest.
    ASSERT_EQ(KNFileStreamSeek(stream, 10, 0), 0);
    EXPECT_EQ(StateOf(stream), (State{1, 10, 10}));
    ASSERT_EQ(KNFileStreamSeek(stream, 5, 2), 0);
    EXPECT_EQ(StateOf(stream), (State{4, 0, 10}));
    ASSERT_EQ(KNFileStreamSeek(stream, 5, 1), 0);
    EXPECT_EQ(StateOf(stream), (State{4, 5, 15}));
    // All 15 bytes are passed, but the end also requires standing in the last segment, and segment
    // 5 is still ahead.
    EXPECT_EQ(KNFileStreamEOF(stream), 0);
    ASSERT_EQ(KNFileStreamSeek(stream, 1, 1), 0);  // visits the empty last segment
    EXPECT_EQ(StateOf(stream), (State{5, 0, 15}));
    EXPECT_EQ(KNFileStreamEOF(stream), 1);
    // Lands at the start of segment 1, not in the empty segment 0: counting back from the end, 15
    // bytes are already reached there.
    ASSERT_EQ(KNFileStreamSeek(stream, 15, 2), 0);
    EXPECT_EQ(StateOf(stream), (State{1, 0, 0}));
}
