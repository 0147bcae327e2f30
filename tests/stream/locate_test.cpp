// Which segment and offset hold a position: every position of streams with parts of one size
// (answered by division), of mixed sizes and with empty parts (answered by search), against a
// walk over the sizes.
#include "stream/segments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

using kn_test::Segments;
using kn_test::StreamHandle;

struct Place {
    int32_t index;
    int64_t offset;
};

// The segment that holds the byte at position: the first that reaches past it; at the end, the
// last segment at its size.
Place Expected(const std::vector<int64_t> &sizes, int64_t position) {
    int64_t start = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        if (position < start + sizes[k])
            return {static_cast<int32_t>(k), position - start};
        start += sizes[k];
    }
    return {static_cast<int32_t>(sizes.size() - 1), sizes.back()};
}

TEST(FileStreamLocate, EveryPositionLiesWhereTheSizesSay) {
    const std::vector<std::vector<int64_t>> streams = {
        {10, 10, 10}, {10, 10, 5},        {7},          {0}, {0, 0, 0}, {0, 10, 10}, {10, 0, 10},
        {10, 0, 0},   {3, 0, 0, 9, 0, 1}, {1, 1, 1, 1},
    };
    for (const std::vector<int64_t> &sizes : streams) {
        Segments segments(sizes);
        StreamHandle stream = segments.Handle();
        ASSERT_NE(stream, nullptr);
        for (int64_t position = 0; position <= stream->totalSize; ++position) {
            SCOPED_TRACE(::testing::PrintToString(sizes) + " at " + std::to_string(position));
            int32_t index = -1;
            int64_t offset = -1;
            ASSERT_EQ(KNFileStreamLocate(stream.get(), position, &index, &offset), 0);
            const Place expected = Expected(sizes, position);
            EXPECT_EQ(index, expected.index);
            EXPECT_EQ(offset, expected.offset);
        }
        // Nothing moved.
        EXPECT_EQ(KNFileStreamTell(stream.get()), 0);
        EXPECT_EQ(stream->curIndex, 0);
    }
}

TEST(FileStreamLocate, RefusesWhatHoldsNoPlace) {
    Segments segments({10, 5});
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    int32_t index = 77;
    int64_t offset = 88;
    const struct {
        const FILES *stream;
        int64_t position;
        int32_t *index;
        int64_t *offset;
    } cases[] = {
        {nullptr, 0, &index, &offset},
        {stream.get(), 0, nullptr, &offset},
        {stream.get(), 0, &index, nullptr},
        {stream.get(), -1, &index, &offset},
        {stream.get(), 16, &index, &offset},
        {stream.get(), INT64_MIN, &index, &offset},
        {stream.get(), INT64_MAX, &index, &offset},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(KNFileStreamLocate(c.stream, c.position, c.index, c.offset), -1) << c.position;
        EXPECT_EQ(errno, EINVAL) << c.position;
        EXPECT_EQ(index, 77);
        EXPECT_EQ(offset, 88);
    }
}

// Locating reads only what opening fixed: threads may do it while another reads and moves the
// same handle (the thread sanitizer watches this one).
TEST(FileStreamLocate, AnswersBesideReadsOnOtherThreads) {
    const std::vector<int64_t> sizes = {4096, 4096, 100, 4096};
    Segments segments(sizes);
    StreamHandle stream = segments.Handle();
    ASSERT_NE(stream, nullptr);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int64_t position = t; position <= stream->totalSize; position += 7) {
                int32_t index;
                int64_t offset;
                const Place expected = Expected(sizes, position);
                if (KNFileStreamLocate(stream.get(), position, &index, &offset) != 0 ||
                    index != expected.index || offset != expected.offset)
                    wrong = true;
            }
        });
    char buffer[333];
    while (KNFileStreamRead(buffer, 1, sizeof buffer, stream.get()) > 0) {
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_FALSE(wrong);
}

}  // namespace
