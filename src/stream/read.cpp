#include "stream_internal.h"

#include "common/syscall.h"

#include <unistd.h>

#include <cerrno>

namespace {

// Requests from this size on bypass the shared buffer and go to the kernel in one call: from
// here a second copy out of the buffer costs more than the system calls it saves.
constexpr uint32_t kDirectReadMinimum = 8 * 1024;

// Reads up to `length` bytes through the C stream, which owns the shared buffer, retrying
// interrupted reads (a signal can cut one short on FUSE or NFS) within the bound; the count
// delivered. A failed read leaves its errno in *failure. The stream's indicators are cleared
// either way, so that nothing of a shortfall sticks to the C stream.
size_t ReadBuffered(FILE *segment, unsigned char *dest, size_t length, int *failure) {
    size_t done = 0;
    InterruptCount interrupted;
    for (;;) {
        const size_t got = StreamRead(dest + done, length - done, segment);
        done += got;
        if (done == length)
            return done;
        const bool failed = StreamFailed(segment);
        const int error = errno;
        StreamClearError(segment);
        if (!failed)
            return done;  // its end: the file holds fewer bytes than recorded
        if (got != 0)
            interrupted.Moved();
        if (error != EINTR || !interrupted.Again()) {
            *failure = error;
            return done;
        }
    }
}

// Delivers `length` bytes of segment k from `offset` on, where its C stream stands. What the
// shared buffer holds is served from it; a large request, or a small one straight after a move
// (which the buffer cannot help with), goes to the kernel without filling the buffer; the rest
// goes through the C stream, which then owns the buffer. The amounts follow the recorded sizes:
// should the file deliver fewer bytes (a read failed, or it shrank), the rest of the range is
// zeroed, the first such shortfall is kept as the stream's error, and the C stream is put where
// the record says it stands.
void ReadSegment(StreamRecord &record, int32_t k, int64_t offset, unsigned char *dest,
                 uint32_t length) {
    FILE *segment = record.files.files[k];
    const bool owned = record.owner == k;
    if (owned && BufferedAhead(segment) >= length) {
        TakeBuffered(segment, dest, length);
        return;
    }
    size_t done = 0;
    int failure = 0;
    if (record.stray == k && !PlaceSegment(record, k, offset, offset)) {
        failure = errno;  // nothing can be read where the descriptor may stand
    } else if (length >= kDirectReadMinimum || (record.moved && !owned)) {
        if (owned) {
            // Emptied first, the buffer goes back without a call.
            const size_t ahead = BufferedAhead(segment);
            TakeBuffered(segment, dest, ahead);
            done = ahead;
            SettleOwner(record);
        }
        done += ReadFull(record.descriptors[k], dest + done, length - done, &failure);
    } else {
        if (!owned) {
            SettleOwner(record);
            record.owner = k;
#if !KN_GLIBC_FAST_PATH
            // The descriptor was moved behind the C stream's back: POSIX wants the stream
            // positioned before it is read again.
            fseeko(segment, static_cast<off_t>(offset), SEEK_SET);
#endif
        }
        done = ReadBuffered(segment, dest, length, &failure);
    }
    if (done < length) {
        std::memset(dest + done, 0, length - done);
        if (record.error == 0)
            record.error = failure != 0 ? failure : ENODATA;
        PlaceSegment(record, k, offset + static_cast<int64_t>(done), offset + length);
    }
}

}  // namespace

extern "C" KN_API uint32_t KNFileStreamRead(void *buffer, uint32_t itemSize, uint32_t itemCount,
                                            FILES *stream) noexcept {
    if (stream == nullptr)
        return 0;
    const uint32_t wanted = itemSize * itemCount;  // modulo 2^32
    auto *dest = static_cast<unsigned char *>(buffer);
    StreamRecord &record = RecordOf(stream);

    // Most small reads: the current segment's C stream already holds every byte asked for.
    const int32_t current = stream->curIndex;
    if (record.owner == current && wanted != 0 && dest != nullptr &&
        stream->fileSizes[current] - stream->curOffset >= wanted) {
        FILE *segment = stream->files[current];
        if (BufferedAhead(segment) >= wanted) {
            TakeBuffered(segment, dest, wanted);
            record.moved = false;
            stream->curOffset += wanted;
            stream->position += wanted;
            return wanted;
        }
    }

    if (KNFileStreamEOF(stream) || wanted == 0 || dest == nullptr)
        return 0;
    uint32_t filled = 0;
    const uint32_t got =
        WalkForward(record, wanted, [&](int32_t k, int64_t offset, uint32_t step, bool entered) {
            if (entered)
                PlaceSegment(record, k, 0, 0);
            if (step != 0)
                ReadSegment(record, k, offset, dest + filled, step);
            filled += step;
        });
    record.moved = false;
    return got;
}
