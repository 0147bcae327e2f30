/* One read of the data for every digest: a reader thread fills a ring of large buffers from the
 * stream, one thread per digest (and one more per digest of the windows, and of the pieces)
 * consumes every buffer, and a buffer is filled again only when every one of them is done with
 * it. The calling thread follows behind the slowest: it is handed each finished window and the
 * progress, in order. */
#ifndef KN_COMMON_PIPELINE_H
#define KN_COMMON_PIPELINE_H

#include "KN_Tool.h"
#include "common/digest.h"

#include <stddef.h>
#include <stdint.h>

/* The bytes of one read: large enough that a read costs little beside the copy, small enough
 * that a buffer is still in the cache when the digests read it. */
enum { PIPELINE_BUFFER_SIZE = 1 << 20, PIPELINE_BUFFER_COUNT = 8 };

/* At most this many windows end within one buffer, so small windows mean shorter reads. */
enum { PIPELINE_WINDOWS_PER_BUFFER = 4096 };

/* Where the bytes come from: a reader that fills buffer with `length` bytes from `position` and
 * answers the count, fewer only at the end of a source of unknown length (0 there), or -1 with
 * errno, which stops the pipeline (PIPELINE_READ_FAILED at that position). It runs on the
 * pipeline's reader thread, with every signal blocked, one call at a time, in the order of the
 * positions. */
typedef int64_t (*pipeline_reader)(void *context, int64_t position, unsigned char *buffer,
                                   uint32_t length);

/* Where the bytes go, for a host that writes what it reads: called for every buffer in order, on
 * a thread of its own beside the digests, so that writing one buffer overlaps reading the next.
 * Answers 0, or non-zero with errno set, which stops the pipeline (PIPELINE_SINK_FAILED at the
 * buffer's position). */
typedef int (*pipeline_sink)(void *context, int64_t position, const unsigned char *bytes,
                             uint32_t length);

struct pipeline_request {
    const FILES *stream;
    /* The range to digest. A length of -1 (with `read` only) reads until `read` answers fewer
     * bytes than asked: the last window ends there. */
    int64_t start, length;
    /* When not NULL, the bytes come from read(read_context, ...) instead of the stream. */
    pipeline_reader read;
    void *read_context;
    /* When not NULL, every buffer goes to sink(sink_context, ...) too. */
    pipeline_sink sink;
    void *sink_context;
    const struct algorithm *const *digests;
    size_t digest_count;
    /* 0 for none; otherwise windows of this size from `start` (the last may be shorter), and
     * windowed[i] says whether digest i is computed over each window too. */
    int64_t window;
    const int *windowed;
    /* Called on the calling thread, in order, for each finished window: digests[j] is the j-th
     * windowed digest's bytes. A non-zero answer stops the pipeline. May be NULL. */
    int (*on_window)(void *context, int64_t start, int64_t end,
                     const unsigned char *const *digests);
    /* 0 for none; otherwise segmented[i] says whether digest i is computed over each piece of
     * the range too, piece k ending at the stream position cuts[k] (ascending, the first piece
     * beginning at `start`, the last cut at the range's end; a piece may be empty). */
    const int64_t *cuts;
    size_t cut_count;
    const int *segmented;
    /* Called on the calling thread whenever every digest is done with `done` bytes. */
    void (*on_progress)(void *context, int64_t done);
    void *context;
};

enum pipeline_failure {
    PIPELINE_OK,
    PIPELINE_READ_FAILED,   /* at failed_at, with failed_errno (ENODATA: a segment shrank) */
    PIPELINE_DIGEST_FAILED, /* libcrypto or libxxhash refused */
    PIPELINE_NO_MEMORY,
    PIPELINE_NO_THREAD,  /* failed_errno says why */
    PIPELINE_STOPPED,    /* on_window asked to stop */
    PIPELINE_SINK_FAILED /* at failed_at, with failed_errno */
};

struct pipeline_result {
    enum pipeline_failure failure;
    int64_t failed_at;
    int failed_errno;
    unsigned char (*whole)[DIGEST_MAX_SIZE]; /* digest_count digests, valid only without failure */
    /* For each segmented digest i, room for cut_count digests of DIGEST_MAX_SIZE bytes, the
     * caller's: piece k's digest at pieces[i] + k * DIGEST_MAX_SIZE. */
    unsigned char *pieces[ALGORITHM_COUNT];
    int64_t length; /* the bytes read: the source's length when it was unknown */
};

/* Digests the range; result->whole must hold digest_count entries. Answers result->failure. */
enum pipeline_failure pipeline_run(const struct pipeline_request *request,
                                   struct pipeline_result *result);

#endif
