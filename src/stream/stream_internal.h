// What the stream's source files share. Never installed.
#pragma once

#include "KN_Tool.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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
    bool moved;             // a move came last: a small read then goes straight to the kernel
};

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
// a target within the buffered bytes costs no call. false when the C library refuses.
bool PlaceSegment(StreamRecord &record, int32_t k, int64_t at, int64_t to);

// The three moves behind KNFileStreamSeek and KNFileStreamLockSeek.
int64_t FileStreamSeekSet(FILES *stream, long long target);
int64_t FileStreamSeekEnd(FILES *stream, long long distance);
int32_t FileStreamSeekCur(FILES *stream, long long distance);

// The bytes a C stream holds unread, and moving through them without a call. The GNU C
// library's FILE exposes its read window (its getc_unlocked works on these same pointers);
// elsewhere nothing is known to be buffered and every read goes through the C library's calls.
#if defined(__GLIBC__)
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
#else
inline size_t BufferedAhead(const FILE *) {
    return 0;
}
inline size_t BufferedBehind(const FILE *) {
    return 0;
}
inline void TakeBuffered(FILE *, unsigned char *, size_t) {}
inline void SkipBuffered(FILE *, int64_t) {}
#endif
