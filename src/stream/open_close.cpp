#include "stream_internal.h"

#include "common/syscall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Why a segment could not be opened: the segment's own failure (its open, its type, its size
// query), or one that concerns no segment (memory for its C stream).
enum class SegmentFailure { kNone, kSegment, kMemory };

// Opens one segment on the shared buffer and measures it (the C stream itself is not touched
// before it is first used, so it stays settled); -1 with errno when it cannot be opened, is not
// a regular file or a block device, or cannot be measured, and *failure says which.
int64_t OpenSegment(const char *path, const char *mode, unsigned char *buffer, FILE **segment,
                    int *descriptor, SegmentFailure *failure) {
    *failure = SegmentFailure::kSegment;
    // Not blocking: a FIFO without a writer would otherwise hold the open for ever.
    const int fd = OpenForReadingUntouched(path, std::strchr(mode, 'e') != nullptr);
    if (fd < 0)
        return -1;
    struct stat status;
    const int statted = RetryInterrupted([fd, &status] { return fstat(fd, &status); });
    int64_t size = statted == 0 ? MeasureSegment(fd, status) : -1;
    // O_NONBLOCK was the only status flag opening set that fopen would not; the descriptor is
    // left as fopen leaves it.
    const int flags = size >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        size = -1;
    FILE *file = nullptr;
    if (size >= 0) {
        file = fdopen(fd, mode);
        if (file == nullptr)
            *failure = SegmentFailure::kMemory;  // the mode was checked: only memory is left
    }
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    *segment = file;
    *descriptor = fd;
    if (std::setvbuf(file, reinterpret_cast<char *>(buffer), _IOFBF, kStreamBufferSize) != 0) {
        *failure = SegmentFailure::kMemory;
        return -1;
    }
    *failure = SegmentFailure::kNone;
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

// Whether the arguments can be opened at all: a failure that concerns no segment.
bool ValidRequest(const char *const *paths, int32_t pathCount, const char *mode) {
    if (paths == nullptr || pathCount < 1 || !IsReadingMode(mode))
        return false;
    return std::find(paths, paths + pathCount, nullptr) == paths + pathCount;
}

FILES *OpenStream(const char *const *paths, int32_t pathCount, const char *mode,
                  int32_t *failedIndex) {
    *failedIndex = -1;
    if (!ValidRequest(paths, pathCount, mode)) {
        errno = EINVAL;
        return nullptr;
    }
    StreamRecord *record = NewRecord(pathCount);
    if (record == nullptr)
        return nullptr;
    FILES &stream = record->files;
    for (int32_t i = 0; i < pathCount; ++i) {
        SegmentFailure failure;
        const int64_t size = OpenSegment(paths[i], mode, record->buffer, &stream.files[i],
                                         &record->descriptors[i], &failure);
        if (size < 0) {
            *failedIndex = failure == SegmentFailure::kSegment ? i : -1;
            return Refuse(record);
        }
        stream.fileSizes[i] = size;
        record->segmentStarts[i] = stream.totalSize;
        stream.totalSize += size;
    }
    record->segmentStarts[pathCount] = stream.totalSize;
    return &stream;
}

}  // namespace

extern "C" KN_API FILES *KNFileStreamOpen(const char *const *paths, int32_t pathCount,
                                          const char *mode) noexcept {
    int32_t failedIndex;
    return OpenStream(paths, pathCount, mode, &failedIndex);
}

extern "C" KN_API FILES *KNFileStreamOpen2(const char *const *paths, int32_t pathCount,
                                           const char *mode, int32_t *failedIndex) noexcept {
    int32_t failed;
    FILES *stream = OpenStream(paths, pathCount, mode, &failed);
    if (failedIndex != nullptr)
        *failedIndex = failed;
    return stream;
}

extern "C" KN_API void KNFileStreamClose(FILES *stream) noexcept {
    if (stream != nullptr)
        ReleaseRecord(reinterpret_cast<StreamRecord *>(stream));
}
