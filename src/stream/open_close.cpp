#include "stream_internal.h"

#include "common/syscall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Closes the segments newest first: the C library keeps its open streams in a list, newest at
// the head, so that order unlinks each in one step instead of walking the whole list.
void ReleaseRecord(StreamRecord *record) {
    FILES &stream = record->files;
    if (stream.files != nullptr) {
        for (int32_t i = stream.fileCount; i-- > 0;)
            if (stream.files[i] != nullptr)
                std::fclose(stream.files[i]);
    }
    std::free(record->buffer);  // only once no C stream uses it any more
    std::free(record->descriptors);
    std::free(record->segmentStarts);
    std::free(stream.fileSizes);
    std::free(stream.files);
    std::free(record);
}

// The stream only reads: a mode that writes, appends or asks for write access ('+') would
// create, truncate or be refused where reading alone is allowed.
bool IsReadingMode(const char *mode) {
    return mode != nullptr && mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
}

// The size of an open segment: a regular file's from its status, a block device's from its end.
// Anything else has no fixed size to stand for: ESPIPE.
int64_t MeasureSegment(int fd, const struct stat &status) {
    if (S_ISREG(status.st_mode))
        return status.st_size;
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (!S_ISBLK(status.st_mode)) {
        errno = ESPIPE;
        return -1;
    }
    const off_t size = RetryInterrupted([fd] { return lseek(fd, 0, SEEK_END); });
    if (size < 0 || RetryInterrupted([fd] { return lseek(fd, 0, SEEK_SET); }) != 0)
        return -1;
    return size;
}

// Opens one segment on the shared buffer and measures it (the C stream itself is not touched
// before it is first used, so it stays settled); -1 with errno when it cannot be opened, is not
// a regular file or a block device, or cannot be measured.
int64_t OpenSegment(const char *path, const char *mode, unsigned char *buffer, FILE **segment,
                    int *descriptor) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Not blocking: a FIFO without a writer would otherwise hold the open for ever.
    const int fd = OpenForReading(path, std::strchr(mode, 'e') != nullptr);
    if (fd < 0)
        return -1;
    struct stat status;
    const int statted = RetryInterrupted([&] { return fstat(fd, &status); });
    const int64_t size = statted == 0 ? MeasureSegment(fd, status) : -1;
    // O_NONBLOCK was the only status flag opening set; the descriptor is left as fopen leaves it.
    FILE *file = size >= 0 && fcntl(fd, F_SETFL, 0) == 0 ? fdopen(fd, mode) : nullptr;
    if (file == nullptr) {
        const int failure = errno;
        close(fd);
        errno = failure;
        return -1;
    }
    *segment = file;
    *descriptor = fd;
    if (std::setvbuf(file, reinterpret_cast<char *>(buffer), _IOFBF, kStreamBufferSize) != 0)
        return -1;
    return size;
}

StreamRecord *NewRecord(int32_t pathCount) {
    const auto count = static_cast<size_t>(pathCount);
    auto *record = static_cast<StreamRecord *>(std::calloc(1, sizeof(StreamRecord)));
    if (record == nullptr)
        return nullptr;
    FILES &stream = record->files;
    stream.fileCount = pathCount;
    record->owner = -1;
    record->stray = -1;
    stream.files = static_cast<FILE **>(std::calloc(count, sizeof(FILE *)));
    stream.fileSizes = static_cast<int64_t *>(std::calloc(count, sizeof(int64_t)));
    record->segmentStarts = static_cast<int64_t *>(std::calloc(count + 1, sizeof(int64_t)));
    record->descriptors = static_cast<int *>(std::calloc(count, sizeof(int)));
    record->buffer = static_cast<unsigned char *>(std::malloc(kStreamBufferSize));
    if (stream.files == nullptr || stream.fileSizes == nullptr ||
        record->segmentStarts == nullptr || record->descriptors == nullptr ||
        record->buffer == nullptr) {
        ReleaseRecord(record);
        errno = ENOMEM;
        return nullptr;
    }
    return record;
}

// Releases a record that failed to open, keeping the errno that says why.
FILES *Refuse(StreamRecord *record) {
    const int failure = errno;
    ReleaseRecord(record);
    errno = failure;
    return nullptr;
}

}  // namespace

extern "C" KN_API FILES *KNFileStreamOpen(const char *const *paths, int32_t pathCount,
                                          const char *mode) noexcept {
    if (paths == nullptr || pathCount < 1 || !IsReadingMode(mode)) {
        errno = EINVAL;
        return nullptr;
    }
    StreamRecord *record = NewRecord(pathCount);
    if (record == nullptr)
        return nullptr;
    FILES &stream = record->files;
    for (int32_t i = 0; i < pathCount; ++i) {
        const int64_t size =
            OpenSegment(paths[i], mode, record->buffer, &stream.files[i], &record->descriptors[i]);
        if (size < 0)
            return Refuse(record);
        stream.fileSizes[i] = size;
        record->segmentStarts[i] = stream.totalSize;
        stream.totalSize += size;
    }
    record->segmentStarts[pathCount] = stream.totalSize;
    return &stream;
}

extern "C" KN_API void KNFileStreamClose(FILES *stream) noexcept {
    if (stream != nullptr)
        ReleaseRecord(reinterpret_cast<StreamRecord *>(stream));
}
