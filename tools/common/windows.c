/* Window logs: writing them, reading them back row by row, and naming where a window lies. */
#define _POSIX_C_SOURCE 200809L

#include "common/windows.h"

#include "common/escape.h"
#include "common/host.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

static int cannot_write_log(struct window_writer *w, int error) {
    return kn_fail("cannot write the window log '%s': %s", kn_shown(w->path), strerror(error));
}

/* Keeps the path pointer itself, so the string must outlive the writer: later messages still name
   it. The column pointers are copied into a fixed array, so column_count may not exceed
   WINDOW_LOG_MAX_COLUMNS; nothing here checks that. */
int window_writer_open(struct window_writer *w, const char *path,
                       const struct algorithm *const *columns, size_t column_count) {
    size_t i;
    w->path = path;
    w->rows = 0;
    w->column_count = column_count;
    for (i = 0; i < column_count; ++i)
        w->columns[i] = columns[i];
    w->file = fopen(path, "w");
    if (w->file == NULL)
        return cannot_write_log(w, errno);
    fputs("start,end", w->file);
    for (i = 0; i < column_count; ++i)
        fprintf(w->file, ",%s", columns[i]->name);
    /* The results of the header's earlier writes are not looked at. A failed write leaves the
       stream's error indicator set, and window_writer_close tests it before it reports success. */
    if (fputc('\n', w->file) == EOF) {
        const int status = cannot_write_log(w, errno);
        fclose(w->file);
        /* With file NULL a later window_writer_close returns at once instead of closing the same
           stream twice. */
        w->file = NULL;
        return status;
    }
    return KN_GO_ON;
}

/* digests[i] must belong to columns[i], since the column supplies the size that to_hex converts.
   For the window [0, 4096) with two digests the row is "0,4096,", the first digest in hex, a comma
   and the second in hex. */
int window_writer_row(struct window_writer *w, int64_t start, int64_t end,
                      const unsigned char *const *digests) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    fprintf(w->file, "%" PRId64 ",%" PRId64, start, end);
    for (i = 0; i < w->column_count; ++i) {
        to_hex(digests[i], w->columns[i]->size, hex);
        fputc(',', w->file);
        fputs(hex, w->file);
    }
    if (fputc('\n', w->file) == EOF)
        return cannot_write_log(w, errno);
    ++w->rows;
    return KN_GO_ON;
}

int window_writer_close(struct window_writer *w) {
    int status = KN_GO_ON;
    if (w->file == NULL)
        return KN_GO_ON;
    /* ferror finds a write that failed earlier, fflush one that fails now. The indicator carries
       no cause of its own, so EIO stands in where errno is 0. */
    if (ferror(w->file) || fflush(w->file) != 0)
        status = cannot_write_log(w, errno != 0 ? errno : EIO);
    /* The stream is closed even after a failure, which releases the descriptor; the status check
       keeps a second message from following the first. */
    if (fclose(w->file) != 0 && status == KN_GO_ON)
        status = cannot_write_log(w, errno);
    w->file = NULL;
    return status;
}

/* ---- reading ---- */

static int not_a_log(struct window_log *log, const char *why) {
    kn_fail("%s:%ld: %s", kn_shown(log->path), log->lines.number, why);
    return KN_EXIT_USAGE;
}

static int cannot_read(const char *path, int error) {
    return kn_fail("cannot read '%s': %s", kn_shown(path), strerror(error));
}

/* The next line, or NULL at the end of the file, after a failed read (log->failed set) or at a
 * line too long for a window log (log->too_long set). */
static char *next_line(struct window_log *log) {
    switch (kn_lines_next(&log->lines)) {
    case KN_LINE_READ:
        return log->lines.text;
    case KN_LINE_FAILED:
        /* no_line takes failed == 0 for "no read error", so a failure that left errno at 0 has to
           be stored as something else. */
        log->failed = errno != 0 ? errno : EIO;
        return NULL;
    case KN_LINE_TOO_LONG:
        log->too_long = 1;
        return NULL;
    case KN_LINE_END:
        break;
    }
    return NULL;
}

/* Why next_line answered NULL: the exit status once the message for a failed read or a long
 * line is written, or KN_GO_ON at the end of the file. */
static int no_line(struct window_log *log) {
    if (log->failed != 0)
        return cannot_read(log->path, log->failed);
    if (log->too_long)
        return not_a_log(log, "a line of more than 64 KiB: not a window log");
    return KN_GO_ON;
}

/* A decimal position of the row, then a comma (or the end for the last field). */
static const char *read_position(const char *text, int64_t *value) {
    int64_t v = 0;
    const char *c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        /* Tests before multiplying, because signed overflow is undefined. With v at
           922337203685477580 a next digit of 7 is still accepted and gives INT64_MAX; for 8 the
           limit drops to 922337203685477579 and the position is refused. */
        if (v > (INT64_MAX - (*c - '0')) / 10)
            return NULL;
        v = v * 10 + (*c - '0');
    }
    if (c == text || *c != ',')
        return NULL;
    *value = v;
    return c + 1;
}

static int parse_row(struct window_log *log, const char *text, struct window_row *row) {
    size_t i;
    if (strlen(text) != log->lines.length)
        return -1; /* a NUL byte inside */
    if ((text = read_position(text, &row->start)) == NULL ||
        (text = read_position(text, &row->end)) == NULL || row->end <= row->start)
        return -1;
    for (i = 0; i < log->column_count; ++i) {
        const char *comma = strchr(text, ',');
        const size_t n = comma != NULL ? (size_t)(comma - text) : strlen(text);
        /* A comma has to follow every digest but the last. With two columns, a row with one digest
           fails at i = 0 for want of a comma, and one with three fails at i = 1 because a comma is
           there. */
        if ((comma == NULL) != (i + 1 == log->column_count) ||
            parse_hex(text, n, log->columns[i]->size, row->digests[i]) != 0)
            return -1;
        text += n + (comma != NULL);
    }
    return 0;
}

static int read_header(struct window_log *log, const char *text) {
    const char *name;
    if (strncmp(text, "start,end,", 10) != 0)
        return -1;
    for (name = text + 10; *name != '\0';) {
        const char *comma = strchr(name, ',');
        const size_t n = comma != NULL ? (size_t)(comma - name) : strlen(name);
        const struct algorithm *algorithm = find_algorithm(name, n);
        size_t i;
        if (algorithm == NULL || log->column_count == WINDOW_LOG_MAX_COLUMNS)
            return -1;
        /* A digest named twice is refused by comparing table pointers. */
        for (i = 0; i < log->column_count; ++i)
            if (log->columns[i] == algorithm)
                return -1;
        log->columns[log->column_count++] = algorithm;
        name += n;
        /* Steps over the comma and refuses a header that ends in one; without this test the loop
           would end there and accept it. */
        if (comma != NULL && *++name == '\0')
            return -1;
    }
    return log->column_count > 0 ? 0 : -1;
}

/* The error returns close nothing, so the caller releases the file and the line buffer with
   window_log_close after a failure too. */
int window_log_open(struct window_log *log, const char *path) {
    const char *text;
    int status;
    memset(log, 0, sizeof *log);
    log->path = path;
    log->file = fopen(path, "r");
    if (log->file == NULL)
        return cannot_read(path, errno);
    if (kn_lines_open(&log->lines, log->file) != 0)
        return kn_fail("out of memory");
    text = next_line(log);
    if (text == NULL && (status = no_line(log)) != KN_GO_ON)
        return status;
    if (text == NULL || read_header(log, text) != 0)
        return not_a_log(log, "not a window log: its first line is not \"start,end,\" and "
                              "digest names");
    text = next_line(log);
    if (text == NULL && (status = no_line(log)) != KN_GO_ON)
        return status;
    if (text == NULL)
        return not_a_log(log, "the window log holds no window");
    if (parse_row(log, text, &log->next) != 0)
        return not_a_log(log, "not a window row (start,end and one digest per column)");
    /* The first row is read ahead because its length defines the window size for the whole log. It
       is held in log->next until the first window_log_next hands it out. */
    log->have_next = 1;
    log->size = log->next.end - log->next.start;
    log->first = log->next.start;
    return KN_GO_ON;
}

int window_log_next(struct window_log *log, struct window_row *row) {
    const char *text;
    if (log->have_next) {
        *row = log->next;
        log->have_next = 0;
        log->previous_end = row->end;
        return 1;
    }
    text = next_line(log);
    if (text == NULL)
        return no_line(log) != KN_GO_ON ? -1 : 0;
    if (parse_row(log, text, row) != 0) {
        not_a_log(log, "not a window row (start,end and one digest per column)");
        return -1;
    }
    /* With a size of 100, the rows 0-100, 100-200, 200-250 pass. A row 200-320 is too long, one
       starting at 210 leaves a gap, and whatever follows 200-250 is refused because short_seen is
       set. The caller's row has been overwritten by then, even though the answer is -1. */
    if (log->short_seen || row->start != log->previous_end || row->end - row->start > log->size) {
        not_a_log(log, "this window does not follow the one before it (windows of one size, "
                       "each from the end of the one before; only the last may be shorter)");
        return -1;
    }
    log->short_seen = row->end - row->start < log->size;
    log->previous_end = row->end;
    return 1;
}

void window_log_close(struct window_log *log) {
    if (log->file != NULL)
        fclose(log->file);
    kn_lines_close(&log->lines);
    log->file = NULL;
}

/* ---- where a window lies ---- */

/* Each segment the span covers, from the one that holds its first byte to the one that holds its
 * last (the library says which: empty segments hold none), with the offsets within it. */
void describe_span(FILE *out, const FILES *stream, char *const *paths, int64_t start, int64_t end) {
    int32_t first, last, i, pieces = 0;
    int64_t offset, last_offset;
    /* The end is exclusive, so the last byte is at end - 1. An empty span, or an end that cannot
       be located, writes nothing at all. */
    if (end <= start || KNFileStreamLocate(stream, start, &first, &offset) != 0 ||
        KNFileStreamLocate(stream, end - 1, &last, &last_offset) != 0)
        return;
    for (i = first; i <= last; ++i) {
        /* For segments of 100 bytes and the span [50, 250): segment 0 from 50 to 100, segment 1
           from 0 to 100, segment 2 from 0 to 50. The last byte, 249, lies at offset 49, and adding
           1 makes the end exclusive again. */
        const int64_t from = i == first ? offset : 0;
        const int64_t to = i == last ? last_offset + 1 : stream->fileSizes[i];
        if (to <= from)
            continue;
        /* Counts pieces written, not segments passed, since empty segments in between are skipped. */
        if (pieces > 0)
            fputs(i == last ? " and " : ", ", out);
        fputs("in '", out);
        kn_put_escaped(out, paths[i]);
        fprintf(out, "' (segment %" PRId32 ") from offset %" PRId64 " to %" PRId64, i, from, to);
        ++pieces;
    }
}
