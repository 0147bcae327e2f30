// The system-call loops every part of the library shares: interrupted calls retried within a
// bound, full reads and writes, and opening for reading. Never installed.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// How many interrupted attempts in a row, none of which moved a byte, a call makes before it
// gives up with EINTR. A signal handler installed without SA_RESTART interrupts a slow call
// now and then; a file system that answers every request with EINTR would otherwise keep the
// caller spinning for ever, and a host could never stop it.
constexpr int kInterruptedRetries = 1000;

// Calls `call` again while it answers -1 with EINTR, up to kInterruptedRetries attempts in all;
// answers its last result, with errno EINTR when every attempt was interrupted.
template <typename Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
    int attempts = 1;
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR || attempts == kInterruptedRetries)
            return result;
        ++attempts;
    }
}

// Counts interrupted attempts in a row for the loops that cannot use RetryInterrupted: Again
// answers whether one more attempt is due after an interrupted one, and Moved starts the count
// anew once bytes have moved.
class InterruptCount {
public:
    bool Again() { return ++interrupted_ < kInterruptedRetries; }
    void Moved() { interrupted_ = 0; }

private:
    int interrupted_ = 0;
};

// Opens path for reading without ever waiting (a FIFO with no writer opens at once), the
// descriptor left non-blocking; -1 with open's errno.
int OpenForReading(const char *path, bool closeOnExec);

// As OpenForReading, for a file whose bytes are read (a segment): with O_NOATIME where the
// kernel allows it (the file's owner, or CAP_FOWNER), so that reading evidence leaves its access
// time as it was. Where it does not (EPERM), the open is made again without, silently.
int OpenForReadingUntouched(const char *path, bool closeOnExec);

// Reads up to length bytes from the descriptor's position (ReadFull) or from `offset`
// (ReadFullAt), through partial and interrupted reads, and answers the count read: less than
// length at the end of the file, or when a read fails, which leaves its errno in *failure
// (EINTR once kInterruptedRetries reads in a row were interrupted).
size_t ReadFull(int fd, void *dest, size_t length, int *failure);
size_t ReadFullAt(int fd, void *dest, size_t length, int64_t offset, int *failure);

// Waits until fd takes bytes, for up to patienceMs, through interruptions; false with errno
// EAGAIN when it does not.
bool WaitWritable(int fd, int patienceMs);

// Writes every byte of parts[0..count) through partial and interrupted writes, and answers
// whether all were written; otherwise *failure holds why (EPIPE, ENOSPC, EINTR, ...). The
// parts are changed on the way. With patienceMs < 0 the descriptor is written as it is. Otherwise a
// descriptor that takes no byte (a full pipe, blocking or not) is waited for up to patienceMs
// each time, then given up with EAGAIN; the writes then go in pieces of at most PIPE_BUF bytes,
// which a pipe that has room takes without blocking.
bool WriteFull(int fd, iovec *parts, int count, int *failure, int patienceMs = -1);
