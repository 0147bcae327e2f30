/*
 * Gathers a byte range into the caller's buffer by finding the segment that holds the logical
 * position and reading on across segment ends, with the stream's own position and recorded error
 * left unchanged.
 */
#include "stream_internal.h"

#include "common/syscall.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern "C" KN_API int64_t KNFileStreamReadAt(const FILES *stream, int64_t position, void *buffer,
                                             uint32_t length) noexcept {
    if (stream == nullptr || position < 0 || (buffer == nullptr && length != 0)) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0 || position >= stream->totalSize)
        return 0;
    const StreamRecord &record = RecordOf(stream);
    auto *dest = static_cast<unsigned char *>(buffer);
    int32_t index = SegmentHolding(record, position);
    int64_t offset = position - record.segmentStarts[index];
    uint32_t done = 0;
    while (done < length && index < stream->fileCount) {
        const int64_t room = stream->fileSizes[index] - offset;
        const auto step = static_cast<uint32_t>(std::min<int64_t>(length - done, room));
        // An empty segment is passed over: with sizes 10, 0 and 5, six bytes from position 8 come
        // as 2, none and 4.
        if (step != 0) {
            int failure = 0;
            const size_t got =
                ReadFullAt(record.descriptors[index], dest + done, step, offset, &failure);
            done += static_cast<uint32_t>(got);
            if (got < step) {  // a read failed, or the segment shrank
                // Bytes already copied outrank the failure: the caller gets the short count, and
                // errno is set here only when nothing was read.
                if (done != 0)
                    return done;
                errno = failure != 0 ? failure : ENODATA;
                return -1;
            }
        }
        ++index;
        offset = 0;
    }
    return done;
}
