#include "stream_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void ReleaseRecord(StreamRecord *record) {
    FILES &stream = record->files;
    if (stream.files != nullptr) {
        for (int32_t i = 0; i < stream.fileCount; ++i)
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

// Opens one segment on the shared buffer and measures it by moving its descriptor to the end
// and back (the C stream itself is not touched before it is first used, so it stays settled);
// -1 when it cannot be opened, is a directory (which fopen accepts on Linux) or cannot be
// measured.
int64_t OpenSegment(const char *path, const char *mode, unsigned char *buffer, FILE **segment,
                    int *descriptor) {
    if (path == nullptr)
        return -1;
    FILE *file = std::fopen(path, mode);
    if (file == nullptr)
        return -1;
    *segment = file;
    *descriptor = fileno(file);
    if (std::setvbuf(file, reinterpret_cast<char *>(buffer), _IOFBF, kStreamBufferSize) != 0)
        return -1;
    struct stat status;
    if (fstat(*descriptor, &status) != 0 || S_ISDIR(status.st_mode))
        return -1;
    const off_t size = lseek(*descriptor, 0, SEEK_END);
    if (size < 0 || lseek(*descriptor, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

}  // namespace

extern "C" KN_API FILES *KNFileStreamOpen(const char *const *paths, int32_t pathCount,
                                          const char *mode) noexcept {
    // The stream only reads: a writing or appending mode would truncate or create files.
    if (paths == nullptr || pathCount < 1 || mode == nullptr || mode[0] != 'r')
        return nullptr;
    const size_t count = static_cast<size_t>(pathCount);
    auto *record = static_cast<StreamRecord *>(std::calloc(1, sizeof(StreamRecord)));
    if (record == nullptr)
        return nullptr;
    FILES &stream = record->files;
    stream.fileCount = pathCount;
    record->owner = -1;
    stream.files = static_cast<FILE **>(std::calloc(count, sizeof(FILE *)));
    stream.fileSizes = static_cast<int64_t *>(std::calloc(count, sizeof(int64_t)));
    record->segmentStarts = static_cast<int64_t *>(std::calloc(count + 1, sizeof(int64_t)));
    record->descriptors = static_cast<int *>(std::calloc(count, sizeof(int)));
    record->buffer = static_cast<unsigned char *>(std::malloc(kStreamBufferSize));
    if (stream.files == nullptr || stream.fileSizes == nullptr ||
        record->segmentStarts == nullptr || record->descriptors == nullptr ||
        record->buffer == nullptr) {
        ReleaseRecord(record);
        return nullptr;
    }
    for (int32_t i = 0; i < pathCount; ++i) {
        const int64_t size =
            OpenSegment(paths[i], mode, record->buffer, &stream.files[i], &record->descriptors[i]);
        if (size < 0) {
            ReleaseRecord(record);
            return nullptr;
        }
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
