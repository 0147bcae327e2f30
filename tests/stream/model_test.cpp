// Drives streams over random segment layouts with random operations and compares every result,
// field, delivered byte and every segment's C stream position with the plain model of
// stream_model.h. Runs of small reads and moves near the current position drive the stream
// through its buffer.
#include "stream/segments.h"
#include "stream/stream_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using kn_test::Model;
using kn_test::Segments;

namespace {

// Gives one to seven segments. A third of the draws are empty, so runs of empty segments and
// wholly empty streams occur. Sizes of 70000 to 199999 bytes exceed the 64 KiB buffer, so reading
// such a segment through takes more than one fill.
std::vector<int64_t> RandomLayout(std::mt19937_64 &rng) {
    std::vector<int64_t> sizes(1 + rng() % 7);
    for (int64_t &size : sizes) {
        switch (rng() % 6) {
        case 0:
        case 1:
            size = 0;
            break;
        case 2:
            size = 1 + rng() % 3;
            break;
        case 5:
            size = (rng() % 4 == 0) ? 70000 + rng() % 130000 : 1 + rng() % 300;
            break;
        default:
            size = 1 + rng() % 300;
            break;
        }
    }
    return sizes;
}

// Mixes valid positions with both edges, places just outside them and arbitrary 64-bit values. In
// case 4 the low 32 bits alone form a valid position, so a seek that wrongly drops the high bits
// shows up as a mismatch. The remainder is taken by total + 1, which makes the end itself a
// possible result and avoids dividing by zero when the stream is empty.
int64_t RandomOffset(std::mt19937_64 &rng, int64_t total) {
    switch (rng() % 8) {
    case 0:
        return 0;
    case 1:
        return total;
    case 2:
        return -static_cast<int64_t>(rng() % 5);
    case 3:
        return total + 1 + static_cast<int64_t>(rng() % 3);
    case 4:
        return static_cast<int64_t>((uint64_t{1} << 32) + rng() % (total + 1));
    case 5:
        return static_cast<int64_t>(rng());
    default:
        return static_cast<int64_t>(rng() % (total + 1));
    }
}

// The model gets the product of size and count, so the expected result is a number of bytes, not
// of items. The 64 spare bytes leave room for `shift`, at most 63, which varies the alignment of
// the destination.
void ReadAndCompare(Model &model, FILES *stream, std::vector<char> &buffer, uint32_t itemSize,
                    uint32_t itemCount, size_t shift) {
    if (buffer.size() < size_t{itemSize} * itemCount + 64)
        buffer.resize(size_t{itemSize} * itemCount + 64);
    std::string expected;
    const uint32_t expectedCount = model.Read(itemSize * itemCount, &expected);
    ASSERT_EQ(KNFileStreamRead(buffer.data() + shift, itemSize, itemCount, stream), expectedCount);
    ASSERT_TRUE(std::string(buffer.data() + shift, expectedCount) == expected) << "read bytes";
}

// Applies one random operation to the model and to the stream with equivalent arguments. A failed
// ASSERT leaves just this function, so the caller has to look for a fatal failure itself.
void RunOperation(std::mt19937_64 &rng, Model &model, FILES *stream, std::vector<char> &buffer) {
    const int64_t offset = RandomOffset(rng, model.total());
    const auto origin = static_cast<int32_t>(rng() % 4);  // 3: some other origin
    switch (rng() % 10) {
    case 0:
    case 1:
    case 2: {
        const int32_t expected = model.Seek(offset, origin);
        // The stream gets 9 where the model gets 3: two different unlisted origins must lead to
        // the same move.
        ASSERT_EQ(KNFileStreamSeek(stream, offset, origin == 3 ? 9 : origin), expected)
            << "seek " << offset << " origin " << origin;
        break;
    }
    case 3:
    case 4:
    case 5: {
        const uint32_t itemSize = 1 + rng() % 4;
        uint32_t itemCount = static_cast<uint32_t>(rng() % 400);
        // Otherwise a read asks for 0 to 1596 bytes. These ask for 20000 to 239996, enough to
        // cross several segments and to outgrow the buffer.
        if (rng() % 10 == 0)
            itemCount = 20000 + rng() % 40000;
        ReadAndCompare(model, stream, buffer, itemSize, itemCount, rng() % 64);
        break;
    }
    case 6: {
        // Origin 0 adds the start offset, so half of it is taken off to reach places before it
        // too: with 100 saved, an offset of 30 becomes -20 and leads to 80.
        const int64_t shifted = offset - model.lockPosition / 2;
        const int32_t expected = model.LockSeek(shifted, origin);
        ASSERT_EQ(KNFileStreamLockSeek(stream, shifted, origin), expected) << "lock seek";
        break;
    }
    case 7:
        KNFileStreamLockStartOffset(stream);
        model.LockStartOffset();
        break;
    case 8:
        if (rng() % 3 == 0) {  // a run of small reads, as a parser would make
            for (int n = 1 + static_cast<int>(rng() % 40);
                 n > 0 && !testing::Test::HasFatalFailure(); --n)
                ReadAndCompare(model, stream, buffer, 1, static_cast<uint32_t>(1 + rng() % 700), 0);
        } else if (rng() % 2) {  // a move near where the stream stands, often within the buffer
            // From 1000 bytes back to 1000 ahead. Near an edge the target can lie outside the
            // stream, and then the model decides what the call must answer.
            const int64_t target = model.position + static_cast<int64_t>(rng() % 2001) - 1000;
            if (rng() % 2) {
                const int32_t expected = model.SeekSet(target);
                ASSERT_EQ(KNFileStreamSeek(stream, target, 0), expected) << "near seek " << target;
            } else {
                // The same target expressed as a distance from the end: with 250 bytes in total,
                // target 240 becomes 10.
                const int64_t distance = model.total() - target;
                const int32_t expected = model.SeekEnd(distance);
                ASSERT_EQ(KNFileStreamSeek(stream, distance, 2), expected)
                    << "near seek back " << distance;
            }
        } else if (rng() % 2) {
            KNFileStreamUnlockStartOffset(stream);
            model.UnlockStartOffset();
        } else {
            KNFileStreamRewind(stream);
            model.Rewind();
        }
        break;
    default: {
        std::string expected;
        // The lock read is held to the model's plain read, since the start offset has no part in
        // it.
        const uint32_t expectedCount = model.Read(1, &expected);
        char byte = 0;
        ASSERT_EQ(KNFileStreamLockRead(&byte, 1, 1, stream), expectedCount);
        if (expectedCount) {
            ASSERT_EQ(byte, expected[0]);
        }
        break;
    }
    }
}

}  // namespace

// Each seed fixes its layout and its operations, so the seed in the trace is enough to repeat a
// failure. The standard defines the generator's sequence, and the draws use plain remainders
// instead of library distributions, whose results may differ between implementations.
TEST(FileStreamModel, RandomOperationsMatchTheModel) {
    constexpr int kLayouts = 60, kOperations = 400;
    std::vector<char> buffer;
    for (uint64_t seed = 1; seed <= kLayouts; ++seed) {
        std::mt19937_64 rng(seed);
        Model model;
        model.sizes = RandomLayout(rng);
        Segments segments(model.sizes);
        model.bytes = segments.Bytes(0, INT64_MAX);
        const kn_test::StreamHandle handle = segments.Handle();
        FILES *stream = handle.get();
        ASSERT_NE(stream, nullptr);
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (int i = 0; i < kOperations && !testing::Test::HasFatalFailure(); ++i) {
            RunOperation(rng, model, stream, buffer);
            if (!testing::Test::HasFatalFailure()) {
                // Comparing after each operation ties a wrong field to the call that caused it,
                // even when that call returned the right value.
                ASSERT_EQ(kn_test::Mismatch(model, stream), "") << "after operation " << i;
            }
        }
        // A fatal failure inside RunOperation does not end this test; without the return the next
        // seed would start.
        if (testing::Test::HasFatalFailure())
            return;
    }
}
