#include "KN_Tool.h"

#include "common/syscall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Each write call hands the kernel 1 MiB, as a caller's own 1 MiB write(2) calls would: the
// block of 64 KiB is passed kBlocksPerWrite times in one writev, so the block stays small.
constexpr size_t kBlockSize = 64 * 1024;
constexpr int kBlocksPerWrite = 16;
constexpr uint64_t kWriteSize = kBlockSize * kBlocksPerWrite;

// The bytes every write takes, filled once on first use and shared by every call from then on.
// It lives outside the stack: a host may call the library on a small thread stack.
class FillBlock {
public:
    FillBlock() { std::memset(bytes_, 0x01, sizeof bytes_); }
    // As writev's iovec takes it; nothing writes through it.
    [[nodiscard]] void *data() const { return const_cast<unsigned char *>(bytes_); }

private:
    unsigned char bytes_[kBlockSize];
};

// Refuses an object that is not a regular file: EISDIR for a directory, else EINVAL. A FIFO
// would take the bytes of a reader (or hold the open for ever without one), a device would
// have them written into it.
int32_t RefuseKind(mode_t kind) {
    errno = S_ISDIR(kind) ? EISDIR : EINVAL;
    return -1;
}

// Writes size bytes of the block's value, up to 1 MiB a call. Stops at the first failed write: a
// full disk would otherwise keep the loop busy for every remaining block of a size that may
// reach 2^64.
void FillFile(int fd, uint64_t size) {
    static const FillBlock block;
    for (uint64_t left = size; left > 0;) {
        const uint64_t chunk = left < kWriteSize ? left : kWriteSize;
        iovec parts[kBlocksPerWrite];
        int count = 0;
        for (uint64_t placed = 0; placed < chunk; placed += kBlockSize)
            parts[count++] = {block.data(),
                              static_cast<size_t>(std::min<uint64_t>(chunk - placed, kBlockSize))};
        int failure = 0;
        if (!WriteFull(fd, parts, count, &failure))
            return;
        left -= chunk;
    }
}

}  // namespace

extern "C" KN_API int32_t KNCreateFixSizeFile(const char *path, uint64_t size) noexcept {
    if (path == nullptr)
        return 0;
    struct stat status;
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode))
        return RefuseKind(status.st_mode);
    // Not blocking, and only cut to length once it is known to be a regular file: what the name
    // stands for may have changed since it was looked at. A FIFO without a reader refuses the
    // open with ENXIO, as other special files may. A regular file that another process holds a
    // lease on refuses it with EWOULDBLOCK, and is opened as before, once the lease is broken.
    const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
    int fd = RetryInterrupted([&] { return open(path, flags | O_NONBLOCK, 0666); });
    if (fd < 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
        fd = RetryInterrupted([&] { return open(path, flags, 0666); });
    if (fd < 0) {
        if (errno == ENXIO)
            return RefuseKind(S_IFIFO);
        return errno == EISDIR ? RefuseKind(S_IFDIR) : 0;
    }
    if (RetryInterrupted([&] { return fstat(fd, &status); }) == 0 && !S_ISREG(status.st_mode)) {
        close(fd);
        return RefuseKind(status.st_mode);
    }
    if (fcntl(fd, F_SETFL, 0) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return 0;
    }
    FillFile(fd, size);
    close(fd);
    return 0;
}
