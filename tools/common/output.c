/* The output writer: blocks sized for the descriptor, and the in-kernel copy into a file. */
#define _GNU_SOURCE /* copy_file_range */

#include "common/output.h"

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <stdint.h>

/* Interrupted calls are made again, but not for ever: a file system that answers every request
 * with EINTR would keep the host going round. After this many in a row the write fails with
 * EINTR, and the copy stops (the reads and writes that follow meet the same bound). */
#define INTERRUPTED_RETRIES 1000

/* The most one copy asks for: far below what a call may move on a 32-bit ABI, and large enough
 * that the calls cost nothing beside the bytes. */
#define COPY_STEP_MAX ((int64_t)1 << 30)

/* The pipe grown where it may be (a user's pipes share a budget of pages, past which growing
 * fails), and the blocks for the size it has. */
static size_t pipe_block(int fd) {
#ifdef F_SETPIPE_SZ
    int size = fcntl(fd, F_GETPIPE_SZ);
    if (size > 0 && size < KN_OUTPUT_PIPE_SIZE) {
        const int grown = fcntl(fd, F_SETPIPE_SZ, KN_OUTPUT_PIPE_SIZE);
        if (grown > 0)
            size = grown;
    }
    if (size >= KN_OUTPUT_PIPE_SIZE)
        return KN_OUTPUT_PIPE_BLOCK;
#else
    (void)fd;
#endif
    return KN_OUTPUT_STREAM_BLOCK;
}

void kn_output_open(struct kn_output *out, int fd) {
    struct stat status;
    const int flags = fcntl(fd, F_GETFL);
    out->fd = fd;
    out->block = KN_OUTPUT_STREAM_BLOCK;
    out->file = 0;
    out->copy = 0;
    out->position = 0;
    out->announced = 0;
    out->reserved_end = 0;
    out->reserved = 0;
    if (fstat(fd, &status) != 0)
        return; /* the first write will say what is wrong */
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
        out->block = KN_OUTPUT_FILE_BLOCK;
    if (S_ISFIFO(status.st_mode))
        out->block = pipe_block(fd);
    out->file = S_ISREG(status.st_mode);
#ifdef KN_HAVE_COPY_FILE_RANGE
    /* A descriptor open for appending, or not for writing, is refused by the kernel's copy; the
     * writes then meet whatever else is wrong with it. */
    out->copy =
        out->file && flags != -1 && (flags & O_APPEND) == 0 && (flags & O_ACCMODE) != O_RDONLY;
#else
    (void)flags;
#endif
}

/* ext2, ext3 and ext4 share one magic number. */
#define EXT_SUPER_MAGIC 0xEF53
/* How far ahead of the copy its blocks are allocated. */
#define RESERVE_WINDOW ((int64_t)32 << 20)

void kn_output_reserve(struct kn_output *out, int64_t count) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    struct statfs system;
    struct stat status;
    off_t at;
    if (!out->copy || count <= 0 || fstatfs(out->fd, &system) != 0 ||
        system.f_type != EXT_SUPER_MAGIC || fstat(out->fd, &status) != 0 ||
        (at = lseek(out->fd, 0, SEEK_CUR)) < 0 || (int64_t)at > INT64_MAX - count ||
        (int64_t)at + count <= (int64_t)status.st_size)
        return;
    out->position = (int64_t)at;
    out->announced = (int64_t)at + count;
    out->reserved_end = (int64_t)at;
    out->reserved = 0;
#else
    (void)out;
    (void)count;
#endif
}

/* Keeps the blocks allocated a window ahead of the output's position, and answers how much the
 * next copy may take to stay inside what is allocated. */
static int64_t reserve_ahead(struct kn_output *out, int64_t count) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    if (out->announced == 0)
        return count;
    if (out->reserved_end - out->position < RESERVE_WINDOW / 2 &&
        out->reserved_end < out->announced) {
        const int64_t end = out->announced - out->position > RESERVE_WINDOW
                                ? out->position + RESERVE_WINDOW
                                : out->announced;
        if (fallocate(out->fd, FALLOC_FL_KEEP_SIZE, (off_t)out->reserved_end,
                      (off_t)(end - out->reserved_end)) != 0) {
            out->announced = 0; /* the copy goes on without */
            return count;
        }
        out->reserved_end = end;
        out->reserved = 1;
    }
    if (out->reserved_end > out->position && out->reserved_end - out->position < count)
        return out->reserved_end - out->position;
#else
    (void)out;
#endif
    return count;
}

void kn_output_close(struct kn_output *out) {
    struct stat status;
    /* Cutting the file at its own size frees the blocks allocated past it. */
    if (out->reserved && fstat(out->fd, &status) == 0 &&
        (int64_t)status.st_size < out->reserved_end) {
        while (ftruncate(out->fd, status.st_size) != 0 && errno == EINTR) {
        }
    }
    out->announced = 0;
    out->reserved = 0;
}

int kn_output_write(struct kn_output *out, const void *bytes, size_t count) {
    const char *at = bytes;
    int interrupted = 0;
    while (count > 0) {
        const ssize_t written = write(out->fd, at, count);
        if (written < 0) {
            if (errno == EINTR && ++interrupted < INTERRUPTED_RETRIES)
                continue;
            return -1;
        }
        interrupted = 0;
        at += written;
        count -= (size_t)written;
    }
    return 0;
}

int64_t kn_output_copy(struct kn_output *out, int in, int64_t *offset, int64_t count) {
#ifdef KN_HAVE_COPY_FILE_RANGE
    off_t from = (off_t)*offset;
    ssize_t copied;
    int interrupted = 0;
    if (!out->copy || count <= 0)
        return 0;
    if (count > COPY_STEP_MAX)
        count = COPY_STEP_MAX;
    count = reserve_ahead(out, count);
    do
        copied = copy_file_range(in, &from, out->fd, NULL, (size_t)count, 0);
    while (copied < 0 && errno == EINTR && ++interrupted < INTERRUPTED_RETRIES);
    /* Whatever stops the copy (files it cannot copy between, EXDEV, EINVAL, EOPNOTSUPP, ENOSYS,
     * EBADF; an input that ends early; a failed read or write) stops it for good: the reads and
     * writes that go on from here either do the work or meet the failure and name it. */
    if (copied <= 0) {
        out->copy = 0;
        return 0;
    }
    *offset += copied;
    out->position += copied;
    return copied;
#else
    (void)in;
    (void)offset;
    (void)count;
    out->copy = 0;
    return 0;
#endif
}
