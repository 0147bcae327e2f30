/* The copy of the range to standard output: read a chunk, write it raw or as hex lines, draw the
 * bar. A failed read writes the good bytes before it and names the segment. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include "common/escape.h"
#include "common/open.h"
#include "common/progress.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#define CHUNK_SIZE (1u << 20) /* a multiple of 16, so hex lines never straddle two chunks */

/* The output, raw or as a hex dump. */
struct sink {
    int hex;
    struct hex_dump dump;
};

static int write_out(struct sink *sink, const unsigned char *bytes, uint32_t count,
                     int64_t position) {
    if (sink->hex)
        return hex_write(&sink->dump, bytes, count, position);
    return fwrite(bytes, 1, count, stdout) == count ? 0 : -1;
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
    if (failed_at > position && write_out(sink, chunk, (uint32_t)good, position) != 0)
        return cannot_write();
    if (sink->hex && hex_finish(&sink->dump) != 0)
        return cannot_write();
    return kn_fail("%s: read failed near stream position %" PRId64 ": %s",
                   kn_shown(set->paths[kn_segment_at(stream, failed_at)]), failed_at,
                   failure == ENODATA ? "the file is shorter than when it was opened"
                                      : strerror(failure));
}

static int copy_chunks(FILES *stream, const struct options *o, const struct kn_set *set,
                       unsigned char *chunk, int64_t remaining) {
    struct sink sink;
    struct kn_progress progress;
    sink.hex = o->hex;
    hex_start(&sink.dump, stream->totalSize);
    kn_progress_start(&progress, remaining);
    while (remaining > 0) {
        const int64_t position = KNFileStreamTell(stream);
        const uint32_t wanted = remaining < CHUNK_SIZE ? (uint32_t)remaining : CHUNK_SIZE;
        const uint32_t got = o->lock ? KNFileStreamLockRead(chunk, 1, wanted, stream)
                                     : KNFileStreamRead(chunk, 1, wanted, stream);
        if (KNFileStreamError(stream) != 0)
            return report_read_failure(stream, set, &sink, chunk, got, position);
        if (write_out(&sink, chunk, got, position) != 0)
            return cannot_write();
        if (got != wanted)
            return kn_fail("the stream ended early at position %" PRId64, KNFileStreamTell(stream));
        remaining -= got;
        kn_progress_advance(&progress, got);
    }
    if (sink.hex && hex_finish(&sink.dump) != 0)
        return cannot_write();
    kn_progress_break(&progress);
    return KN_CONTINUE;
}

int copy_range(FILES *stream, const struct options *o, const struct kn_set *set) {
    const int64_t position = KNFileStreamTell(stream);
    const int64_t left = stream->totalSize - position;
    const int64_t wanted = o->have_length && o->length < left ? o->length : left;
    unsigned char *chunk = malloc(CHUNK_SIZE);
    int status;
    if (chunk == NULL)
        return kn_fail("out of memory");
    status = copy_chunks(stream, o, set, chunk, wanted);
    free(chunk);
    if (status == KN_CONTINUE && o->have_length && o->length > left)
        status = kn_fail("--length %" PRId64 " runs past the end of the stream: it gave %" PRId64
                         " bytes from position %" PRId64,
                         o->length, left, position);
    return status;
}
