#include "stream_internal.h"

#include <cerrno>

extern "C" KN_API int32_t KNFileStreamLocate(const FILES *stream, int64_t position, int32_t *index,
                                             int64_t *offset) noexcept {
    if (stream == nullptr || index == nullptr || offset == nullptr || position < 0 ||
        position > stream->totalSize) {
        errno = EINVAL;
        return -1;
    }
    const StreamRecord &record = RecordOf(stream);
    const int32_t holding = SegmentHolding(record, position);
    *index = holding;
    *offset = position - record.segmentStarts[holding];
    return 0;
}
