#include "stream_internal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Requests from this size on bypass the shared buffer and go to the kernel in one call: from
// here a second copy out of the buffer costs more than the system calls it saves.
constexpr uint32_t kDirectReadMinimum = 8 * 1024;
// The kernel copies markedly faster into a cache-line-aligned destination.
constexpr uintptr_t kCopyAlignment = 64;

// Reads up to `length` bytes from the descriptor's position; the count actually delivered. A
// large request first fills a short head that brings the rest of the destination to a
// cache-line boundary, both parts in one call.
size_t ReadDirect(int fd, unsigned char *dest, size_t length) {
    size_t done = 0;
    const size_t head =
        length < kDirectReadMinimum
            ? 0
            : (kCopyAlignment - reinterpret_cast<uintptr_t>(dest) % kCopyAlignment) %
                  kCopyAlignment;
    if (head != 0) {
        iovec parts[2] = {{dest, head}, {dest + head, length - head}};
        ssize_t got;
        do
            got = readv(fd, parts, 2);
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return 0;
        done = static_cast<size_t>(got);
    }
    while (done < length) {
        const ssize_t got = read(fd, dest + done, length - done);
        if (got > 0)
            done += static_cast<size_t>(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    return done;
}

// Delivers `length` bytes of segment k from `offset` on, where its C stream stands. What the
// shared buffer holds is served from it; a large request, or a small one straight after a move
// (which the buffer cannot help with), goes to the kernel without filling the buffer; the rest
// goes through the C stream, which then owns the buffer. The amounts follow the recorded sizes:
// should the file hold fewer bytes (it shrank), the rest of the range is zeroed and the C stream
// is put where the record says it stands.
void ReadSegment(StreamRecord &record, int32_t k, int64_t offset, unsigned char *dest,
                 uint32_t length) {
    FILE *segment = record.files.files[k];
    const bool owned = record.owner == k;
    if (owned && BufferedAhead(segment) >= length) {
        TakeBuffered(segment, dest, length);
        return;
    }
    size_t done;
    if (length >= kDirectReadMinimum || (record.moved && !owned)) {
        if (owned) {
            // Emptied first, the buffer goes back without a call.
            const size_t ahead = BufferedAhead(segment);
            TakeBuffered(segment, dest, ahead);
            dest += ahead;
            length -= static_cast<uint32_t>(ahead);
            offset += static_cast<int64_t>(ahead);
            SettleOwner(record);
        }
        done = ReadDirect(record.descriptors[k], dest, length);
    } else {
        if (!owned) {
            SettleOwner(record);
            record.owner = k;
        }
        done = fread_unlocked(dest, 1, length, segment);
        if (done < length)
            clearerr_unlocked(segment);
    }
    if (done < length) {
        std::memset(dest + done, 0, length - done);
        PlaceSegment(record, k, offset + static_cast<int64_t>(done), offset + length);
    }
}

}  // namespace

// Handles are used by one thread at a time, so the C streams are read without their locks.
extern "C" KN_API uint32_t KNFileStreamRead(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                            FILES *stream) noexcept {
    if (stream == nullptr)
        return 0;
    const uint32_t wanted = itemSize * itemCount;  // modulo 2^32
    auto *dest = static_cast<unsigned char *>(buffer);
    StreamRecord &record = RecordOf(stream);
    int32_t index = stream->curIndex;
    int64_t offset = stream->curOffset;

    // Most small reads: the current segment's C stream already holds every byte asked for.
    if (record.owner == index && wanted != 0 && dest != nullptr &&
        stream->fileSizes[index] - offset >= wanted) {
        FILE *segment = stream->files[index];
        if (BufferedAhead(segment) >= wanted) {
            TakeBuffered(segment, dest, wanted);
            record.moved = false;
            stream->curOffset = offset + wanted;
            stream->position += wanted;
            return wanted;
        }
    }

    if (KNFileStreamEOF(stream) || wanted == 0 || dest == nullptr || index >= stream->fileCount)
        return 0;
    uint32_t got = 0;
    for (;;) {
        const int64_t room = stream->fileSizes[index] - offset;
        const auto step = static_cast<uint32_t>(std::min<int64_t>(wanted - got, room));
        if (step != 0)
            ReadSegment(record, index, offset, dest + got, step);
        got += step;
        offset += step;
        if (index + 1 == stream->fileCount || got == wanted)
            break;
        // The next segment is entered at its start; only it may keep the buffer from now on.
        SettleOwner(record);
        ++index;
        offset = 0;
        PlaceSegment(record, index, 0, 0);
    }
    record.moved = false;
    stream->curIndex = index;
    stream->curOffset = offset;
    stream->position += got;
    return got;
}
