#include "stream_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Requests from this size on bypass the C stream's buffer and go to the kernel in one call.
constexpr uint32_t kDirectReadMinimum = 64 * 1024;
// The kernel copies markedly faster into a cache-line-aligned destination.
constexpr uintptr_t kCopyAlignment = 64;

// Reads up to `length` bytes at `offset` of the segment's file; the count actually delivered.
size_t ReadAt(int fd, unsigned char *dest, size_t length, int64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = pread(fd, dest + done, length - done, offset + static_cast<int64_t>(done));
        if (got > 0)
            done += static_cast<size_t>(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    return done;
}

// A large request: a short head brings the destination to a cache-line boundary, then the rest
// goes straight from the kernel into the caller's memory. The C stream is then placed where the
// stream now stands, so that it keeps following the record.
size_t ReadDirect(FILE *segment, unsigned char *dest, size_t length, int64_t offset) {
    const int fd = fileno(segment);
    const size_t head =
        std::min(length, (kCopyAlignment - reinterpret_cast<uintptr_t>(dest) % kCopyAlignment) %
                             kCopyAlignment);
    size_t done = ReadAt(fd, dest, head, offset);
    if (done == head)
        done += ReadAt(fd, dest + head, length - head, offset + static_cast<int64_t>(head));
    PlaceSegment(segment, offset + static_cast<int64_t>(length));
    return done;
}

// Delivers `length` bytes of one segment from `offset` on. The amounts follow the recorded
// sizes; should the file hold fewer bytes (it shrank), the rest of the range is zeroed and the
// C stream is put back where the record says it stands.
void ReadSegment(FILE *segment, bool entered, int64_t offset, unsigned char *dest, uint32_t length) {
    if (length >= kDirectReadMinimum) {
        const size_t done = ReadDirect(segment, dest, length, offset);
        if (done < length)
            std::memset(dest + done, 0, length - done);
        return;
    }
    if (entered)
        PlaceSegment(segment, 0);
    if (length == 0)
        return;
    const size_t done = fread_unlocked(dest, 1, length, segment);
    if (done < length) {
        std::memset(dest + done, 0, length - done);
        PlaceSegment(segment, offset + length);
    }
}

}  // namespace

// Handles are used by one thread at a time, so the C streams are read without their locks.
extern "C" KN_API uint32_t KNFileStreamRead(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                            FILES *stream) noexcept {
    if (stream == nullptr || KNFileStreamEOF(stream))
        return 0;
    const uint32_t wanted = itemSize * itemCount;  // modulo 2^32
    if (wanted == 0 || buffer == nullptr || stream->curIndex >= stream->fileCount)
        return 0;
    auto *dest = static_cast<unsigned char *>(buffer);
    int32_t index = stream->curIndex;
    int64_t offset = stream->curOffset;
    uint32_t got = 0;
    for (bool entered = false;; entered = true) {
        const int64_t room = stream->fileSizes[index] - offset;
        const auto step = static_cast<uint32_t>(std::min<int64_t>(wanted - got, room));
        ReadSegment(stream->files[index], entered, offset, dest + got, step);
        got += step;
        offset += step;
        if (index + 1 == stream->fileCount || got == wanted)
            break;
        ++index;
        offset = 0;
    }
    stream->curIndex = index;
    stream->curOffset = offset;
    stream->position += got;
    return got;
}
