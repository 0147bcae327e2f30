#include "stream_internal.h"

bool PlaceSegment(FILE *segment, int64_t offset) {
    clearerr(segment);
    return fseeko(segment, offset, SEEK_SET) == 0;
}

extern "C" KN_API void KNFileStreamRewind(FILES *stream) noexcept {
    if (stream == nullptr)
        return;
    for (int32_t i = 0; i < stream->fileCount; ++i)
        std::rewind(stream->files[i]);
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
