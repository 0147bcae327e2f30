#include "stream_internal.h"

#include <algorithm>

namespace {

// Moves the stream to in-segment offset `offset` of segment `index`; the record changes only
// when the C library accepts the move. Only the new current segment may keep the buffer.
int64_t MoveTo(FILES *stream, int32_t index, int64_t offset) {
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

// The first of `count` (at least 1) ascending values for which `before` is false, or the end.
// The comparison feeds a conditional move rather than a branch, so a random target costs no
// mispredicted jumps.
template <typename Before>
const int64_t *FirstNotBefore(const int64_t *first, size_t count, Before before) {
    while (count > 1) {
        const size_t half = count / 2;
        first = before(first[half]) ? first + half : first;
        count -= half;
    }
    return first + (before(*first) ? 1 : 0);
}

}  // namespace

// A target on a boundary lands at the end of the earlier segment: the first segment whose end
// reaches the target holds it.
int64_t FileStreamSeekSet(FILES *stream, long long target) {
    if (target == 0) {
        KNFileStreamRewind(stream);
        return 0;
    }
    // Refused before the C library sees it: a 32-bit long could turn it into a valid offset.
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
int64_t FileStreamSeekEnd(FILES *stream, long long distance) {
    if (stream->fileCount < 1 || distance <= 0 || distance > stream->totalSize)
        return -1;
    const int64_t target = stream->totalSize - distance;
    const int64_t *starts = RecordOf(stream).segmentStarts;
    const int64_t *after = FirstNotBefore(starts, static_cast<size_t>(stream->fileCount),
                                          [target](int64_t start) { return start <= target; });
    const auto index = static_cast<int32_t>(after - starts - 1);
    return MoveTo(stream, index, target - starts[index]);
}

// Forward only, by the low 32 bits of the distance as an unsigned count; stops at the end of
// the stream. Every segment it visits is positioned, and a move that ends exactly at the end of
// a segment stays there.
int32_t FileStreamSeekCur(FILES *stream, long long distance) {
    const auto wanted = static_cast<uint32_t>(static_cast<unsigned long long>(distance));
    if (wanted == 0 || stream->curIndex >= stream->fileCount || KNFileStreamEOF(stream))
        return 0;
    StreamRecord &record = RecordOf(stream);
    int32_t index = stream->curIndex;
    int64_t offset = stream->curOffset;
    uint32_t moved = 0;
    for (;;) {
        const int64_t room = stream->fileSizes[index] - offset;
        const auto step = static_cast<uint32_t>(std::min<int64_t>(wanted - moved, room));
        PlaceSegment(record, index, offset, offset + step);  // a refusal is not reported
        offset += step;
        moved += step;
        if (index + 1 == stream->fileCount || moved == wanted)
            break;
        SettleOwner(record);
        ++index;
        offset = 0;
    }
    record.moved = true;
    stream->curIndex = index;
    stream->curOffset = offset;
    stream->position += moved;
    return 0;
}

extern "C" KN_API int32_t KNFileStreamSeek(FILES *stream, int64_t offset, int32_t origin) noexcept {
    if (stream == nullptr)
        return -1;
    switch (origin) {
    case SEEK_SET:
        return static_cast<int32_t>(FileStreamSeekSet(stream, offset));
    case SEEK_END:
        return static_cast<int32_t>(FileStreamSeekEnd(stream, offset));
    default:
        return FileStreamSeekCur(stream, offset);
    }
}
