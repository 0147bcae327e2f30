#include "KN_Tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Writes length bytes of block, retrying interrupted and partial writes; false on a failure.
bool WriteFully(int fd, const char *block, size_t length) {
    while (length > 0) {
        const ssize_t wrote = write(fd, block, length);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        block += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

extern "C" KN_API int32_t KNCreateFixSizeFile(const char *path, uint64_t size) noexcept {
    if (path == nullptr)
        return 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    char block[64 * 1024];
    std::memset(block, 0x01, sizeof block);
    // Stop at the first failed write: a full disk would otherwise keep the loop busy for every
    // remaining block of a size that may reach 2^64.
    for (uint64_t left = size; left > 0;) {
        const size_t chunk = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
        if (!WriteFully(fd, block, chunk))
            break;
        left -= chunk;
    }
    close(fd);
    return 0;
}
