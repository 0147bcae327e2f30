/* Window logs: the digests of each window of a set, as CSV. The header line is
 * "start,end,ALGO...", then one row per window with its start, its end (exclusive; both stream
 * positions) and one column per digest. --window-log writes one; --check-windows compares the
 * data against one and says where each differing window lies in the segments. */
#ifndef KN_COMMON_WINDOWS_H
#define KN_COMMON_WINDOWS_H

#include "KN_Tool.h"
#include "common/digest.h"
#include "common/lines.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum { WINDOW_LOG_MAX_COLUMNS = 16 };

/* ---- writing ---- */

struct window_writer {
    FILE *file;
    const char *path;
    const struct algorithm *columns[WINDOW_LOG_MAX_COLUMNS];
    size_t column_count;
    int64_t rows;
};

/* Creates the log (truncating it) and writes its header. Each of these answers KN_GO_ON, or
 * KN_EXIT_FAILURE once the message is written. */
int window_writer_open(struct window_writer *w, const char *path,
                       const struct algorithm *const *columns, size_t column_count);
/* One row. */
int window_writer_row(struct window_writer *w, int64_t start, int64_t end,
                      const unsigned char *const *digests);
/* Closes the log (a failure of an earlier write shows here too). */
int window_writer_close(struct window_writer *w);

/* ---- checking ---- */

struct window_row {
    int64_t start, end;
    unsigned char digests[WINDOW_LOG_MAX_COLUMNS][DIGEST_MAX_SIZE];
};

struct window_log {
    FILE *file;
    const char *path;
    struct kn_lines lines;
    const struct algorithm *columns[WINDOW_LOG_MAX_COLUMNS];
    size_t column_count;
    int64_t size;  /* the window size: the first row's length */
    int64_t first; /* the first row's start */
    struct window_row next;
    int64_t previous_end;
    int have_next, short_seen;
    int failed, too_long; /* a read failed (its errno), a line was too long */
};

/* Opens the log and reads its header and first row: the columns, the window size and where the
 * windows begin. KN_GO_ON; KN_EXIT_FAILURE when it cannot be read; KN_EXIT_USAGE when it is no
 * window log (a line of more than KN_LINE_MAX bytes among them). Messages written. */
int window_log_open(struct window_log *log, const char *path);
/* The next row: 1, 0 at the end of the log, -1 for a row that does not follow or cannot be read
 * (message written). */
int window_log_next(struct window_log *log, struct window_row *row);
void window_log_close(struct window_log *log);

/* Writes "in 'NAME' (segment K) from offset A to B", one piece per segment that the stream
 * range [start, end) spans, joined with ", " and "and"; paths[i] names segment i. */
void describe_span(FILE *out, const FILES *stream, char *const *paths, int64_t start, int64_t end);

#endif
