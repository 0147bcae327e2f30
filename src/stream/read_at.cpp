#include "stream_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Reads up to `length` bytes at `offset` of one descriptor; the count delivered, or -1 with
// errno when the first read fails. Stops early at the file's end.
int64_t ReadFully(int fd, unsigned char *dest, size_t length, int64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = pread(fd, dest + done, length - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got > 0)
            done += static_cast<size_t>(got);
        else if (got == 0)
            break;
        else if (errno != EINTR)
            return done != 0 ? static_cast<int64_t>(done) : -1;
    }
    return static_cast<int64_t>(done);
}

}  // namespace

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
        if (step != 0) {
            const int64_t got = ReadFully(record.descriptors[index], dest + done, step, offset);
            if (got < 0)
                return done != 0 ? static_cast<int64_t>(done) : -1;
            done += static_cast<uint32_t>(got);
            if (got < step) {  // the segment shrank
                if (done != 0)
                    return done;
                errno = ENODATA;
                return -1;
            }
        }
        ++index;
        offset = 0;
    }
    return done;
}
