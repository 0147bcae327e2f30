// What the stream's source files share. Never installed.
#pragma once

#include "KN_Tool.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

// The fast path reads the GNU C library's FILE read window directly; without it every buffered
// read goes through stdio's calls. CMake sets KN_GLIBC_FAST_PATH (the KN_GLIBC_FAST_PATH option).
#if KN_GLIBC_FAST_PATH && !defined(__GLIBC__)
#error "KN_GLIBC_FAST_PATH needs the GNU C library: configure with -DKN_GLIBC_FAST_PATH=OFF"
#endif

// The record behind a FILES handle: the public fields first, then what the library keeps for
// itself.
//
// segmentStarts[k] is the logical position at which segment k begins; the extra entry
// segmentStarts[fileCount] is the total, so the segment holding a position is found by binary
// search instead of a walk over every size.
//
// All segments' C streams share one buffer (given to each with setvbuf at opening), and at most
// one of them, the owner, holds unread bytes in it: the owner is the current segment or none.
// Every other C stream is settled: it holds nothing and does not cache its file offset, so its
// position is its descriptor's and the stream moves it and reads through it with plain
// descriptor calls, leaving ftello and later stdio calls on it exact.
struct StreamRecord {
    FILES files;
    int64_t *segmentStarts;
    int *descriptors;       // fileno of each segment's C stream
    unsigned char *buffer;  // kStreamBufferSize bytes, shared by every segment's C stream
    int32_t owner;          // the segment whose C stream may hold unread bytes, or -1
    int32_t stray;          // a segment whose last placement failed, or -1: placed again first
    bool moved;             // a move came last: a small read then goes straight to the kernel
    int error;              // errno of the first shortfall since opening or rewinding, or 0
};

// A FILES pointer handed out is the address of the record's first member.
static_assert(std::is_standard_layout<StreamRecord>::value, "the record is cast from FILES");
static_assert(offsetof(StreamRecord, files) == 0, "FILES is the record's first member");

// The shared buffer: small sequential reads cost one system call per this many bytes.
constexpr size_t kStreamBufferSize = 64 * 1024;

inline StreamRecord &RecordOf(FILES *stream) {
    return *reinterpret_cast<StreamRecord *>(stream);
}
inline const StreamRecord &RecordOf(const FILES *stream) {
    return *reinterpret_cast<const StreamRecord *>(stream);
}

// Hands the shared buffer back: the owner's C stream drops what it holds unread (its
// descriptor goes back to the stream's position) and forgets its cached offset.
void SettleOwner(StreamRecord &record);

// Puts segment k's C stream at `to`. `at` is where it stands now, used when k owns the buffer:
// a target within the buffered bytes costs no call. false when the C library refuses, which
// marks k as stray until a placement succeeds.
bool PlaceSegment(StreamRecord &record, int32_t k, int64_t at, int64_t to);

// The first of `count` (at least 1) ascending values for which `before` is false, or the end:
// a binary search that halves the range on every step whatever the comparison answers.
template <typename Before>
inline const int64_t *FirstNotBefore(const int64_t *first, size_t count, Before before) {
    while (count > 1) {
        const size_t half = count / 2;
        first = before(first[half]) ? first + half : first;
        count -= half;
    }
    return first + (before(*first) ? 1 : 0);
}

// The segment that holds `position`: the last one that begins at or before it. For a position
// inside the stream that segment is not empty.
inline int32_t SegmentHolding(const StreamRecord &record, int64_t position) {
    const int64_t *starts = record.segmentStarts;
    const int32_t count = record.files.fileCount;
    // Parts of one size, as split and the imagers cut them, hold a position at position / size:
    // a division and two loads instead of a search through the starts, which a random read
    // would find cold. A guess that misses (parts of other sizes, the very end) is searched.
    const int64_t first = starts[1];
    if (first > 0 && position >= 0) {
        const int64_t guess = std::min<int64_t>(position / first, count - 1);
        if (starts[guess] <= position && position < starts[guess + 1])
            return static_cast<int32_t>(guess);
    }
    const int64_t *after = FirstNotBefore(starts, static_cast<size_t>(count),
                                          [position](int64_t start) { return start <= position; });
    return static_cast<int32_t>(after - starts - 1);
}

// Walks forward from the current position over up to `wanted` bytes, as reads and relative
// moves do: visit(k, offset, step, entered) handles step bytes of segment k from `offset` on,
// where `entered` says the walk came into k at its start (k's C stream may stand anywhere then).
// Only the segment the walk ends in may keep the buffer. The walk stops at the end of the last
// segment, ends in the last segment it visits (an empty one counts) and leaves a boundary as the
// end of the earlier segment. Returns the bytes walked; the record's position follows.
template <typename Visit>
uint32_t WalkForward(StreamRecord &record, uint32_t wanted, Visit visit) {
    FILES &stream = record.files;
    int32_t index = stream.curIndex;
    int64_t offset = stream.curOffset;
    uint32_t walked = 0;
    for (bool entered = false;; entered = true) {
        const int64_t room = stream.fileSizes[index] - offset;
        const auto step = static_cast<uint32_t>(std::min<int64_t>(wanted - walked, room));
        visit(index, offset, step, entered);
        offset += step;
        walked += step;
        if (index + 1 == stream.fileCount || walked == wanted)
            break;
        SettleOwner(record);
        ++index;
        offset = 0;
    }
    stream.curIndex = index;
    stream.curOffset = offset;
    stream.position += walked;
    return walked;
}

// The bytes a C stream holds unread, and moving through them without a call, on the fast path:
// the GNU C library's FILE exposes its read window (its getc_unlocked works on these same
// pointers). Elsewhere nothing counts as buffered, and stdio's own calls do the work.
#if KN_GLIBC_FAST_PATH
inline size_t BufferedAhead(const FILE *file) {
    return static_cast<size_t>(file->_IO_read_end - file->_IO_read_ptr);
}
inline size_t BufferedBehind(const FILE *file) {
    return static_cast<size_t>(file->_IO_read_ptr - file->_IO_read_base);
}
inline void TakeBuffered(FILE *file, unsigned char *dest, size_t length) {
    std::memcpy(dest, file->_IO_read_ptr, length);
    file->_IO_read_ptr += length;
}
inline void SkipBuffered(FILE *file, int64_t distance) {
    file->_IO_read_ptr += distance;
}
// Handles are used by one thread at a time, so the C streams are read without their locks.
inline size_t StreamRead(unsigned char *dest, size_t length, FILE *file) {
    return fread_unlocked(dest, 1, length, file);
}
inline bool StreamFailed(FILE *file) {
    return ferror_unlocked(file) != 0;
}
inline void StreamClearError(FILE *file) {
    clearerr_unlocked(file);
}
#else
inline size_t BufferedAhead(const FILE *) {
    return 0;
}
inline size_t BufferedBehind(const FILE *) {
    return 0;
}
inline void TakeBuffered(FILE *, unsigned char *, size_t) {}
inline void SkipBuffered(FILE *, int64_t) {}
inline size_t StreamRead(unsigned char *dest, size_t length, FILE *file) {
    return std::fread(dest, 1, length, file);
}
inline bool StreamFailed(FILE *file) {
    return std::ferror(file) != 0;
}
inline void StreamClearError(FILE *file) {
    std::clearerr(file);
}
#endif
