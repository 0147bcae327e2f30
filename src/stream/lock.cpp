#include "stream_internal.h"

namespace {

// Only absolute moves count from the start offset; the other two are the plain moves.
int64_t FileStreamLockSeekSet(FILES *stream, long long target) {
    const auto shifted =
        static_cast<long long>(static_cast<unsigned long long>(target) +
                               static_cast<unsigned long long>(stream->lockPosition));
    return FileStreamSeekSet(stream, shifted);
}

int64_t FileStreamLockSeekEnd(FILES *stream, long long distance) {
    return FileStreamSeekEnd(stream, distance);
}

int32_t FileStreamLockSeekCur(FILES *stream, long long distance) {
    return FileStreamSeekCur(stream, distance);
}

}  // namespace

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

extern "C" KN_API int32_t KNFileStreamLockSeek(FILES *stream, int64_t offset,
                                               int32_t origin) noexcept {
    if (stream == nullptr)
        return -1;
    switch (origin) {
    case SEEK_SET:
        return static_cast<int32_t>(FileStreamLockSeekSet(stream, offset));
    case SEEK_END:
        return static_cast<int32_t>(FileStreamLockSeekEnd(stream, offset));
    default:
        return FileStreamLockSeekCur(stream, offset);
    }
}

extern "C" KN_API uint32_t KNFileStreamLockRead(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                                FILES *stream) noexcept {
    return KNFileStreamRead(buffer, itemSize, itemCount, stream);
}
