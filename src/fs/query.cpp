#include "KN_Tool.h"

#include "common/syscall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The size that positioning at the end gives; 0 with errno for what cannot be positioned at its
// end. A directory's end is a cookie of its file system (INT64_MAX on ext4), not a size.
int64_t EndOffset(int fd) {
    struct stat status;
    if (RetryInterrupted([&] { return fstat(fd, &status); }) != 0)
        return 0;
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return 0;
    }
    const off_t end = RetryInterrupted([fd] { return lseek(fd, 0, SEEK_END); });
    return end < 0 ? 0 : static_cast<int64_t>(end);
}

int32_t RefuseNull() {
    errno = EINVAL;
    return 0;
}

}  // namespace

extern "C" KN_API int32_t KNIsFileExists(const char *path) noexcept {
    if (path == nullptr)
        return RefuseNull();
    const int fd = OpenForReading(path, true);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

extern "C" KN_API int32_t KNIsFileOrDirExists(const char *path) noexcept {
    if (path == nullptr)
        return RefuseNull();
    return access(path, F_OK) == 0 ? 1 : 0;
}

extern "C" KN_API int64_t KNGetFileSize(const char *path) noexcept {
    if (path == nullptr)
        return RefuseNull();
    const int fd = OpenForReading(path, true);
    if (fd < 0)
        return 0;
    const int64_t size = EndOffset(fd);
    close(fd);
    return size;
}

extern "C" KN_API int64_t KNGetFileSize2(const char *path) noexcept {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat status;
    if (stat(path, &status) != 0)
        return -1;
    return static_cast<int64_t>(status.st_size);
}
