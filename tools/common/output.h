/* Writing a host's output at the speed of what it goes to.
 *
 * A pipe or a terminal gets blocks small enough to stay in the CPU's cache between the read that
 * fills them and the kernel's copy out of them: a block of a megabyte has left the cache by
 * then, and the copy runs from memory at half the speed. A pipe is also grown, where the system
 * allows, so that each block is one wake-up of its reader and not several; the blocks then grow
 * with it. A regular file gets larger blocks, and first of all an in-kernel copy
 * (copy_file_range), which moves the bytes from file to file without passing them through the
 * process: a reflink on btrfs or XFS, a copy on the server on NFS, a copy between page caches
 * elsewhere.
 *
 *     struct kn_output out;
 *     kn_output_open(&out, STDOUT_FILENO);
 *     while (out.copy && left > 0 && (got = kn_output_copy(&out, fd, &at, left)) > 0)
 *         left -= got;
 *     ... then reads of out.block bytes, each written with kn_output_write ...
 *
 * The copy bypasses whatever reads the input otherwise: it checks no sizes and names no failure.
 * A caller counts what it copied against what it expected, and when the copy stops early it
 * goes on reading and writing from where the copy stopped, so that a failed read or write is
 * met again there and reported as that path reports it. */
#ifndef KN_COMMON_OUTPUT_H
#define KN_COMMON_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The block sizes: for terminals, sockets, pipes that cannot grow and everything else that is
 * no file; for a pipe grown to KN_OUTPUT_PIPE_SIZE; for regular files and block devices. */
enum {
    KN_OUTPUT_STREAM_BLOCK = 16 * 1024,
    KN_OUTPUT_PIPE_BLOCK = 128 * 1024,
    KN_OUTPUT_PIPE_SIZE = 256 * 1024,
    KN_OUTPUT_FILE_BLOCK = 128 * 1024
};

struct kn_output {
    int fd;       /* the descriptor written to */
    size_t block; /* the size of the blocks to read and write */
    int file;     /* 1 for a regular file */
    int copy;     /* 1 while kn_output_copy may still copy in the kernel */
    /* private: the blocks allocated ahead of the copy (kn_output_reserve) */
    int64_t position;     /* the output's position, while reserving */
    int64_t announced;    /* where the bytes announced end; 0 when not reserving */
    int64_t reserved_end; /* where the blocks allocated so far end */
    int reserved;         /* 1 once blocks were allocated ahead */
};

/* Looks at what fd is and sets out up for it. A pipe smaller than KN_OUTPUT_PIPE_SIZE is grown
 * to it where the system allows (never shrunk). The copy is tried only for a regular file that
 * is open for writing and not for appending (the kernel refuses to copy into one). Nothing is
 * written. */
void kn_output_open(struct kn_output *out, int fd);

/* Announces count bytes to come at the output's position, to be copied with kn_output_copy. On
 * ext2, ext3 and ext4, whose copy between files writes the bytes anew (they share no extents),
 * the copy then allocates the file's blocks a window ahead of itself, 32 MiB in one call, which
 * spares the delayed allocation its work page by page (a copy of a few hundred megabytes ran a
 * tenth to a quarter faster). The file's size never changes by it; kn_output_close gives back
 * what was allocated and not written, and a host killed in the middle leaves at most a window
 * of blocks past the end of its file. Elsewhere, and once an allocation fails, nothing happens. */
void kn_output_reserve(struct kn_output *out, int64_t count);

/* Ends the output; blocks reserved past the file's end are given back. The descriptor stays
 * open. */
void kn_output_close(struct kn_output *out);

/* Writes the count bytes, going on after partial writes and interrupted calls (up to 1,000
 * interruptions in a row). Returns 0, or -1 with errno from the write that failed (EINTR once
 * 1,000 in a row were interrupted). */
int kn_output_write(struct kn_output *out, const void *bytes, size_t count);

/* Copies up to count bytes of the descriptor in, from *offset on, to the output at its file
 * position, in the kernel; in's own file position stays. Returns the number copied (*offset and
 * the output's position move on by it), which may be fewer than count. Returns 0 when it copied
 * nothing: the kernel cannot copy between these two files, in ended before count bytes (it
 * shrank), a read or write failed, or 1,000 calls in a row were interrupted; out->copy is then 0
 * and the caller goes on with reads and kn_output_write from *offset. Never returns a negative
 * number. */
int64_t kn_output_copy(struct kn_output *out, int in, int64_t *offset, int64_t count);

#ifdef __cplusplus
}
#endif

#endif
