/*
 * Checks what KNFileStreamRead delivers from a stream made of several files, and what it leaves
 * behind: the byte count, the recorded segment, offset and position, and where each segment's C
 * stream stands. The tests open a stream through Segments, usually move it with KNFileStreamSeek,
 * read, and compare with Segments::Bytes, StateOf and StreamOffsets. Tables cover segment
 * boundaries first; later tests sweep request sizes and moves that may fall inside or outside
 * buffered data. Reads and moves leave both a position and buffered bytes behind, so the
 * table-driven tests open a new handle for each case.
 */
#include "stream/segments.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

using kn_test::Segments;
using kn_test::State;
using kn_test::StateOf;
using kn_test::StreamHandle;
using kn_test::StreamOffsets;

using FileStreamRead = kn_test::ThreeSegmentStream;

namespace {

struct Case {
    std::vector<int64_t> sizes;
    State from;    // reached by an absolute move to from.position, or with fromEnd by an
    bool fromEnd;  // end-relative move, for the other form of a boundary
    // The result counts bytes, not items: 10 items of 10 give 100. It is the product modulo 2^32,
    // cut to what is left, so 65536 * 65537 asks for 65536 bytes and gets the 250 there are.
    uint32_t itemSize, itemCount, result;
    // A read that is satisfied exactly at a boundary stays at the end of the earlier segment, as
    // (0, 100) after 100 bytes; one that still wants more walks on, even through empty segments.
    State after;
};

// 2 x 30 from 150 takes the 50 bytes left in segment 1 and 10 of segment 2, ending at (2, 10). In
// {10, 0} from (0, 10) the read delivers nothing but still enters the empty last segment, so the
// index changes while the position stays 10.
const Case cases[] = {
    {{100, 100, 50}, {0, 0, 0}, false, 1, 10, 10, {0, 10, 10}},
    {{100, 100, 50}, {0, 0, 0}, false, 10, 10, 100, {0, 100, 100}},
    {{100, 100, 50}, {0, 0, 0}, false, 1, 101, 101, {1, 1, 101}},
    {{100, 100, 50}, {0, 95, 95}, false, 1, 10, 10, {1, 5, 105}},
    {{100, 100, 50}, {1, 50, 150}, false, 2, 30, 60, {2, 10, 210}},
    {{100, 100, 50}, {1, 100, 200}, false, 1, 10, 10, {2, 10, 210}},
    {{100, 100, 50}, {0, 0, 0}, false, 1, 300, 250, {2, 50, 250}},
    {{100, 100, 50}, {0, 0, 0}, false, 4, 25, 100, {0, 100, 100}},
    {{100, 100, 50}, {1, 50, 150}, false, 1, 0, 0, {1, 50, 150}},
    {{100, 100, 50}, {1, 50, 150}, false, 0, 7, 0, {1, 50, 150}},
    {{100, 100, 50}, {2, 0, 200}, true, 1, 10, 10, {2, 10, 210}},
    {{100, 100, 50}, {2, 50, 250}, false, 1, 10, 0, {2, 50, 250}},
    // The product wraps modulo 2^32: 65536 * 65536 asks for nothing.
    {{100, 100, 50}, {0, 0, 0}, false, 65536, 65536, 0, {0, 0, 0}},
    {{100, 100, 50}, {0, 0, 0}, false, 65536, 65537, 250, {2, 50, 250}},
    {{0, 10, 0}, {0, 0, 0}, false, 1, 20, 10, {2, 0, 10}},
    {{10, 0}, {0, 0, 0}, false, 1, 10, 10, {0, 10, 10}},
    {{10, 0}, {0, 10, 10}, false, 1, 10, 0, {1, 0, 10}},
    {{5, 0, 0, 5}, {0, 5, 5}, false, 1, 1, 1, {3, 1, 6}},
};

}  // namespace

TEST(FileStreamReadLayouts, DeliversTheBytesAndLeavesTheDocumentedForm) {
    for (const Case &c : cases) {
        Segments segments(c.sizes);
        const StreamHandle handle = segments.Handle();
        FILES *stream = handle.get();
        ASSERT_NE(stream, nullptr);
        if (c.fromEnd) {
            // Origin 2 takes the distance back from the end: for position 200 of 250 that is 50,
            // which lands at (2, 0), where an absolute move to 200 gives (1, 100).
            ASSERT_EQ(KNFileStreamSeek(stream, stream->totalSize - c.from.position, 2), 0);
        } else {
            ASSERT_EQ(KNFileStreamSeek(stream, c.from.position, 0), 0);
        }
        // Proves the intended boundary form was reached; the position alone cannot tell the two
        // apart.
        ASSERT_EQ(StateOf(stream), c.from);
        // Larger than the biggest result, 250, so `buffer[got]` below is in range for each row and
        // still holds '#' unless the read wrote too far.
        std::vector<char> buffer(300, '#');
        const uint32_t got = KNFileStreamRead(buffer.data(), c.itemSize, c.itemCount, stream);
        EXPECT_EQ(got, c.result) << "from " << c.from << ", " << c.itemCount << " x " << c.itemSize;
        EXPECT_EQ(std::string(buffer.data(), got), segments.Bytes(c.from.position, got));
        EXPECT_EQ(buffer[got], '#') << "nothing is written past the delivered bytes";
        EXPECT_EQ(StateOf(stream), c.after)
            << "from " << c.from << ", " << c.itemCount << " x " << c.itemSize;
        EXPECT_EQ(StreamOffsets(stream)[c.after.index], c.after.offset);
    }
}

TEST_F(FileStreamRead, RewindsAnEnteredSegmentBeforeReadingIt) {
    ASSERT_EQ(KNFileStreamSeek(stream, 160, 0), 0);  // segment 1's stream now stands at 60
    // Leaves segment 1's C stream at 60, since an absolute move positions just its target segment.
    ASSERT_EQ(KNFileStreamSeek(stream, 95, 0), 0);
    char buffer[10];
    // Takes 5 bytes from segment 0 and 5 from segment 1. Without a rewind on entry, the second
    // half would come from offset 60 of segment 1 instead of its start.
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 10, stream), 10u);
    EXPECT_EQ(std::string(buffer, 10), segments.Bytes(95, 10));
    EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{100, 5, 0}));
}

TEST_F(FileStreamRead, AtTheEndNothingChanges) {
    char buffer[300];
    // Asks for 50 more than there is, so the stream ends at (2, 50), the form that counts as the
    // end.
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 300, stream), 250u);
    EXPECT_EQ(KNFileStreamEOF(stream), 1);
    EXPECT_EQ(KNFileStreamRead(buffer, 1, 300, stream), 0u);
    EXPECT_EQ(StateOf(stream), (State{2, 50, 250}));
}

// A request far beyond what remains costs nothing more than what is left.
TEST_F(FileStreamRead, HugeRequestNearTheEnd) {
    ASSERT_EQ(KNFileStreamSeek(stream, 240, 0), 0);
    char buffer[10];
    // The product is 4294901760, just below 2^32, so it does not wrap. The buffer holds exactly
    // the 10 remaining bytes; anything written for the unserved part would overrun it.
    EXPECT_EQ(KNFileStreamRead(buffer, 0x10000, 0xFFFF, stream), 10u);
    EXPECT_EQ(std::string(buffer, 10), segments.Bytes(240, 10));
}

TEST_F(FileStreamRead, NullBufferDeliversNothing) {
    EXPECT_EQ(KNFileStreamRead(nullptr, 1, 5, stream), 0u);
    EXPECT_EQ(StateOf(stream), (State{0, 0, 0}));
    // The same with the segment's bytes already buffered by a read before it: the next read
    // still finds them where it left them.
    char buffer[10];
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 5, stream), 5u);
    // The stream must stay at 5, or the read of 10 bytes below would skip or repeat some.
    EXPECT_EQ(KNFileStreamRead(nullptr, 1, 5, stream), 0u);
    EXPECT_EQ(StateOf(stream), (State{0, 5, 5}));
    ASSERT_EQ(KNFileStreamRead(buffer, 1, 10, stream), 10u);
    EXPECT_EQ(std::string(buffer, 10), segments.Bytes(5, 10));
}

// Large requests take another path through the kernel; they must deliver the same bytes at any
// alignment of the caller's buffer and leave each C stream where the record says.
TEST(FileStreamReadLayouts, LargeReadsAtEveryAlignment) {
    // From 5, 200000 bytes take 69995 from segment 0, none from the empty one and 130005 from
    // segment 2. That leaves 9996 bytes there, so the read of 20 that follows stays in the same
    // segment.
    Segments segments({70000, 0, 140001, 3});
    for (size_t shift : {0, 1, 16, 63}) {
        const StreamHandle handle = segments.Handle();
        FILES *stream = handle.get();
        ASSERT_NE(stream, nullptr);
        // Room for the largest shift, 63, plus the 200000 bytes read.
        std::vector<char> storage(220000 + 64);
        char *buffer = storage.data() + shift;
        ASSERT_EQ(KNFileStreamSeek(stream, 5, 0), 0);
        ASSERT_EQ(KNFileStreamRead(buffer, 1, 200000, stream), 200000u);
        // Compared inside EXPECT_TRUE so that a failure prints the shift and not two strings of
        // 200000 bytes.
        EXPECT_TRUE(std::string(buffer, 200000) == segments.Bytes(5, 200000)) << shift;
        EXPECT_EQ(StateOf(stream), (State{2, 130005, 200005}));
        EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{70000, 0, 130005, 0}));
        ASSERT_EQ(KNFileStreamRead(buffer, 1, 20, stream), 20u);  // then through the C stream
        EXPECT_EQ(std::string(buffer, 20), segments.Bytes(200005, 20));
    }
}

// The amounts follow the sizes measured at opening; bytes a shrunken file no longer holds
// arrive as zeros.
TEST(FileStreamReadLayouts, ShrunkenSegmentDeliversZeros) {
    // A small and a large request, since the two may be served differently yet must give the same
    // answer. Both end inside segment 0 as measured at opening: 5 + 90000 is below 100000.
    for (uint32_t length : {30u, 90000u}) {
        Segments segments({100000, 50});
        const StreamHandle handle = segments.Handle();
        FILES *stream = handle.get();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(truncate(segments.paths()[0].c_str(), 10), 0);
        std::vector<char> buffer(length, '#');
        ASSERT_EQ(KNFileStreamSeek(stream, 5, 0), 0);
        // The full length is reported although the file now ends at 10. Bytes 5 to 9 are real and
        // the rest are zeros, whereas KNFileStreamReadAt would end its count there.
        ASSERT_EQ(KNFileStreamRead(buffer.data(), 1, length, stream), length);
        EXPECT_EQ(std::string(buffer.data(), 5), segments.Bytes(5, 5));
        EXPECT_TRUE(std::string(buffer.data() + 5, length - 5) == std::string(length - 5, '\0'));
        EXPECT_EQ(StateOf(stream), (State{0, 5 + length, 5 + length}));
    }
}

// Small reads are served from a buffer the stream fills ahead (the first read after a move, and
// larger ones, from the kernel), and a move near the last read may land inside what is buffered. Requests and moves on either
// side of every plausible buffer and threshold size must deliver the same bytes and leave every
// C stream where the record says.
namespace {

// Boundaries at 300000 and 300007 and a total of 500007. The 7-byte middle segment lets one read
// touch all three files.
const std::vector<int64_t> kBufferLayout = {300000, 7, 200000};
const uint32_t kEdges[] = {4096, 8192, 16384, 32768, 65536, 131072, 262144};

// Two consecutive reads: `first` bytes, then `second`, after a move to `from` and a single byte.
struct ReadPair {
    int64_t from;
    uint32_t first, second;
};

// The first three values of `second` make both reads together end one short of an edge, on it and
// one past it; the last two put `second` itself beside the edge. Where `first` exceeds the edge
// the unsigned difference wraps, as 4096 - 65535 gives 4294905857, and the 2^31 test drops it.
// Starting at 299990 makes reads cross the short segment.
std::vector<ReadPair> ReadPairs() {
    std::vector<ReadPair> pairs;
    for (int64_t from : {int64_t{0}, int64_t{3}, int64_t{299990}})
        for (uint32_t first : {1u, 4095u, 4096u, 65535u})
            for (uint32_t edge : kEdges)
                for (uint32_t second :
                     {edge - first - 1, edge - first, edge - first + 1, edge - 1, edge + 1})
                    if (second < (1u << 31))
                        pairs.push_back({from, first, second});
    return pairs;
}

}  // namespace

TEST(FileStreamReadBuffer, ConsecutiveReadsAroundBufferSizes) {
    Segments segments(kBufferLayout);
    std::vector<char> storage(600000);
    for (const ReadPair &pair : ReadPairs()) {
        const StreamHandle handle = segments.Handle();
        FILES *stream = handle.get();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(KNFileStreamSeek(stream, pair.from, 0), 0);
        // Uses up the special first read after a move, so the two reads under test can meet the
        // buffer.
        ASSERT_EQ(KNFileStreamRead(storage.data(), 1, 1, stream), 1u);  // straight after the move
        ASSERT_EQ(KNFileStreamRead(storage.data() + 1, 1, pair.first, stream), pair.first);
        const int64_t middle = pair.from + 1 + pair.first;
        // Near the end less is left than asked: from 299990 with `first` 65535, `middle` is
        // 365526, and a request for 262145 gets 134481.
        const uint32_t expected =
            static_cast<uint32_t>(std::min<int64_t>(pair.second, stream->totalSize - middle));
        char *second = storage.data() + 64 + middle % 64 + 7;  // never cache-line aligned
        ASSERT_EQ(KNFileStreamRead(second, 1, pair.second, stream), expected);
        const std::string where = "from " + std::to_string(pair.from) + ", " +
                                  std::to_string(pair.first) + " then " +
                                  std::to_string(pair.second);
        ASSERT_TRUE(std::string(second, expected) == segments.Bytes(middle, expected)) << where;
        const int64_t end = middle + expected;
        // Where the C streams must stand after reading up to `end`. A boundary belongs to the
        // earlier segment, hence the `<=`: 300000 gives {300000, 0, 0}, 300003 gives {300000, 3,
        // 0} and 300010 gives {300000, 7, 3}.
        const std::vector<int64_t> offsets = end <= 300000 ? std::vector<int64_t>{end, 0, 0}
                                             : end <= 300007
                                                 ? std::vector<int64_t>{300000, end - 300000, 0}
                                                 : std::vector<int64_t>{300000, 7, end - 300007};
        ASSERT_EQ(StreamOffsets(stream), offsets) << where;
    }
}

TEST(FileStreamReadBuffer, MovesAroundWhatTheLastReadBuffered) {
    Segments segments(kBufferLayout);
    constexpr int64_t kBase = 10001;  // where the buffered reads begin
    for (uint32_t first : {1u, 5000u}) {
        // Targets relative to kBase: around the start and end of the last read, then around each
        // edge counted from either point. The farthest is 5000 + 262144 + 1, position 277146, so
        // even the 16 bytes read afterwards stay in segment 0 and the other C streams must remain
        // at 0.
        std::vector<int64_t> targets = {-1, 0, 1, first - 1, first, first + 1};
        for (uint32_t edge : kEdges)
            for (int64_t delta : {-1, 0, 1})
                targets.push_back(edge + delta), targets.push_back(first + edge + delta);
        for (int64_t target : targets) {
            for (int32_t origin : {0, 2, 1}) {
                const int64_t at = kBase + first, to = kBase + target;
                // A backward distance would be negative, and the relative move takes its low 32
                // bits as a long way forward.
                if (origin == 1 && to < at)
                    continue;  // relative moves only go forward
                const StreamHandle handle = segments.Handle();
                FILES *stream = handle.get();
                ASSERT_NE(stream, nullptr);
                char buffer[5000];
                // One byte early, so that after the single-byte read the stream stands exactly at
                // kBase.
                ASSERT_EQ(KNFileStreamSeek(stream, kBase - 1, 0), 0);
                ASSERT_EQ(KNFileStreamRead(buffer, 1, 1, stream), 1u);
                ASSERT_EQ(KNFileStreamRead(buffer, 1, first, stream), first);
                // The same destination expressed for each origin. With `to` at 14097 the absolute
                // offset is 14097 and the distance from the end is 500007 - 14097 = 485910.
                const int64_t offset = origin == 0   ? to
                                       : origin == 2 ? stream->totalSize - to
                                                     : to - at;
                ASSERT_EQ(KNFileStreamSeek(stream, offset, origin), 0);
                ASSERT_EQ(KNFileStreamTell(stream), to);
                const std::string where = "read " + std::to_string(first) + ", move to " +
                                          std::to_string(to) + " origin " + std::to_string(origin);
                // Checked before reading again: a move served from the buffer must still leave the
                // C stream reporting the new place.
                ASSERT_EQ(StreamOffsets(stream), (std::vector<int64_t>{to, 0, 0})) << where;
                ASSERT_EQ(KNFileStreamRead(buffer, 1, 16, stream), 16u);
                EXPECT_EQ(std::string(buffer, 16), segments.Bytes(to, 16)) << where;
                EXPECT_EQ(StreamOffsets(stream), (std::vector<int64_t>{to + 16, 0, 0})) << where;
            }
        }
    }
}

// Every stream has a buffer of its own, even over the same files.
TEST(FileStreamReadBuffer, InterleavedStreamsOverTheSameFiles) {
    Segments segments(kBufferLayout);
    const StreamHandle handleOne = segments.Handle(), handleTwo = segments.Handle();
    FILES *one = handleOne.get(), *two = handleTwo.get();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    // Starts the streams far apart, so bytes served from the other's buffer would not match. The
    // second passes both boundaries on its way to 441000, while the first ends at 291000, so no
    // read is cut short.
    ASSERT_EQ(KNFileStreamSeek(two, 150000, 0), 0);
    char a[300], b[300];
    for (int64_t step = 0; step < 2000; ++step) {
        const auto length = static_cast<uint32_t>(1 + step % 300);
        // Taken before the reads, which move both streams on.
        const int64_t atOne = KNFileStreamTell(one), atTwo = KNFileStreamTell(two);
        ASSERT_EQ(KNFileStreamRead(a, 1, length, one), length);
        ASSERT_EQ(KNFileStreamRead(b, 1, length, two), length);
        ASSERT_EQ(std::string(a, length), segments.Bytes(atOne, length)) << step;
        ASSERT_EQ(std::string(b, length), segments.Bytes(atTwo, length)) << step;
    }
}
