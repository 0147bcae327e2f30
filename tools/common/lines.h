/* Reading a text file a line at a time, with a bound on a line's length: a file that is no text
 * (/dev/zero, an image given by mistake) is refused at its first long line instead of filling
 * memory with one line that never ends.
 *
 *   struct kn_lines lines;
 *   if (kn_lines_open(&lines, file) != 0) ... out of memory
 *   while ((status = kn_lines_next(&lines)) == KN_LINE_READ)
 *       ... lines.text, lines.length, lines.number ...
 *   kn_lines_close(&lines);   (the FILE stays the caller's) */
#ifndef KN_COMMON_LINES_H
#define KN_COMMON_LINES_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest line taken, without its end: longer than any line of a log or a digest list. */
enum { KN_LINE_MAX = 64 * 1024 };

enum kn_line_status {
    KN_LINE_READ,     /* a line is in text */
    KN_LINE_END,      /* the end of the file */
    KN_LINE_FAILED,   /* a read failed: errno says why */
    KN_LINE_TOO_LONG, /* the line number `number` runs past KN_LINE_MAX bytes */
};

struct kn_lines {
    FILE *file;
    char *text;    /* the line without "\n" or "\r\n", NUL-terminated */
    size_t length; /* its bytes; fewer than strlen finds when it holds a NUL byte */
    long number;   /* its number, from 1 */
};

/* 0, or -1 with errno ENOMEM. */
int kn_lines_open(struct kn_lines *lines, FILE *file);
enum kn_line_status kn_lines_next(struct kn_lines *lines);
void kn_lines_close(struct kn_lines *lines);

#ifdef __cplusplus
}
#endif

#endif
