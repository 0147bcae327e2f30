#include "common/syscall.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace {

int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Drops `moved` written bytes from the front of parts.
void Advance(iovec *&parts, int &count, size_t moved) {
    for (; count > 0 && moved >= parts->iov_len; ++parts, --count)
        moved -= parts->iov_len;
    if (count > 0) {
        parts->iov_base = static_cast<char *>(parts->iov_base) + moved;
        parts->iov_len -= moved;
    }
}

// Of parts, as many whole ones as fit into `limit` bytes, the last possibly cut; the iovec count
// to pass and, in *cut, the original length of the part that was shortened (or 0).
int Limit(iovec *parts, int count, size_t limit, size_t *cut) {
    *cut = 0;
    int used = 0;
    for (size_t room = limit; used < count && room > 0; ++used) {
        if (parts[used].iov_len > room) {
            *cut = parts[used].iov_len;
            parts[used].iov_len = room;
            return used + 1;
        }
        room -= parts[used].iov_len;
    }
    return used;
}

// Reads until `length` bytes are in, the file ends or a read fails; read(done) reads on from
// `done` bytes in.
template <typename Read>
size_t ReadLoop(size_t length, int *failure, Read read) {
    size_t done = 0;
    InterruptCount interrupted;
    while (done < length) {
        const ssize_t got = read(done);
        if (got > 0) {
            done += static_cast<size_t>(got);
            interrupted.Moved();
        } else if (got == 0) {
            break;
        } else if (errno != EINTR || !interrupted.Again()) {
            *failure = errno;
            break;
        }
    }
    return done;
}

}  // namespace

// An interrupted wait goes on for the time left: the deadline bounds it, however often signals
// come.
bool WaitWritable(int fd, int patienceMs) {
    const int64_t deadline = MonotonicMs() + patienceMs;
    for (;;) {
        const int64_t left = deadline - MonotonicMs();
        pollfd ready = {fd, POLLOUT, 0};
        const int answered = poll(&ready, 1, left > 0 ? static_cast<int>(left) : 0);
        if (answered > 0)
            return true;  // writable, or an error the write itself then reports
        if (answered == 0) {
            errno = EAGAIN;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

int OpenForReading(const char *path, bool closeOnExec) {
    const int flags = O_RDONLY | O_NONBLOCK | (closeOnExec ? O_CLOEXEC : 0);
    return RetryInterrupted([&] { return open(path, flags); });
}

int OpenForReadingUntouched(const char *path, bool closeOnExec) {
#ifdef O_NOATIME
    const int flags = O_RDONLY | O_NONBLOCK | O_NOATIME | (closeOnExec ? O_CLOEXEC : 0);
    const int fd = RetryInterrupted([&] { return open(path, flags); });
    if (fd >= 0 || errno != EPERM)
        return fd;
#endif
    return OpenForReading(path, closeOnExec);
}

size_t ReadFull(int fd, void *dest, size_t length, int *failure) {
    auto *bytes = static_cast<unsigned char *>(dest);
    return ReadLoop(length, failure,
                    [&](size_t done) { return read(fd, bytes + done, length - done); });
}

size_t ReadFullAt(int fd, void *dest, size_t length, int64_t offset, int *failure) {
    auto *bytes = static_cast<unsigned char *>(dest);
    return ReadLoop(length, failure, [&](size_t done) {
        return pread(fd, bytes + done, length - done,
                     static_cast<off_t>(offset) + static_cast<off_t>(done));
    });
}

bool WriteFull(int fd, iovec *parts, int count, int *failure, int patienceMs) {
    InterruptCount interrupted;
    while (count > 0) {
        if (parts->iov_len == 0) {
            ++parts;
            --count;
            continue;
        }
        size_t cut = 0;
        int used = count;
        if (patienceMs >= 0) {
            if (!WaitWritable(fd, patienceMs)) {
                *failure = errno;
                return false;
            }
            used = Limit(parts, count, PIPE_BUF, &cut);
        }
        const ssize_t wrote = writev(fd, parts, used);
        const int error = errno;
        if (cut != 0)
            parts[used - 1].iov_len = cut;
        if (wrote > 0) {
            Advance(parts, count, static_cast<size_t>(wrote));
            interrupted.Moved();
            continue;
        }
        // A full descriptor that poll called writable (another writer came first) is waited
        // for again, as often as an interrupted write is retried.
        const bool full = error == EAGAIN || error == EWOULDBLOCK;
        if (wrote < 0 && (error == EINTR || (full && patienceMs >= 0)) && interrupted.Again())
            continue;
        *failure = wrote == 0 ? EIO : error;
        return false;
    }
    return true;
}
