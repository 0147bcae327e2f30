/* The copy of the range to standard output: into a regular file by the kernel's copy where it
 * takes it; otherwise read a chunk, write it raw or as hex lines; draw the bar. A failed read
 * writes the good bytes before it and names the segment. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include "common/escape.h"
#include "common/output.h"
#include "common/progress.h"

#include <stdio.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

/* The output, raw or as a hex dump. */
struct sink {
    int hex;
    struct hex_dump dump;
    struct kn_output out;
};

static int write_out(struct sink *sink, const unsigned char *bytes, uint32_t count,
                     int64_t position) {
    if (sink->hex)
        return hex_write(&sink->dump, bytes, count, position);
    return kn_output_write(&sink->out, bytes, count);
}

static int cannot_write(void) {
    return kn_fail("cannot write to standard output: %s", strerror(errno));
}

/* A read of the chunk at `position` fell short. Reading it again where it stands finds where
 * the good bytes end, so that they go out and nothing that did not come from the files does. */
static int report_read_failure(FILES *stream, const struct kn_set *set, struct sink *sink,
                               unsigned char *chunk, uint32_t got, int64_t position) {
    const int failure = KNFileStreamError(stream);
    const int64_t good = KNFileStreamReadAt(stream, position, chunk, got);
    const int64_t failed_at = good > 0 && good < got ? position + good : position;
    int32_t segment = 0;
    int64_t offset;
    KNFileStreamLocate(stream, failed_at, &segment, &offset); /* inside the stream: it answers */
    if (failed_at > position && write_out(sink, chunk, (uint32_t)good, position) != 0)
        return cannot_write();
    if (sink->hex && hex_finish(&sink->dump) != 0)
        return cannot_write();
    return kn_fail("%s: read failed near stream position %" PRId64 ": %s",
                   kn_shown(set->paths[segment]), failed_at,
                   failure == ENODATA ? "the file is shorter than when it was opened"
                                      : strerror(failure));
}

/* Copies from the stream's position into a regular file in the kernel, segment by segment,
 * while the kernel takes the copy; *remaining counts down. Where the copy stops short (the
 * files do not allow it, a segment ends before its recorded size, a read or a write fails) the
 * stream is moved to the byte it stopped at, and the reads and writes that go on from there
 * either do the rest or report the failure as they always do: a short copy never passes for a
 * whole one. The stream itself is not read, so its position stays until then. */
static int copy_in_kernel(FILES *stream, struct kn_output *out, struct kn_progress *progress,
                          int64_t *remaining) {
    const int64_t first = KNFileStreamTell(stream);
    /* The calls are kept short enough for the bar to move by its percent. */
    const int64_t step = progress->active ? (int64_t)8 << 20 : (int64_t)1 << 30;
    int64_t position = first, offset;
    int32_t k;
    if (KNFileStreamLocate(stream, position, &k, &offset) != 0)
        return kn_fail("cannot move to position %" PRId64, position);
    while (*remaining > 0 && out->copy) {
        const int64_t room = stream->fileSizes[k] - offset;
        const int64_t wanted = room < *remaining ? room : *remaining;
        int64_t got;
        if (room == 0) {
            ++k;
            offset = 0;
            continue;
        }
        got = kn_output_copy(out, fileno(stream->files[k]), &offset, wanted < step ? wanted : step);
        position += got;
        *remaining -= got;
        kn_progress_advance(progress, (uint64_t)got);
    }
    if (*remaining > 0 && position != first && KNFileStreamSeek(stream, position, SEEK_SET) != 0)
        return kn_fail("cannot move to position %" PRId64, position);
    return KN_GO_ON;
}

/* The size of the chunk at `position`: a block, or what is left. Raw chunks also end where a
 * segment ends, so that each is one read, from a segment's start on; hex chunks stay multiples
 * of 16, so that hex lines never straddle two chunks. */
static uint32_t chunk_at(const FILES *stream, int64_t position, int64_t remaining,
                         const struct sink *sink) {
    int64_t wanted = remaining < (int64_t)sink->out.block ? remaining : (int64_t)sink->out.block;
    int64_t offset;
    int32_t segment;
    if (!sink->hex && KNFileStreamLocate(stream, position, &segment, &offset) == 0 &&
        stream->fileSizes[segment] - offset < wanted && stream->fileSizes[segment] > offset)
        wanted = stream->fileSizes[segment] - offset;
    return (uint32_t)wanted;
}

static int copy_chunks(FILES *stream, const struct options *o, const struct kn_set *set,
                       int64_t remaining) {
    struct sink sink;
    struct kn_progress progress;
    unsigned char *chunk;
    int status = KN_GO_ON;
    sink.hex = o->hex;
    hex_start(&sink.dump, stream->totalSize);
    kn_output_open(&sink.out, STDOUT_FILENO);
    kn_progress_start(&progress, remaining);
    if (!sink.hex && sink.out.copy) {
        kn_output_reserve(&sink.out, remaining);
        status = copy_in_kernel(stream, &sink.out, &progress, &remaining);
    }
    chunk = status == KN_GO_ON ? malloc(sink.out.block) : NULL; /* a multiple of 16 */
    if (status == KN_GO_ON && chunk == NULL)
        status = kn_fail("out of memory");
    while (status == KN_GO_ON && remaining > 0) {
        const int64_t position = KNFileStreamTell(stream);
        const uint32_t wanted = chunk_at(stream, position, remaining, &sink);
        const uint32_t got = o->lock ? KNFileStreamLockRead(chunk, 1, wanted, stream)
                                     : KNFileStreamRead(chunk, 1, wanted, stream);
        if (KNFileStreamError(stream) != 0) {
            status = report_read_failure(stream, set, &sink, chunk, got, position);
        } else if (write_out(&sink, chunk, got, position) != 0) {
            status = cannot_write();
        } else if (got != wanted) {
            status =
                kn_fail("the stream ended early at position %" PRId64, KNFileStreamTell(stream));
        } else {
            remaining -= got;
            kn_progress_advance(&progress, got);
        }
    }
    free(chunk);
    if (status == KN_GO_ON && sink.hex && hex_finish(&sink.dump) != 0)
        status = cannot_write();
    kn_output_close(&sink.out);
    kn_progress_break(&progress);
    return status;
}

int copy_range(FILES *stream, const struct options *o, const struct kn_set *set) {
    const int64_t position = KNFileStreamTell(stream);
    const int64_t left = o->area_start + o->area_size - position;
    const int64_t wanted = o->have_length && o->length < left ? o->length : left;
    int status = copy_chunks(stream, o, set, wanted);
    if (status == KN_GO_ON && o->have_length && o->length > left && o->partition)
        status = kn_fail("--length %" PRId64 " runs past the end of partition %d: it gave %" PRId64
                         " bytes from offset %" PRId64 " in it",
                         o->length, o->partition, left, position - o->area_start);
    else if (status == KN_GO_ON && o->have_length && o->length > left)
        status = kn_fail("--length %" PRId64 " runs past the end of the stream: it gave %" PRId64
                         " bytes from position %" PRId64,
                         o->length, left, position);
    return status;
}
