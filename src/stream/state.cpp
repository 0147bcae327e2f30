#include "stream_internal.h"

#include "common/syscall.h"

#include <unistd.h>

#include <cerrno>

void SettleOwner(StreamRecord &record) {
    if (record.owner < 0)
        return;
    // An input stream's fflush puts its descriptor back at the stream's position and drops the
    // unread bytes (POSIX.1-2008; no call at all when nothing is left unread).
    std::fflush(record.files.files[record.owner]);
    record.owner = -1;
}

bool PlaceSegment(StreamRecord &record, int32_t k, int64_t at, int64_t to) {
    if (record.owner == k) {
        FILE *segment = record.files.files[k];
        const int64_t distance = to - at;
        if (distance <= static_cast<int64_t>(BufferedAhead(segment)) &&
            -distance <= static_cast<int64_t>(BufferedBehind(segment))) {
            SkipBuffered(segment, distance);
            return true;
        }
        SettleOwner(record);
    }
    const int fd = record.descriptors[k];
    const off_t placed =
        RetryInterrupted([fd, to] { return lseek(fd, static_cast<off_t>(to), SEEK_SET); });
    if (placed != to) {
        record.stray = k;
        return false;
    }
    if (record.stray == k)
        record.stray = -1;
    return true;
}

// Every segment goes back to its start. The current segment may own the buffer: its C stream
// is rewound through the buffer when the bytes are still there, and keeps the buffer only when
// it is segment 0, which the stream stands in afterwards; any later owner is settled.
extern "C" KN_API void KNFileStreamRewind(FILES *stream) noexcept {
    if (stream == nullptr)
        return;
    StreamRecord &record = RecordOf(stream);
    for (int32_t i = 0; i < stream->fileCount; ++i)
        PlaceSegment(record, i, stream->curOffset, 0);
    if (record.owner > 0)
        SettleOwner(record);
    record.moved = true;
    record.error = 0;
    stream->curIndex = 0;
    stream->curOffset = 0;
    stream->position = 0;
}

extern "C" KN_API int64_t KNFileStreamTell(const FILES *stream) noexcept {
    return stream != nullptr ? stream->position : -1;
}

// Only the last segment's end is the end: an earlier segment's end never counts, even when
// every segment after it is empty.
extern "C" KN_API int32_t KNFileStreamEOF(const FILES *stream) noexcept {
    if (stream == nullptr)
        return 1;
    return stream->curIndex + 1 >= stream->fileCount &&
                   stream->curOffset == stream->fileSizes[stream->curIndex]
               ? 1
               : 0;
}

extern "C" KN_API int32_t KNFileStreamError(const FILES *stream) noexcept {
    return stream != nullptr ? RecordOf(stream).error : EINVAL;
}
