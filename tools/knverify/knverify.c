/* knverify: the digests of a list of files taken as one stream, in one read of the data, checked
 * against the digests given, an acquisition log or a log of the digests of each window. */
#define _POSIX_C_SOURCE 200809L

#include "knverify.h"

#include "common/open.h"
#include "common/partitions.h"
#include "common/pipeline.h"
#include "common/progress.h"
#include "common/same_file.h"
#include "common/windows.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

/* What one run digests, and everything it follows while the data goes by. */
struct run {
    struct options *o;
    const FILES *stream; /* NULL for standard input */
    struct kn_set *set;
    char *image; /* the image's name */
    int64_t start, length, total;
    const struct algorithm *digests[ALGORITHM_COUNT];
    size_t digest_count;
    int windowed[ALGORITHM_COUNT];
    int segmented[ALGORITHM_COUNT];
    int64_t *cuts; /* the end of each segment, for the segments' digests */
    unsigned char *pieces[ALGORITHM_COUNT];
    struct check_file check;
    struct kn_progress progress;
    int64_t progress_done;
    /* standard input: the bytes read from it so far, those passed over to reach --offset among
     * them */
    int64_t skipped;
    /* --window-log */
    struct window_writer writer;
    int writing;
    /* --check-windows */
    struct window_log log;
    int checking, log_ended, log_failed;
    size_t
        column_of[WINDOW_LOG_MAX_COLUMNS]; /* the log's column j is windowed digest column_of[j] */
    struct window_row row;
    int64_t window_index, differing, beyond;
    struct window_difference *differences; /* kept for --json */
    size_t difference_count, difference_capacity;
    struct report report;
};

/* A digest asked for twice keeps its first place, so the order of r->digests follows the order of
   the first requests. */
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
    if (o->digest_count == 0 && o->expected.count == 0 && !r->checking && o->check == NULL) {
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
        for (j = 0; j < o->expected.count; ++j)
            r->segmented[i] |= o->expected.items[j].algorithm == r->digests[i] &&
                               o->expected.items[j].segment != WHOLE_RANGE;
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
 * is read. Standard input's length is known only at its end. */
static int resolve_range(struct run *r) {
    const struct options *o = r->o;
    int64_t area = 0, total = r->total, offset = o->offset;
    char what[32] = "the stream";
    if (o->partition && r->stream == NULL)
        return kn_usage_error("--partition reads the set's partition table, which standard "
                              "input does not have");
    if (o->partition) {
        const int status = kn_partition_range(r->stream, r->set->paths, o->sector_size,
                                              o->partition, &area, &total);
        if (status != KN_GO_ON)
            return status;
        snprintf(what, sizeof what, "partition %d", o->partition);
    }
    if (!o->have_offset && r->checking)
        offset = r->log.first - area;
    if (r->stream == NULL) {
        if (offset < 0)
            return kn_usage_error("--offset counts from the end of the data, which standard "
                                  "input does not know: give a positive offset");
        r->start = offset;
        r->length = o->have_length ? o->length : -1;
    } else {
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
    }
    if (r->checking && r->log.first != r->start)
        return kn_usage_error("the windows of '%s' begin at position %" PRId64
                              ", not at the offset %" PRId64,
                              kn_shown(r->o->check_windows), r->log.first, r->start);
    return KN_GO_ON;
}

/* The image's name, as a list of the whole image names it: --name; "-" for standard input; the
 * one FILE of --single; else the set's name beside its first part (disk.raw beside
 * disk.raw.000, also when a glob took in disk.log before it). */
static int name_image(struct run *r) {
    const char *first = r->set->paths != NULL ? r->set->paths[r->set->first_part] : "-";
    const char *slash = strrchr(first, '/');
    const size_t directory = slash != NULL ? (size_t)(slash - first + 1) : 0;
    char *name;
    if (r->o->name != NULL || r->stream == NULL || r->o->set.single) {
        r->image = strdup(r->o->name != NULL ? r->o->name : first);
        return r->image != NULL ? KN_GO_ON : kn_fail("out of memory");
    }
    name = KNSegmentSetName(first);
    if (name == NULL)
        return kn_fail("cannot name the set of '%s': %s", kn_shown(first), strerror(errno));
    r->image = malloc(directory + strlen(name) + 1);
    if (r->image != NULL) {
        memcpy(r->image, first, directory);
        strcpy(r->image + directory, name);
    }
    KNCallStdFree(name);
    return r->image != NULL ? KN_GO_ON : kn_fail("out of memory");
}

/* The --check file's lines matched to the image, its range and its segments. */
static int match_check(struct run *r) {
    struct check_target target;
    if (r->o->check == NULL)
        return KN_GO_ON;
    target.paths = r->set->paths;
    target.count = r->stream != NULL ? r->stream->fileCount : 0;
    target.image = r->image;
    target.start = r->start;
    target.end = r->length < 0 ? -1 : r->start + r->length;
    target.total = r->total;
    target.whole = r->start == 0 && (r->length < 0 || r->length == r->total) &&
                   !(r->stream == NULL && r->o->have_length);
    return match_check_file(&r->check, &target, &r->o->expected);
}

/* ---- while the data goes by ---- */

static int note_difference(struct run *r, const struct window_difference *d) {
    if (d->missing_from_data > 0)
        r->beyond = d->missing_from_data;
    else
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
    /* Takes one log row per finished window, in step with the data, so windows must arrive in
       stream order. Answers -1 only when the run has to stop; a mere difference is noted and the
       run goes on. */
    struct window_difference d;
    size_t j;
    memset(&d, 0, sizeof d);
    d.index = r->window_index;
    d.start = start;
    d.end = end;
    /* Stays -1 when the log has run out, which no real end equals, so such a window always counts
       as a difference. */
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
        /* Digests are compared only when both windows end at the same position, since otherwise
           they cover different bytes. A window ending at 4096 against a row ending at 8192 is
           reported with no digest bits set. Bit j follows the log's columns, not r->digests. */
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
    if (r->writing && window_writer_row(&r->writer, start, end, digests) != KN_GO_ON)
        return -1;
    if (r->checking && compare_window(r, start, end, digests) != 0)
        return -1;
    ++r->window_index;
    return 0;
}

static void on_progress(void *context, int64_t done) {
    struct run *r = context;
    /* `done` is a running total while the progress display takes increments: totals of 4096 and
       then 10240 advance it by 4096 and then 6144. */
    kn_progress_advance(&r->progress, (uint64_t)(done - r->progress_done));
    r->progress_done = done;
}

/* Standard input, read to fill the buffer, after passing over the bytes before the range. */
static int64_t read_input(void *context, int64_t position, unsigned char *buffer, uint32_t length) {
    struct run *r = context;
    uint32_t done = 0;
    while (r->skipped < position) {
        const int64_t left = position - r->skipped;
        const ssize_t got = read(STDIN_FILENO, buffer, left < length ? (size_t)left : length);
        if (got < 0 && errno != EINTR)
            return -1;
        if (got == 0)
            return 0;
        if (got > 0)
            r->skipped += got;
    }
    while (done < length) {
        const ssize_t got = read(STDIN_FILENO, buffer + done, length - done);
        if (got < 0 && errno != EINTR)
            return -1;
        if (got == 0)
            break;
        if (got > 0)
            done += (uint32_t)got;
    }
    r->skipped += done;
    return done;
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
    int32_t segment = 0;
    int64_t offset = 0;
    const char *why = result->failed_errno == ENODATA
                          ? "the file is shorter than when it was opened"
                          : strerror(result->failed_errno);
    if (r->stream == NULL && r->skipped < r->start) {
        kn_fail("--offset %" PRId64 " lies past the end of standard input (%" PRId64
                " bytes); no digest is printed",
                r->start, r->skipped);
    } else if (r->stream == NULL) {
        kn_fail("cannot read standard input at byte %" PRId64 ": %s; no digest is printed",
                result->failed_at,
                result->failed_errno == ENODATA ? "it ends before the --length asked for" : why);
    } else {
        KNFileStreamLocate(r->stream, result->failed_at, &segment, &offset);
        kn_fail("read failed in '%s' (segment %" PRId32 ") at offset %" PRId64
                ", stream position %" PRId64 ": %s; no digest is printed",
                kn_shown(r->set->paths[segment]), segment, offset, result->failed_at, why);
    }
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
    case PIPELINE_SINK_FAILED: /* knverify writes nothing but through on_window */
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
    for (i = 0; r->stream != NULL && i < r->stream->fileCount; ++i) {
        const int64_t end = start + r->stream->fileSizes[i];
        if (end > r->start && start < r->start + r->length)
            (void)posix_fadvise(fileno(r->stream->files[i]), 0, 0, POSIX_FADV_SEQUENTIAL);
        start = end;
    }
}

/* Room for the segments' digests, when a line gives one: the end of each segment, and a digest
 * of each for each segmented digest. */
static int make_pieces(struct run *r, struct pipeline_request *request,
                       struct pipeline_result *result) {
    const int32_t count = r->stream != NULL ? r->stream->fileCount : 0;
    int64_t end = 0;
    size_t i;
    int32_t k;
    for (i = 0; i < r->digest_count && !r->segmented[i]; ++i) {
    }
    if (i == r->digest_count || count == 0)
        return KN_GO_ON;
    r->cuts = malloc((size_t)count * sizeof *r->cuts);
    if (r->cuts == NULL)
        return kn_fail("out of memory");
    for (k = 0; k < count; ++k)
        r->cuts[k] = end += r->stream->fileSizes[k];
    for (i = 0; i < r->digest_count; ++i) {
        if (!r->segmented[i])
            continue;
        r->pieces[i] = malloc((size_t)count * DIGEST_MAX_SIZE);
        if (r->pieces[i] == NULL)
            return kn_fail("out of memory");
        result->pieces[i] = r->pieces[i];
    }
    request->cuts = r->cuts;
    request->cut_count = (size_t)count;
    request->segmented = r->segmented;
    return KN_GO_ON;
}

static int digest_range(struct run *r, unsigned char (*whole)[DIGEST_MAX_SIZE]) {
    struct pipeline_request request;
    struct pipeline_result result;
    int status;
    memset(&request, 0, sizeof request);
    memset(&result, 0, sizeof result);
    request.stream = r->stream;
    if (r->stream == NULL) {
        request.read = read_input;
        request.read_context = r;
    }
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
    if ((status = make_pieces(r, &request, &result)) != KN_GO_ON)
        return status;
    advise_sequential(r);
    kn_progress_exit_on_signal();
    kn_progress_start_timed(&r->progress, r->length < 0 ? 0 : r->length);
    if (pipeline_run(&request, &result) != PIPELINE_OK)
        return pipeline_failure(r, &result);
    kn_progress_break(&r->progress);
    if (r->stream == NULL && r->skipped < r->start)
        return kn_fail("--offset %" PRId64 " lies past the end of standard input (%" PRId64
                       " bytes); no digest is printed",
                       r->start, r->skipped);
    if (r->length < 0) {
        r->length = result.length;
        r->total = r->start + r->length;
    }
    return KN_GO_ON;
}

/* The digests of the -d list that no expectation checks. */
static size_t list_unchecked(const struct run *r, const struct algorithm **unchecked) {
    const struct expectations *expected = &r->o->expected;
    size_t i, j, count = 0;
    for (i = 0; r->o->check != NULL && i < r->o->digest_count; ++i) {
        for (j = 0; j < expected->count && expected->items[j].algorithm != r->o->digests[i]; ++j) {
        }
        if (j == expected->count)
            unchecked[count++] = r->o->digests[i];
    }
    return count;
}

/* Compares each expectation with its digest; answers the count that differ, their names in
 * names (at most 8, then "..."). */
static size_t compare(struct run *r, unsigned char (*whole)[DIGEST_MAX_SIZE],
                      struct check_result *checks, char *names, size_t names_size) {
    const struct expectations *expected = &r->o->expected;
    size_t i, j, failed = 0;
    for (i = 0; i < expected->count; ++i) {
        const struct expectation *e = &expected->items[i];
        for (j = 0; r->digests[j] != e->algorithm; ++j) {
        }
        checks[i].expected = e;
        checks[i].computed = e->segment == WHOLE_RANGE
                                 ? whole[j]
                                 : r->pieces[j] + (size_t)e->segment * DIGEST_MAX_SIZE;
        checks[i].match = memcmp(checks[i].computed, e->digest, e->algorithm->size) == 0;
        if (checks[i].match || failed++ >= 8)
            continue;
        if (names[0] != '\0')
            strncat(names, ", ", names_size - strlen(names) - 1);
        strncat(names, e->algorithm->name, names_size - strlen(names) - 1);
        if (e->segment != WHOLE_RANGE) {
            strncat(names, " of '", names_size - strlen(names) - 1);
            strncat(names, kn_shown(r->set->paths[e->segment]), names_size - strlen(names) - 1);
            strncat(names, "'", names_size - strlen(names) - 1);
        }
    }
    return failed;
}

/* Prints the report and answers KN_GO_ON, or KN_EXIT_FAILURE when anything differs (named on
 * standard error too), or when --strict finds a digest, or segments, that nothing checked. */
static int conclude(struct run *r, unsigned char (*whole)[DIGEST_MAX_SIZE]) {
    const size_t count = r->o->expected.count;
    struct check_result *checks = malloc((count > 0 ? count : 1) * sizeof *checks);
    const struct algorithm *unchecked[ALGORITHM_COUNT];
    char names[1024] = "";
    size_t failed, unchecked_count;
    int32_t unchecked_segments;
    int status = KN_GO_ON;
    if (checks == NULL)
        return kn_fail("out of memory");
    failed = compare(r, whole, checks, names, sizeof names);
    unchecked_count = list_unchecked(r, unchecked);
    r->report.subject.offset = r->start;
    r->report.subject.length = r->length;
    r->report.subject.whole = r->start == 0 && r->length == r->total;
    r->report.computed = whole;
    r->report.checks = checks;
    r->report.check_count = count;
    r->report.unchecked = unchecked;
    r->report.unchecked_count = unchecked_count;
    r->report.check_file = r->o->check != NULL ? r->check.shown : NULL;
    r->report.windows_compared = r->window_index;
    r->report.windows_differing = r->differing;
    r->report.windows_beyond = r->beyond;
    r->report.beyond_allowed = r->o->set.allow_gaps;
    r->report.differences = r->differences;
    r->report.difference_count = r->difference_count;
    write_report(&r->report);
    unchecked_segments = count_unchecked_segments(&r->report);
    free(checks);
    if (failed > 0) {
        kn_fail("%zu of %zu digests do not match: %s%s", failed, count, names,
                failed > 8 ? ", ..." : "");
        status = KN_EXIT_FAILURE;
    }
    if (r->differing > 0) {
        kn_fail("%" PRId64 " of %" PRId64 " windows differ from '%s'", r->differing,
                r->window_index, kn_shown(r->o->check_windows));
        status = KN_EXIT_FAILURE;
    }
    if (r->beyond > 0 && !r->o->set.allow_gaps) {
        kn_fail("the data ends before the window log '%s': %" PRId64
                " of its windows lie past its end",
                kn_shown(r->o->check_windows), r->beyond);
        status = KN_EXIT_FAILURE;
    }
    if (unchecked_count > 0 && r->o->set.strict) {
        kn_fail("stopped by --strict: %zu digest%s not checked", unchecked_count,
                unchecked_count == 1 ? " is" : "s are");
        status = KN_EXIT_FAILURE;
    }
    if (unchecked_segments > 0 && r->o->set.strict) {
        kn_fail("stopped by --strict: %" PRId32 " segment%s not checked", unchecked_segments,
                unchecked_segments == 1 ? " is" : "s are");
        status = KN_EXIT_FAILURE;
    }
    return status;
}

static void describe(struct run *r) {
    struct report *report = &r->report;
    report->format = r->o->format;
    report->subject.name = r->stream != NULL ? r->set->paths[0] : r->image;
    report->subject.image = r->image;
    report->subject.segments = r->stream != NULL ? r->stream->fileCount : 0;
    report->subject.partition = r->o->partition;
    report->digests = r->digests;
    report->digest_count = r->digest_count;
    report->listed = r->o->digest_count == 1 ? r->o->digests[0] : NULL;
    report->window_log = r->checking ? r->o->check_windows : NULL;
    report->window_columns = r->log.columns;
    report->window_column_count = r->log.column_count;
    report->stream = r->stream;
    report->paths = r->set->paths;
}

/* A file knverify reads or writes beside the data must never be one of the segments: the window
 * log, since opening it for writing would truncate the data; a check file or a window log to
 * check, which cannot describe itself. Asked of the names before the set is opened, and of the
 * open segments after. */
static int refuse_segment(const struct run *r, const char *path, const char *what,
                          const char *why) {
    int32_t segment;
    if (path == NULL || r->o->input || strcmp(path, "-") == 0)
        return KN_GO_ON;
    segment = kn_segment_of_path(r->set, r->stream, path);
    if (segment < 0)
        return KN_GO_ON;
    return kn_usage_error("the %s '%s' is segment %" PRId32 " of the set ('%s'); %s", what,
                          kn_shown(path), segment, kn_shown(r->set->paths[segment]), why);
}

static int refuse_segments(const struct run *r) {
    int status = refuse_segment(r, r->o->window_log, "window log",
                                "knverify never writes over "
                                "the data");
    if (status == KN_GO_ON)
        status = refuse_segment(r, r->o->check, "check file", "it cannot describe itself");
    if (status == KN_GO_ON)
        status = refuse_segment(r, r->o->check_windows, "window log", "it cannot describe itself");
    return status;
}

static int verify(struct run *r) {
    unsigned char whole[ALGORITHM_COUNT][DIGEST_MAX_SIZE];
    int status = resolve_range(r);
    size_t i;
    const struct algorithm *columns[ALGORITHM_COUNT];
    size_t column_count = 0;
    if (status == KN_GO_ON)
        status = name_image(r);
    if (status == KN_GO_ON)
        status = match_check(r);
    if (status == KN_GO_ON) {
        choose_digests(r);
        status = prepare(r);
    }
    if (status != KN_GO_ON)
        return status;
    for (i = 0; i < r->digest_count; ++i)
        if (r->windowed[i])
            columns[column_count++] = r->digests[i];
    if (r->writing && (status = window_writer_open(&r->writer, r->o->window_log, columns,
                                                   column_count)) != KN_GO_ON) {
        r->writing = 0;
        return status;
    }
    describe(r);
    status = digest_range(r, whole);
    if (r->writing && window_writer_close(&r->writer) != KN_GO_ON && status == KN_GO_ON)
        status = KN_EXIT_FAILURE;
    if (status == KN_GO_ON && r->checking)
        status = finish_log(r);
    return status == KN_GO_ON ? conclude(r, whole) : status;
}

/* The --check file's digest lines, and the window log's header, before the set is opened (and
 * once it is known that neither is one of the segments it names). */
static int read_logs(struct run *r) {
    int status = refuse_segments(r);
    if (status == KN_GO_ON && r->o->check != NULL)
        status = read_check_file(&r->check, r->o->check, r->o->requested);
    if (status == KN_GO_ON && r->o->check_windows != NULL) {
        status = window_log_open(&r->log, r->o->check_windows);
        r->checking = status == KN_GO_ON;
    }
    return status;
}

/* The segments, or standard input for the one FILE "-". */
static int open_data(struct run *r, FILES **stream) {
    int status;
    if (r->o->input)
        return KN_GO_ON;
    status = kn_open_set(r->set->paths, r->set->count, 0, stream);
    if (status == KN_GO_ON)
        status = kn_set_check(&r->o->set, r->set, (*stream)->fileSizes);
    if (status == KN_GO_ON) {
        r->stream = *stream;
        r->total = (*stream)->totalSize;
        status = refuse_segments(r);
    }
    return status;
}

static void release_run(struct run *r) {
    size_t i;
    window_log_close(&r->log);
    release_check_file(&r->check);
    free(r->differences);
    free(r->image);
    free(r->cuts);
    for (i = 0; i < ALGORITHM_COUNT; ++i)
        free(r->pieces[i]);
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
    r.total = -1;
    if (status == KN_GO_ON)
        status = parse_options(argc, argv, &o);
    if (status == KN_GO_ON && !o.input)
        status = kn_set_find(&o.set, &set);
    if (status == KN_GO_ON)
        status = read_logs(&r);
    if (status == KN_GO_ON)
        status = open_data(&r, &stream);
    if (status == KN_GO_ON) {
        r.writing = o.window_log != NULL;
        status = verify(&r);
    }
    release_run(&r);
    KNFileStreamClose(stream);
    kn_set_release(&set);
    release_options(&o);
    return kn_host_finish(status);
}
