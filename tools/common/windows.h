/* Window logs: the digests of each window of a set, as CSV. The header line is
 * "start,end,ALGO...", then one row per window with its start, its end (exclusive; both stream
 * positions) and one column per digest. --window-log writes one; --check-windows compares the
 * data against one and says where each differing window lies in the segments. */
#ifndef KN_COMMON_WINDOWS_H
#define KN_COMMON_WINDOWS_H

#include "KN_Tool.h"
#include "common/digest.h"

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

/* Creates the log (truncating it) and writes its header. 0, or EXIT_TROUBLE with the message. */
int window_writer_open(struct window_writer *w, const char *path,
                       const struct algorithm *const *columns, size_t column_count);
/* One row; 0, or -1 with the message written. */
int window_writer_row(struct window_writer *w, int64_t start, int64_t end,
                      const unsigned char *const *digests);
/* Closes the log; 0, or -1 with the message written (a failure to write shows here too). */
int window_writer_close(struct window_writer *w);

/* ---- checking ---- */

struct window_row {
    int64_t start, end;
    unsigned char digests[WINDOW_LOG_MAX_COLUMNS][DIGEST_MAX_SIZE];
};

struct window_log {
    FILE *file;
    const char *path;
    long line;
    char *text;
    size_t text_size;
    const struct algorithm *columns[WINDOW_LOG_MAX_COLUMNS];
    size_t column_count;
    int64_t size;  /* the window size: the first row's length */
    int64_t first; /* the first row's start */
    struct window_row next;
    int64_t previous_end;
    int have_next, short_seen;
};

/* Opens the log and reads its header and first row: the columns, the window size and where the
 * windows begin. 0; EXIT_TROUBLE when it cannot be read; EXIT_USAGE when it is no window log. */
int window_log_open(struct window_log *log, const char *path);
/* The next row: 1, 0 at the end of the log, -1 for a row that does not follow (message
 * written). */
int window_log_next(struct window_log *log, struct window_row *row);
void window_log_close(struct window_log *log);

/* Writes "in 'NAME' (segment K) from offset A to B", one piece per segment that the stream
 * range [start, end) spans, joined with ", " and "and"; paths[i] names segment i. */
void describe_span(FILE *out, const FILES *stream, char *const *paths, int64_t start, int64_t end);

#endif
