/* knview: reads a byte range of a list of files taken as one stream, through KN_Tool's file
 * stream, and writes it to standard output raw or as a hex dump. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"
#include "common/output.h"

#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    struct kn_output out;
};

static int write_out(struct sink *sink, const unsigned char *bytes, uint32_t count,
                     int64_t position) {
    if (sink->hex)
        return hex_write(&sink->dump, bytes, count, position);
    return kn_output_write(&sink->out, bytes, count);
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

/* Copies from the stream's position into a regular file in the kernel, segment by segment,
 * while the kernel takes the copy; *remaining counts down. Where the copy stops short (the
 * files do not allow it, a segment ends before its recorded size, a read or a write fails) the
 * stream is moved to the byte it stopped at, and the reads and writes that go on from there
 * either do the rest or report the failure as they always do: a short copy never passes for a
 * whole one. The stream itself is not read, so its position stays until then. */
static int copy_in_kernel(FILES *stream, struct kn_output *out, struct progress *progress,
                          int64_t *remaining) {
    const int64_t first = KNFileStreamTell(stream);
    /* The calls are kept short enough for the bar to move by its percent. */
    const int64_t step = progress->active ? (int64_t)8 << 20 : (int64_t)1 << 30;
    int64_t position = first, start = 0, offset;
    int32_t k = 0;
    while (k + 1 < stream->fileCount && position >= start + stream->fileSizes[k])
        start += stream->fileSizes[k++];
    offset = position - start;
    while (*remaining > 0 && out->copy) {
        const int64_t room = stream->fileSizes[k] - offset;
        const int64_t wanted = room < *remaining ? room : *remaining;
        int64_t got;
        if (room == 0) {
            ++k;
            offset = 0;
            continue;
        }
        got = kn_output_copy(out, fileno(stream->files[k]), &offset,
                             wanted < step ? wanted : step);
        position += got;
        *remaining -= got;
        progress_advance(progress, (uint32_t)got);
    }
    if (*remaining > 0 && position != first && KNFileStreamSeek(stream, position, SEEK_SET) != 0)
        return cannot_move(position);
    return KEEP_GOING;
}

/* Where the chunks of the read and write loop stand: the segment of the position and where it
 * ends. */
struct segment_walk {
    int32_t index;
    int64_t end;
};

/* The size of the chunk at `position`: a block, or what is left. Raw chunks also end where a
 * segment ends, so that each is one read, from a segment's start on; hex chunks stay multiples
 * of 16. */
static uint32_t chunk_at(const FILES *stream, struct segment_walk *segment, int64_t position,
                         int64_t remaining, const struct sink *sink) {
    int64_t wanted = remaining < (int64_t)sink->out.block ? remaining : (int64_t)sink->out.block;
    while (segment->index + 1 < stream->fileCount && position >= segment->end)
        segment->end += stream->fileSizes[++segment->index];
    if (!sink->hex && segment->end - position < wanted && segment->end > position)
        wanted = segment->end - position;
    return (uint32_t)wanted;
}

static int copy_chunks(FILES *stream, const struct options *o, const struct segment_set *set,
                       int64_t remaining) {
    struct segment_walk segment;
    struct sink sink;
    struct progress progress;
    unsigned char *chunk;
    int status = KEEP_GOING;
    segment.index = 0;
    segment.end = stream->fileSizes[0];
    sink.hex = o->hex;
    hex_start(&sink.dump, stream->totalSize);
    kn_output_open(&sink.out, STDOUT_FILENO);
    progress_start(&progress, remaining);
    if (!sink.hex && sink.out.copy &&
        (status = copy_in_kernel(stream, &sink.out, &progress, &remaining)) != KEEP_GOING)
        return status;
    /* A multiple of 16, so that hex lines never straddle two chunks. */
    chunk = malloc(sink.out.block);
    if (chunk == NULL) {
        progress_break(&progress);
        fputs("knview: out of memory\n", stderr);
        return EXIT_TROUBLE;
    }
    while (status == KEEP_GOING && remaining > 0) {
        const int64_t position = KNFileStreamTell(stream);
        const uint32_t wanted = chunk_at(stream, &segment, position, remaining, &sink);
        const uint32_t got = o->lock ? KNFileStreamLockRead(chunk, 1, wanted, stream)
                                     : KNFileStreamRead(chunk, 1, wanted, stream);
        if (KNFileStreamError(stream) != 0) {
            status = report_read_failure(stream, set, &sink, &progress, chunk, got, position);
        } else if (write_out(&sink, chunk, got, position) != 0) {
            status = cannot_write(&progress);
        } else if (got != wanted) {
            progress_break(&progress);
            fprintf(stderr, "knview: the stream ended early at position %" PRId64 "\n",
                    KNFileStreamTell(stream));
            status = EXIT_TROUBLE;
        } else {
            remaining -= got;
            progress_advance(&progress, got);
        }
    }
    free(chunk);
    if (status == KEEP_GOING && sink.hex && hex_finish(&sink.dump) != 0)
        return cannot_write(&progress);
    return status;
}

/* Copies the range; a --length past the end copies what there is and fails. */
static int copy_range(FILES *stream, const struct options *o, const struct segment_set *set) {
    const int64_t position = KNFileStreamTell(stream);
    const int64_t left = stream->totalSize - position;
    const int64_t wanted = o->have_length && o->length < left ? o->length : left;
    int status = copy_chunks(stream, o, set, wanted);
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
    if (status == KEEP_GOING && o.info)
        status = print_info(&set);
    else if (status == KEEP_GOING && (status = open_segments(&set, &stream)) == KEEP_GOING &&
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
