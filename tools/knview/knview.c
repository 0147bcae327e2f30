/* knview: reads a byte range of a list of files taken as one stream, through KN_Tool's file
 * stream, and writes it to standard output raw or as a hex dump. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CHUNK_SIZE (1u << 20) /* a multiple of 16, so hex lines never straddle two chunks */

static int print_info(const FILES *stream, char *const *paths) {
    int64_t start = 0;
    int32_t i;
    printf("segment %15s %15s  path\n", "start", "size");
    for (i = 0; i < stream->fileCount; ++i) {
        printf("%7" PRId32 " %15" PRId64 " %15" PRId64 "  ", i, start, stream->fileSizes[i]);
        put_name(stdout, paths[i]);
        putchar('\n');
        start += stream->fileSizes[i];
    }
    printf("  total %15s %15" PRId64 "\n", "", stream->totalSize);
    return KEEP_GOING;
}

/* A negative value counts back from the end; the position it names, or -1 outside the stream. */
static int64_t resolve(int64_t value, int64_t total) {
    if (value > total || value < -total)
        return -1;
    return value < 0 ? total + value : value;
}

static int cannot_move(int64_t position) {
    fprintf(stderr, "knview: cannot move to position %" PRId64 "\n", position);
    return EXIT_TROUBLE;
}

static int move_plain(FILES *stream, const struct options *o) {
    const int64_t total = stream->totalSize;
    const int64_t at = resolve(o->offset, total);
    if (at < 0) {
        fprintf(stderr,
                "knview: offset %" PRId64 " lies outside the stream (%" PRId64
                " bytes: offsets run from %" PRId64 " to %" PRId64 ")\n",
                o->offset, total, -total, total);
        return EXIT_TROUBLE;
    }
    /* SEEK_END takes the distance back as a positive number. */
    if ((o->offset < 0 ? KNFileStreamSeek(stream, -o->offset, SEEK_END)
                       : KNFileStreamSeek(stream, o->offset, SEEK_SET)) != 0)
        return cannot_move(at);
    return KEEP_GOING;
}

/* With --lock: a move to the start offset, which is then saved, and a move counted from it. */
static int move_locked(FILES *stream, const struct options *o) {
    const int64_t total = stream->totalSize;
    const int64_t start = resolve(o->start, total);
    if (start < 0) {
        fprintf(stderr,
                "knview: start offset %" PRId64 " lies outside the stream (%" PRId64
                " bytes: start offsets run from %" PRId64 " to %" PRId64 ")\n",
                o->start, total, -total, total);
        return EXIT_TROUBLE;
    }
    if (o->offset < -start || o->offset > total - start) {
        fprintf(stderr,
                "knview: offset %" PRId64 " from the start offset %" PRId64
                " lies outside the stream (offsets run from %" PRId64 " to %" PRId64 ")\n",
                o->offset, start, -start, total - start);
        return EXIT_TROUBLE;
    }
    if (KNFileStreamSeek(stream, start, SEEK_SET) != 0)
        return cannot_move(start);
    KNFileStreamLockStartOffset(stream);
    if (KNFileStreamLockSeek(stream, o->offset, SEEK_SET) != 0)
        return cannot_move(start + o->offset);
    return KEEP_GOING;
}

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

static int cannot_write(struct progress *progress) {
    progress_break(progress);
    fprintf(stderr, "knview: cannot write to standard output: %s\n", strerror(errno));
    return EXIT_TROUBLE;
}

/* A read of the chunk at `position` fell short. Reading it again where it stands finds where
 * the good bytes end, so that they go out and nothing that did not come from the files does. */
static int report_read_failure(FILES *stream, const struct segment_set *set, struct sink *sink,
                               struct progress *progress, unsigned char *chunk, uint32_t got,
                               int64_t position) {
    const int failure = KNFileStreamError(stream);
    const int64_t good = KNFileStreamReadAt(stream, position, chunk, got);
    const int64_t failed_at = good > 0 && good < got ? position + good : position;
    if (failed_at > position && write_out(sink, chunk, (uint32_t)good, position) != 0)
        return cannot_write(progress);
    if (sink->hex && hex_finish(&sink->dump) != 0)
        return cannot_write(progress);
    progress_break(progress);
    fputs("knview: ", stderr);
    put_name(stderr, set->paths[segment_at(stream, failed_at)]);
    fprintf(stderr, ": read failed near stream position %" PRId64 ": %s\n", failed_at,
            failure == ENODATA ? "the file is shorter than when it was opened" : strerror(failure));
    return EXIT_TROUBLE;
}

static int copy_chunks(FILES *stream, const struct options *o, const struct segment_set *set,
                       unsigned char *chunk, int64_t remaining) {
    struct sink sink;
    struct progress progress;
    sink.hex = o->hex;
    hex_start(&sink.dump, stream->totalSize);
    progress_start(&progress, remaining);
    while (remaining > 0) {
        const int64_t position = KNFileStreamTell(stream);
        const uint32_t wanted = remaining < CHUNK_SIZE ? (uint32_t)remaining : CHUNK_SIZE;
        const uint32_t got = o->lock ? KNFileStreamLockRead(chunk, 1, wanted, stream)
                                     : KNFileStreamRead(chunk, 1, wanted, stream);
        if (KNFileStreamError(stream) != 0)
            return report_read_failure(stream, set, &sink, &progress, chunk, got, position);
        if (write_out(&sink, chunk, got, position) != 0)
            return cannot_write(&progress);
        if (got != wanted) {
            progress_break(&progress);
            fprintf(stderr, "knview: the stream ended early at position %" PRId64 "\n",
                    KNFileStreamTell(stream));
            return EXIT_TROUBLE;
        }
        remaining -= got;
        progress_advance(&progress, got);
    }
    if (sink.hex && hex_finish(&sink.dump) != 0)
        return cannot_write(&progress);
    return KEEP_GOING;
}

/* Copies the range; a --length past the end copies what there is and fails. */
static int copy_range(FILES *stream, const struct options *o, const struct segment_set *set) {
    const int64_t position = KNFileStreamTell(stream);
    const int64_t left = stream->totalSize - position;
    const int64_t wanted = o->have_length && o->length < left ? o->length : left;
    unsigned char *chunk = malloc(CHUNK_SIZE);
    int status;
    if (chunk == NULL) {
        fputs("knview: out of memory\n", stderr);
        return EXIT_TROUBLE;
    }
    status = copy_chunks(stream, o, set, chunk, wanted);
    free(chunk);
    if (status == KEEP_GOING && o->have_length && o->length > left) {
        fprintf(stderr,
                "knview: --length %" PRId64 " runs past the end of the stream: it gave %" PRId64
                " bytes from position %" PRId64 "\n",
                o->length, left, position);
        status = EXIT_TROUBLE;
    }
    return status;
}

int main(int argc, char **argv) {
    struct options o;
    struct segment_set set = {NULL, 0, 0};
    FILES *stream = NULL;
    int status = parse_options(argc, argv, &o);
    if (status == KEEP_GOING)
        status = find_segments(&o, &set);
    if (status == KEEP_GOING)
        status = open_segments(&set, &stream);
    if (status == KEEP_GOING && o.info)
        status = print_info(stream, set.paths);
    else if (status == KEEP_GOING &&
             (status = o.lock ? move_locked(stream, &o) : move_plain(stream, &o)) == KEEP_GOING)
        status = copy_range(stream, &o, &set);
    KNFileStreamClose(stream);
    release_segments(&set);
    free(o.files);
    if (fflush(stdout) != 0 && (status == KEEP_GOING || status == 0)) {
        fprintf(stderr, "knview: cannot write to standard output: %s\n", strerror(errno));
        status = EXIT_TROUBLE;
    }
    return status == KEEP_GOING ? EXIT_SUCCESS : status;
}
