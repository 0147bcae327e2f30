/* knverify's parts: the digests (digest.h), the pipeline that feeds them (pipeline.h), the
 * expected digests (expect.h), the window logs (windows.h), the command line (options.c) and
 * the report of the results (report.c), on the hosts' shared layer (tools/common). */
#ifndef KNVERIFY_H
#define KNVERIFY_H

#include "common/digest.h"
#include "expect.h"

#include "common/escape.h"
#include "common/host.h"
#include "common/set.h"

#include "KN_Tool.h"

#include <stddef.h>
#include <stdint.h>

enum output_format { FORMAT_TEXT, FORMAT_SUM, FORMAT_JSON };

/* ---- options.c ---- */

struct options {
    struct kn_set_request set;
    /* --digest, in the order given; `requested` marks them by index into algorithms[]. */
    const struct algorithm *digests[ALGORITHM_COUNT];
    size_t digest_count;
    int requested[ALGORITHM_COUNT];
    struct expectations expected; /* --expect, then the --check file's */
    const char *check, *window_log, *check_windows;
    const char *name; /* --name: what to call the image */
    int input;        /* the one FILE is "-": standard input */
    int64_t window, offset, length, sector_size;
    int have_offset, have_length;
    int partition; /* --partition N, 0 without it */
    enum output_format format;
};

/* Fills *o. KN_GO_ON, or the exit status once --help or --version answered or a usage
 * error is written. The --check file is read later (read_check_file), once the set is known. */
int parse_options(int argc, char **argv, struct options *o);
void release_options(struct options *o);

/* ---- report.c ---- */

/* What was digested, for the report. */
struct subject {
    const char *name;  /* the first segment, as given; the image's name for standard input */
    const char *image; /* the image's name, as a list of the whole image names it */
    int32_t segments;  /* 0 for standard input */
    int partition;     /* the partition digested, 0 for none */
    int64_t offset, length;
    int whole; /* the range is the whole stream */
};

struct check_result {
    const struct expectation *expected;
    const unsigned char *computed;
    int match;
};

/* A window that differs from the log, or lies on one side of it only. */
struct window_difference {
    int64_t index, start, end;
    int64_t log_end;           /* the log's end of this window; -1 when the log lacks it */
    int64_t missing_from_data; /* windows the log has past the end of the data */
    unsigned digests;          /* bit j: the log's column j differs */
};

struct report {
    enum output_format format;
    struct subject subject;
    const struct algorithm *const *digests;
    size_t digest_count;
    const struct algorithm *listed; /* --format=sum: the one digest listed */
    unsigned char (*computed)[DIGEST_MAX_SIZE];
    const struct check_result *checks;
    size_t check_count;
    const char *check_file;                   /* --check's file as shown, or NULL */
    const struct algorithm *const *unchecked; /* digests of --digest that nothing checks */
    size_t unchecked_count;
    /* --check-windows, when log != NULL */
    const char *window_log;
    const struct algorithm *const *window_columns;
    size_t window_column_count;
    int64_t windows_compared, windows_differing;
    int64_t windows_beyond;                      /* the log's windows past the end of the data */
    int beyond_allowed;                          /* --allow-gaps: the data may end before the log */
    const struct window_difference *differences; /* for --json; text reports them as found */
    size_t difference_count;
    const FILES *stream;
    char *const *paths;
};

/* The most segments that some digest's segment lines leave out, where no line of that digest
 * for the whole data was checked either: data that nothing checked (0 when none is). */
int32_t count_unchecked_segments(const struct report *r);

/* Writes the whole report on standard output. */
void write_report(const struct report *r);

/* Writes one differing window as a text line (as soon as it is found). */
void write_window_difference(const struct report *r, const struct window_difference *d);

#endif
