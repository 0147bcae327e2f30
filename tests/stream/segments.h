// Segment files for the stream tests: each byte tells its segment and offset apart.
#pragma once

#include "KN_Tool.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kn_test {

inline unsigned char SegmentByte(size_t segment, int64_t offset) {
    return static_cast<unsigned char>(segment * 41 + static_cast<uint64_t>(offset) * 7 + 1);
}

// A stream handle that closes itself, so that a failed assertion leaks nothing.
struct CloseStream {
    void operator()(FILES *stream) const noexcept { KNFileStreamClose(stream); }
};
using StreamHandle = std::unique_ptr<FILES, CloseStream>;

// Writes one file per size into a scratch directory and opens them as a stream.
class Segments {
public:
    explicit Segments(std::vector<int64_t> sizes) : sizes_(std::move(sizes)) {
        for (size_t i = 0; i < sizes_.size(); ++i) {
            std::string bytes;
            for (int64_t o = 0; o < sizes_[i]; ++o)
                bytes.push_back(static_cast<char>(SegmentByte(i, o)));
            paths_.push_back(dir_ / ("segment" + std::to_string(i)));
            WriteFile(paths_.back(), bytes);
        }
        for (const std::string &path : paths_)
            pointers_.push_back(path.c_str());
    }

    FILES *Open(const char *mode = "rb") const {
        return KNFileStreamOpen(pointers_.data(), static_cast<int32_t>(pointers_.size()), mode);
    }

    StreamHandle Handle(const char *mode = "rb") const { return StreamHandle(Open(mode)); }

    // The bytes of the whole stream from `position` on, `length` of them (or as many as there are).
    std::string Bytes(int64_t position, int64_t length) const {
        const int64_t end = length > INT64_MAX - position ? INT64_MAX : position + length;
        std::string out;
        int64_t start = 0;
        for (size_t i = 0; i < sizes_.size(); ++i) {
            for (int64_t o = std::max<int64_t>(position - start, 0);
                 o < sizes_[i] && start + o < end; ++o)
                out.push_back(static_cast<char>(SegmentByte(i, o)));
            start += sizes_[i];
        }
        return out;
    }

    const std::vector<std::string> &paths() const { return paths_; }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    std::vector<int64_t> sizes_;
    std::vector<std::string> paths_;
    std::vector<const char *> pointers_;
};

// The common stream of the tests: three segments of 100, 100 and 50 bytes, opened afresh for each
// test (and for each case of a table, through Reopen). A test names its suite by aliasing it:
//     using FileStreamSeek = kn_test::ThreeSegmentStream;
//     TEST_F(FileStreamSeek, ...) { ASSERT_EQ(KNFileStreamSeek(stream, 150, 0), 0); ... }
class ThreeSegmentStream : public testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Reopen()); }

    // Closes the stream and opens the segments again; a table calls it under
    // ASSERT_NO_FATAL_FAILURE before each case.
    void Reopen() {
        handle_.reset();
        handle_ = segments.Handle();
        stream = handle_.get();
        ASSERT_NE(stream, nullptr);
    }

    const Segments segments{{100, 100, 50}};
    FILES *stream = nullptr;

private:
    StreamHandle handle_;
};

// Where each segment's C stream stands.
inline std::vector<int64_t> StreamOffsets(const FILES *stream) {
    std::vector<int64_t> offsets;
    for (int32_t i = 0; i < stream->fileCount; ++i)
        offsets.push_back(ftello(stream->files[i]));
    return offsets;
}

struct State {
    int32_t index;
    int64_t offset;
    int64_t position;
    bool operator==(const State &other) const {
        return index == other.index && offset == other.offset && position == other.position;
    }
};

inline State StateOf(const FILES *stream) {
    return {stream->curIndex, stream->curOffset, stream->position};
}

inline std::ostream &operator<<(std::ostream &out, const State &state) {
    return out << "(" << state.index << ", " << state.offset << ") at " << state.position;
}

}  // namespace kn_test
