/* knverify: the digests of a list of files taken as one stream, in one read of the data, checked
 * against the digests given, an acquisition log or a log of the digests of each window. */
#define _POSIX_C_SOURCE 200809L

#include "knverify.h"

#include "common/open.h"
#include "common/partitions.h"
#include "common/pipeline.h"
#include "common/progress.h"
#include "common/windows.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

/* What one run digests, and everything it follows while the data goes by. */
struct run {
    struct options *o;
    const FILES *stream;
    struct kn_set *set;
    int64_t start, length;
    const struct algorithm *digests[ALGORITHM_COUNT];
    size_t digest_count;
    int windowed[ALGORITHM_COUNT];
    struct kn_progress progress;
    int64_t progress_done;
    /* --window-log */
    struct window_writer writer;
    int writing;
    /* --check-windows */
    struct window_log log;
    int checking, log_ended, log_failed;
    size_t
        column_of[WINDOW_LOG_MAX_COLUMNS]; /* the log's column j is windowed digest column_of[j] */
    struct window_row row;
    int64_t window_index, differing;
    struct window_difference *differences; /* kept for --json */
    size_t difference_count, difference_capacity;
    struct report report;
};

static void add_digest(struct run *r, const struct algorithm *algorithm) {
    size_t i;
    for (i = 0; i < r->digest_count; ++i)
        if (r->digests[i] == algorithm)
            return;
    r->digests[r->digest_count++] = algorithm;
}

/* --digest in its order; md5 and sha256 when nothing names a digest; then every digest that an
 * expectation or the window log names, since every digest given is checked. */
static void choose_digests(struct run *r) {
    const struct options *o = r->o;
    size_t i, j;
    for (i = 0; i < o->digest_count; ++i)
        add_digest(r, o->digests[i]);
    if (o->digest_count == 0 && o->expected.count == 0 && !r->checking) {
        add_digest(r, find_algorithm("md5", 3));
        add_digest(r, find_algorithm("sha256", 6));
    }
    for (i = 0; i < o->expected.count; ++i)
        add_digest(r, o->expected.items[i].algorithm);
    for (j = 0; r->checking && j < r->log.column_count; ++j)
        add_digest(r, r->log.columns[j]);
    for (i = 0; i < r->digest_count; ++i) {
        r->windowed[i] = r->writing;
        for (j = 0; r->checking && j < r->log.column_count; ++j)
            r->windowed[i] |= r->log.columns[j] == r->digests[i];
    }
    /* The windowed digests keep the order of r->digests: map the log's columns onto them. */
    for (j = 0; r->checking && j < r->log.column_count; ++j) {
        size_t column = 0;
        for (i = 0; i < r->digest_count && r->digests[i] != r->log.columns[j]; ++i)
            column += r->windowed[i] != 0;
        r->column_of[j] = column;
    }
}

static int prepare(struct run *r) {
    int wanted[ALGORITHM_COUNT] = {0};
    size_t i;
    for (i = 0; i < r->digest_count; ++i)
        wanted[r->digests[i] - algorithms] = 1;
    return prepare_algorithms(wanted) == 0 ? KN_GO_ON : KN_EXIT_FAILURE;
}

/* The range from --offset and --length; a range outside the stream is refused before anything
 * is read. */
static int resolve_range(struct run *r) {
    const struct options *o = r->o;
    int64_t area = 0, total = r->stream->totalSize, offset = o->offset;
    char what[32] = "the stream";
    if (o->partition) {
        const int status = kn_partition_range(r->stream, r->set->paths, o->sector_size,
                                              o->partition, &area, &total);
        if (status != KN_GO_ON)
            return status;
        snprintf(what, sizeof what, "partition %d", o->partition);
    }
    if (!o->have_offset && r->checking)
        offset = r->log.first - area;
    if (offset > total || offset < -total)
        return kn_fail("offset %" PRId64 " lies outside %s (%" PRId64
                       " bytes: offsets run from %" PRId64 " to %" PRId64 ")",
                       offset, what, total, -total, total);
    r->start = area + (offset < 0 ? total + offset : offset);
    r->length = area + total - r->start;
    if (o->have_length) {
        if (o->length > r->length)
            return kn_fail("--length %" PRId64 " runs past the end of %s: %" PRId64
                           " bytes from position %" PRId64 " are left",
                           o->length, what, r->length, r->start);
        r->length = o->length;
    }
    if (r->checking && r->log.first != r->start)
        return kn_usage_error("the windows of '%s' begin at position %" PRId64
                              ", not at the offset %" PRId64,
                              kn_shown(r->o->check_windows), r->log.first, r->start);
    return KN_GO_ON;
}

/* ---- while the data goes by ---- */

static int note_difference(struct run *r, const struct window_difference *d) {
    ++r->differing;
    if (r->o->format != FORMAT_JSON) {
        kn_progress_break(&r->progress);
        write_window_difference(&r->report, d);
        return 0;
    }
    if (r->difference_count == r->difference_capacity) {
        const size_t capacity = r->difference_capacity == 0 ? 16 : 2 * r->difference_capacity;
        struct window_difference *more = realloc(r->differences, capacity * sizeof *more);
        if (more == NULL) {
            kn_fail("out of memory");
            return -1;
        }
        r->differences = more;
        r->difference_capacity = capacity;
    }
    r->differences[r->difference_count++] = *d;
    return 0;
}

/* Compares a finished window with the log's row of the same index. */
static int compare_window(struct run *r, int64_t start, int64_t end,
                          const unsigned char *const *digests) {
    struct window_difference d;
    size_t j;
    memset(&d, 0, sizeof d);
    d.index = r->window_index;
    d.start = start;
    d.end = end;
    d.log_end = -1;
    if (!r->log_ended) {
        const int got = window_log_next(&r->log, &r->row);
        if (got < 0) {
            r->log_failed = 1;
            return -1;
        }
        r->log_ended = got == 0;
    }
    if (!r->log_ended) {
        d.log_end = r->row.end;
        for (j = 0; d.log_end == end && j < r->log.column_count; ++j)
            if (memcmp(r->row.digests[j], digests[r->column_of[j]], r->log.columns[j]->size) != 0)
                d.digests |= 1u << j;
    }
    if (d.log_end == end && d.digests == 0)
        return 0;
    return note_difference(r, &d);
}

static int on_window(void *context, int64_t start, int64_t end,
                     const unsigned char *const *digests) {
    struct run *r = context;
    if (r->writing && window_writer_row(&r->writer, start, end, digests) != 0)
        return -1;
    if (r->checking && compare_window(r, start, end, digests) != 0)
        return -1;
    ++r->window_index;
    return 0;
}

static void on_progress(void *context, int64_t done) {
    struct run *r = context;
    kn_progress_advance(&r->progress, (uint64_t)(done - r->progress_done));
    r->progress_done = done;
}

/* The log's rows past the end of the data, as one difference. */
static int finish_log(struct run *r) {
    struct window_difference d;
    int got;
    memset(&d, 0, sizeof d);
    d.index = r->window_index;
    while (!r->log_ended && (got = window_log_next(&r->log, &r->row)) != 0) {
        if (got < 0)
            return KN_EXIT_USAGE;
        if (d.missing_from_data++ == 0)
            d.start = r->row.start;
        d.end = r->row.end;
    }
    if (d.missing_from_data > 0 && note_difference(r, &d) != 0)
        return KN_EXIT_FAILURE;
    return KN_GO_ON;
}

/* ---- failures ---- */

static int read_failure(struct run *r, const struct pipeline_result *result) {
    const int32_t segment = kn_segment_at(r->stream, result->failed_at);
    int64_t segment_start = 0;
    int32_t i;
    for (i = 0; i < segment; ++i)
        segment_start += r->stream->fileSizes[i];
    kn_fail("read failed in '%s' (segment %" PRId32 ") at offset %" PRId64
            ", stream position %" PRId64 ": %s; no digest is printed",
            kn_shown(r->set->paths[segment]), segment, result->failed_at - segment_start,
            result->failed_at,
            result->failed_errno == ENODATA ? "the file is shorter than when it was opened"
                                            : strerror(result->failed_errno));
    if (r->writing)
        kn_fail("the window log '%s' holds the %" PRId64 " windows read whole before it",
                kn_shown(r->o->window_log), r->writer.rows);
    return KN_EXIT_FAILURE;
}

static int pipeline_failure(struct run *r, const struct pipeline_result *result) {
    kn_progress_break(&r->progress);
    switch (result->failure) {
    case PIPELINE_READ_FAILED:
        return read_failure(r, result);
    case PIPELINE_DIGEST_FAILED:
        return kn_fail("a digest failed inside libcrypto or libxxhash; no digest is printed");
    case PIPELINE_NO_MEMORY:
        return kn_fail("out of memory");
    case PIPELINE_NO_THREAD:
        return kn_fail("cannot start a thread: %s", strerror(result->failed_errno));
    case PIPELINE_STOPPED:
    case PIPELINE_OK:
        break;
    }
    /* The message is written; a log that does not follow is the caller's mistake. */
    return r->log_failed ? KN_EXIT_USAGE : KN_EXIT_FAILURE;
}

/* ---- the run ---- */

/* The segments are read once, from start to end: a doubled readahead keeps a cold disk's reads
 * ahead of the reader (measured: the reading alone, cold, 0.8 s for 2 GiB in 16 parts, beside
 * 0.8 to 4.5 s without). A hint only: the stream's positions stay as they are. */
static void advise_sequential(const struct run *r) {
    int64_t start = 0;
    int32_t i;
    for (i = 0; i < r->stream->fileCount; ++i) {
        const int64_t end = start + r->stream->fileSizes[i];
        if (end > r->start && start < r->start + r->length)
            (void)posix_fadvise(fileno(r->stream->files[i]), 0, 0, POSIX_FADV_SEQUENTIAL);
        start = end;
    }
}

static int digest_range(struct run *r, unsigned char (*whole)[DIGEST_MAX_SIZE]) {
    struct pipeline_request request;
    struct pipeline_result result;
    memset(&request, 0, sizeof request);
    request.stream = r->stream;
    request.start = r->start;
    request.length = r->length;
    request.digests = r->digests;
    request.digest_count = r->digest_count;
    request.window = r->writing ? r->o->window : r->checking ? r->log.size : 0;
    request.windowed = r->windowed;
    request.on_window = on_window;
    request.on_progress = on_progress;
    request.context = r;
    result.whole = whole;
    advise_sequential(r);
    kn_progress_exit_on_signal();
    kn_progress_start_timed(&r->progress, r->length);
    if (pipeline_run(&request, &result) != PIPELINE_OK)
        return pipeline_failure(r, &result);
    kn_progress_break(&r->progress);
    return KN_GO_ON;
}

/* Prints the report and answers 0, or 1 when anything differs (named on standard error too). */
static int conclude(struct run *r, unsigned char (*whole)[DIGEST_MAX_SIZE]) {
    const struct expectations *expected = &r->o->expected;
    const size_t count = expected->count;
    struct check_result *checks = malloc((count > 0 ? count : 1) * sizeof *checks);
    size_t i, j, failed = 0;
    char names[256] = "";
    if (checks == NULL)
        return kn_fail("out of memory");
    for (i = 0; i < count; ++i) {
        for (j = 0; r->digests[j] != expected->items[i].algorithm; ++j) {
        }
        checks[i].expected = &expected->items[i];
        checks[i].computed = whole[j];
        checks[i].match = memcmp(whole[j], expected->items[i].digest, r->digests[j]->size) == 0;
        if (!checks[i].match && failed++ < 8) {
            if (names[0] != '\0')
                strcat(names, ", ");
            strcat(names, r->digests[j]->name);
        }
    }
    r->report.computed = whole;
    r->report.checks = checks;
    r->report.check_count = count;
    r->report.windows_compared = r->window_index;
    r->report.windows_differing = r->differing;
    r->report.differences = r->differences;
    r->report.difference_count = r->difference_count;
    write_report(&r->report);
    free(checks);
    if (failed > 0)
        kn_fail("%zu of %zu digests do not match: %s%s", failed, count, names,
                failed > 8 ? ", ..." : "");
    if (r->differing > 0)
        kn_fail("%" PRId64 " of %" PRId64 " windows differ from '%s'", r->differing,
                r->window_index, kn_shown(r->o->check_windows));
    return failed > 0 || r->differing > 0 ? KN_EXIT_FAILURE : KN_GO_ON;
}

static void describe(struct run *r) {
    struct report *report = &r->report;
    report->format = r->o->format;
    report->subject.name = r->set->paths[0];
    report->subject.segments = r->stream->fileCount;
    report->subject.partition = r->o->partition;
    report->subject.offset = r->start;
    report->subject.length = r->length;
    report->digests = r->digests;
    report->digest_count = r->digest_count;
    report->window_log = r->checking ? r->o->check_windows : NULL;
    report->window_columns = r->log.columns;
    report->window_column_count = r->log.column_count;
    report->stream = r->stream;
    report->paths = r->set->paths;
}

/* The window log must never be one of the segments: opening it for writing would truncate the
 * data that is being verified. */
static int refuse_log_over_data(const struct run *r) {
    struct stat log, segment;
    int32_t i;
    if (stat(r->o->window_log, &log) != 0)
        return KN_GO_ON; /* it does not exist yet */
    for (i = 0; i < r->stream->fileCount; ++i) {
        if (fstat(fileno(r->stream->files[i]), &segment) == 0 && segment.st_dev == log.st_dev &&
            segment.st_ino == log.st_ino)
            return kn_usage_error("the window log '%s' is segment %" PRId32
                                  " of the set; knverify never writes over the data",
                                  kn_shown(r->o->window_log), i);
    }
    return KN_GO_ON;
}

static int verify(struct run *r) {
    unsigned char whole[ALGORITHM_COUNT][DIGEST_MAX_SIZE];
    int status = prepare(r);
    size_t i;
    const struct algorithm *columns[ALGORITHM_COUNT];
    size_t column_count = 0;
    if (status == KN_GO_ON)
        status = resolve_range(r);
    if (status == KN_GO_ON && r->writing)
        status = refuse_log_over_data(r);
    if (status != KN_GO_ON)
        return status;
    for (i = 0; i < r->digest_count; ++i)
        if (r->windowed[i])
            columns[column_count++] = r->digests[i];
    if (r->writing &&
        window_writer_open(&r->writer, r->o->window_log, columns, column_count) != 0) {
        r->writing = 0;
        return KN_EXIT_FAILURE;
    }
    describe(r);
    status = digest_range(r, whole);
    if (r->writing && window_writer_close(&r->writer) != 0 && status == KN_GO_ON)
        status = KN_EXIT_FAILURE;
    if (status == KN_GO_ON && r->checking)
        status = finish_log(r);
    return status == KN_GO_ON ? conclude(r, whole) : status;
}

/* The expectations of --check, and the window log's header, before the set is opened. */
static int read_logs(struct run *r) {
    int status = KN_GO_ON;
    if (r->o->check != NULL)
        status = read_check_file(&r->o->expected, r->o->check, r->set->paths[0], r->o->requested);
    if (status == 0)
        status = KN_GO_ON;
    if (status == KN_GO_ON && r->o->check_windows != NULL) {
        status = window_log_open(&r->log, r->o->check_windows);
        r->checking = status == 0;
        if (status == 0)
            status = KN_GO_ON;
    }
    return status;
}

int main(int argc, char **argv) {
    struct options o;
    struct kn_set set = KN_SET_INIT;
    struct run r;
    FILES *stream = NULL;
    int status = kn_host_start("knverify");
    memset(&o, 0, sizeof o);
    memset(&r, 0, sizeof r);
    r.o = &o;
    r.set = &set;
    if (status == KN_GO_ON)
        status = parse_options(argc, argv, &o);
    if (status == KN_GO_ON)
        status = kn_set_find(&o.set, &set);
    if (status == KN_GO_ON)
        status = read_logs(&r);
    if (status == KN_GO_ON)
        status = kn_open_set(set.paths, set.count, 0, &stream);
    if (status == KN_GO_ON)
        status = kn_set_check(&o.set, &set, stream->fileSizes);
    if (status == KN_GO_ON) {
        r.stream = stream;
        r.writing = o.window_log != NULL;
        choose_digests(&r);
        status = verify(&r);
    }
    window_log_close(&r.log);
    free(r.differences);
    KNFileStreamClose(stream);
    kn_set_release(&set);
    release_options(&o);
    return kn_host_finish(status);
}
