#include "stream_internal.h"

extern "C" KN_API void KNFileStreamLockStartOffset(FILES *stream) noexcept {
    if (stream == nullptr)
        return;
    stream->lockPosition = stream->position;
    stream->lockIndex = stream->curIndex;
    stream->lockOffset = stream->curOffset;
}

extern "C" KN_API void KNFileStreamUnlockStartOffset(FILES *stream) noexcept {
    if (stream == nullptr)
        return;
    stream->lockPosition = 0;
    stream->lockIndex = 0;
    stream->lockOffset = 0;
}

// Only absolute moves count from the start offset. The sum wraps instead of overflowing; a
// wrapped target is negative or beyond the end and refused like any other.
extern "C" KN_API int32_t KNFileStreamLockSeek(FILES *stream, int64_t offset,
                                               int32_t origin) noexcept {
    if (stream == nullptr)
        return -1;
    if (origin == SEEK_SET)
        offset = static_cast<int64_t>(static_cast<uint64_t>(offset) +
                                      static_cast<uint64_t>(stream->lockPosition));
    return KNFileStreamSeek(stream, offset, origin);
}

extern "C" KN_API uint32_t KNFileStreamLockRead(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                                FILES *stream) noexcept {
    return KNFileStreamRead(buffer, itemSize, itemCount, stream);
}
