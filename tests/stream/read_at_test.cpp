// Positional reads: the bytes of any range, with nothing of the stream moved, from many threads.
#include "stream/segments.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using kn_test::Segments;
using kn_test::State;
using kn_test::StateOf;
using kn_test::StreamHandle;
using kn_test::StreamOffsets;

// One positional read over a stream with these segment sizes. `position` counts from the start of
// the whole stream, and `result` is the byte count that must come back: less than `length` where
// the stream ends first, and 0 rather than -1 where nothing lies at the position.
struct Case {
    const char *name;
    std::vector<int64_t> sizes;
    int64_t position;
    uint32_t length;
    int64_t result;
};

// The layouts vary how the first size relates to the rest, which catches a lookup that merely
// divides by it: 145 / 100 gives segment 1, yet in {100, 30, 30, 30} position 145 lies 15 bytes
// into segment 2, so 15 bytes come from there and 15 from segment 3.
const Case cases[] = {
    {"inside a segment", {100, 100, 50}, 10, 20, 20},
    {"across one boundary", {100, 100, 50}, 95, 10, 10},
    {"across several", {100, 100, 50}, 50, 180, 180},
    {"from the start of a later part of equal ones", {100, 100, 100, 50}, 200, 120, 120},
    {"after a first part larger than the rest", {100, 30, 30, 30}, 145, 30, 30},
    {"after a first part smaller than the rest", {10, 100, 100}, 150, 20, 20},
    {"across empty segments", {10, 0, 0, 10, 0}, 5, 10, 10},
    {"from an empty segment's position", {10, 0, 10}, 10, 5, 5},
    {"ending exactly at the end", {100, 100, 50}, 200, 50, 50},
    {"running past the end", {100, 100, 50}, 240, 100, 10},
    {"starting at the end", {100, 100, 50}, 250, 10, 0},
    {"starting past it", {100, 100, 50}, 1000, 10, 0},
    {"a length of 0", {100, 100, 50}, 20, 0, 0},
    {"an empty stream", {0}, 0, 10, 0},
};

TEST(FileStreamReadAt, DeliversTheRangeAndMovesNothing) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Segments segments(c.sizes);
        StreamHandle stream = segments.Handle();
        ASSERT_NE(stream, nullptr);
        // A stream standing somewhere with a start offset and a warm buffer.
        char warm[3];
        // Leaves the stream at 3, so a positional read that reset or advanced it would show. The
        // count is not asserted because the empty stream of the last row has nothing to give.
        KNFileStreamRead(warm, 1, 3, stream.get());
        KNFileStreamLockStartOffset(stream.get());
        const State state = StateOf(stream.get());
        const std::vector<int64_t> offsets = StreamOffsets(stream.get());

        // The extra '#' gives `&got[0]` a byte to point at even for length 0, and guards the byte
        // after the request. At position 240 with length 100, 10 bytes arrive and the other 91
        // must still be '#'.
        std::string got(c.length + 1, '#');
        EXPECT_EQ(KNFileStreamReadAt(stream.get(), c.position, &got[0], c.length), c.result);
        const auto delivered = static_cast<size_t>(c.result);
        EXPECT_EQ(got.substr(0, delivered), segments.Bytes(c.position, c.result));
        EXPECT_EQ(got.substr(delivered), std::string(got.size() - delivered, '#'));

        EXPECT_EQ(StateOf(stream.get()), state);
        EXPECT_EQ(StreamOffsets(stream.get()), offsets);
        EXPECT_EQ(stream->lockPosition, state.position);
        // The stream reads on where it stood, from its buffer.
        char next[3];
        const uint32_t more = KNFileStreamRead(next, 1, 3, stream.get());
        EXPECT_EQ(std::string(next, more), segments.Bytes(state.position, more));
    }
}

TEST(FileStreamReadAt, RefusesWhatItCannotServe) {
    Segments segments({10});
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    char buffer[4];
    struct Bad {
        const FILES *stream;
        int64_t position;
        void *buffer;
        uint32_t length;
    };
    // Each row spoils a single argument and keeps the others valid, so a refusal can be pinned on
    // that argument.
    const Bad bad[] = {
        {nullptr, 0, buffer, 4}, {stream.get(), -1, buffer, 4}, {stream.get(), 0, nullptr, 4}};
    for (const Bad &b : bad) {
        // Cleared per row, or the EINVAL of the row before would satisfy the check.
        errno = 0;
        EXPECT_EQ(KNFileStreamReadAt(b.stream, b.position, b.buffer, b.length), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // A null buffer is refused only when bytes are wanted; with length 0 it answers 0.
    EXPECT_EQ(KNFileStreamReadAt(stream.get(), 0, nullptr, 0), 0);
}

// Never zero-filled: a shrunk segment ends the count, or answers ENODATA when nothing came.
TEST(FileStreamReadAt, AShrunkSegmentEndsTheCount) {
    Segments segments({100, 100});
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    // The cut comes after opening, so the stream still counts 100 bytes for this segment while the
    // file holds 60.
    ASSERT_EQ(truncate(segments.paths()[0].c_str(), 60), 0);
    std::string got(50, '#');
    // Bytes 40 to 59 exist, hence 20. The read must not go on into segment 1, whose bytes would
    // then follow a gap.
    EXPECT_EQ(KNFileStreamReadAt(stream.get(), 40, &got[0], 50), 20);
    EXPECT_EQ(got.substr(0, 20), segments.Bytes(40, 20));
    errno = 0;
    EXPECT_EQ(KNFileStreamReadAt(stream.get(), 70, &got[0], 50), -1);
    EXPECT_EQ(errno, ENODATA);
    // Segment 1 still begins at 100, the size measured at opening, not at 60.
    EXPECT_EQ(KNFileStreamReadAt(stream.get(), 100, &got[0], 50), 50);
    EXPECT_EQ(got, segments.Bytes(100, 50));
    EXPECT_EQ(KNFileStreamError(stream.get()), 0);
}

// 16 threads read random ranges while another moves and reads the same handle; every byte is
// checked. Run under ThreadSanitizer too.
TEST(FileStreamReadAt, ManyThreadsBesideOneThatMovesTheStream) {
    std::vector<int64_t> sizes;
    for (int i = 0; i < 40; ++i)
        sizes.push_back(i % 7 == 3 ? 0 : 3000 + 97 * i);
    Segments segments(sizes);
    const std::string all = segments.Bytes(0, INT64_MAX);
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    const auto total = static_cast<int64_t>(all.size());
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};

    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 16; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(t);
            std::string got(20000, '\0');
            for (int i = 0; i < 300; ++i) {
                // Up to 99 bytes past the end, so reads that must answer 0 occur too.
                const int64_t position = random() % (total + 100);
                const auto length = static_cast<uint32_t>(random() % 20000);
                const int64_t n = KNFileStreamReadAt(stream.get(), position, &got[0], length);
                const int64_t expected =
                    position >= total ? 0 : std::min<int64_t>(length, total - position);
                // The count is tested first: a -1 must not reach the cast to size_t. The start is
                // capped at `total` because std::string::compare throws for a start beyond the
                // string's size.
                if (n != expected || got.compare(0, static_cast<size_t>(n), all,
                                                 static_cast<size_t>(std::min(position, total)),
                                                 static_cast<size_t>(n)) != 0)
                    ++wrong;
            }
        });
    }
    std::thread mover([&] {
        std::mt19937 random(99);
        std::string got(5000, '\0');
        while (!done) {
            const int64_t position = random() % total;
            const auto length = static_cast<uint32_t>(random() % 5000);
            if (KNFileStreamSeek(stream.get(), position, 0) != 0)
                ++wrong;
            const uint32_t n = KNFileStreamRead(&got[0], 1, length, stream.get());
            if (all.compare(static_cast<size_t>(position), n, got, 0, n) != 0 ||
                n != std::min<int64_t>(length, total - position))
                ++wrong;
        }
    });
    for (std::thread &reader : readers)
        reader.join();
    // Set after the readers have been joined, so the stream keeps moving for as long as they read.
    done = true;
    mover.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(KNFileStreamError(stream.get()), 0);
}

}  // namespace
