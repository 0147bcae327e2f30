#include "stream_internal.h"

namespace {

// Moves the stream to in-segment offset `offset` of segment `index`; the record changes only
// when the C library accepts the move. Only the new current segment may keep the buffer.
int MoveTo(FILES *stream, int32_t index, int64_t offset) {
    StreamRecord &record = RecordOf(stream);
    if (record.owner != index)
        SettleOwner(record);
    if (!PlaceSegment(record, index, stream->curOffset, offset))
        return -1;
    record.moved = true;
    stream->curIndex = index;
    stream->curOffset = offset;
    stream->position = record.segmentStarts[index] + offset;
    return 0;
}

// A target on a boundary lands at the end of the earlier segment: the first segment whose end
// reaches the target holds it. A target outside the stream is refused before anything moves.
int FileStreamSeekSet(FILES *stream, int64_t target) {
    if (target == 0) {
        KNFileStreamRewind(stream);
        return 0;
    }
    if (target < 0 || target > stream->totalSize)
        return -1;
    const int64_t *starts = RecordOf(stream).segmentStarts;
    const int64_t *segmentEnd = FirstNotBefore(starts + 1, static_cast<size_t>(stream->fileCount),
                                               [target](int64_t end) { return end < target; });
    const auto index = static_cast<int32_t>(segmentEnd - (starts + 1));
    return MoveTo(stream, index, target - starts[index]);
}

// A distance that ends on a boundary lands at the start of the later segment: the last segment
// that begins at or before the target holds it. The very end (distance 0) is refused, and so
// is a negative distance, which would point past the end.
int FileStreamSeekEnd(FILES *stream, int64_t distance) {
    if (stream->fileCount < 1 || distance <= 0 || distance > stream->totalSize)
        return -1;
    const int64_t target = stream->totalSize - distance;
    const StreamRecord &record = RecordOf(stream);
    const int32_t index = SegmentHolding(record, target);
    return MoveTo(stream, index, target - record.segmentStarts[index]);
}

// Forward only, by the low 32 bits of the distance as an unsigned count; stops at the end of
// the stream. Every segment it visits is positioned.
int FileStreamSeekCur(FILES *stream, int64_t distance) {
    const auto wanted = static_cast<uint32_t>(static_cast<uint64_t>(distance));
    if (wanted == 0 || KNFileStreamEOF(stream))
        return 0;
    StreamRecord &record = RecordOf(stream);
    WalkForward(record, wanted, [&record](int32_t k, int64_t offset, uint32_t step, bool) {
        PlaceSegment(record, k, offset, offset + step);  // a refusal is not reported
    });
    record.moved = true;
    return 0;
}

}  // namespace

extern "C" KN_API int32_t KNFileStreamSeek(FILES *stream, int64_t offset, int32_t origin) noexcept {
    if (stream == nullptr)
        return -1;
    switch (origin) {
    case SEEK_SET:
        return FileStreamSeekSet(stream, offset);
    case SEEK_END:
        return FileStreamSeekEnd(stream, offset);
    default:
        return FileStreamSeekCur(stream, offset);
    }
}
