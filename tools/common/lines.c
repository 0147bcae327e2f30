/* Lines read with getc_unlocked, which costs little beside the parsing of each line, up to a
 * bound. */
#define _POSIX_C_SOURCE 200809L

#include "common/lines.h"

#include <errno.h>
#include <stdlib.h>

int kn_lines_open(struct kn_lines *lines, FILE *file) {
    lines->file = file;
    lines->length = 0;
    lines->number = 0;
    lines->text = malloc(KN_LINE_MAX + 2);
    if (lines->text == NULL) {
        errno = ENOMEM;
        return -1;
    }
    lines->text[0] = '\0';
    return 0;
}

enum kn_line_status kn_lines_next(struct kn_lines *lines) {
    size_t length = 0;
    int c;
    /* One byte more than the bound, for the "\r" that a "\r\n" end drops. */
    while ((c = getc_unlocked(lines->file)) != EOF && c != '\n') {
        if (length == KN_LINE_MAX + 1) {
            ++lines->number;
            return KN_LINE_TOO_LONG;
        }
        lines->text[length++] = (char)c;
    }
    if (c == EOF && (ferror(lines->file) || length == 0)) {
        lines->length = 0;
        lines->text[0] = '\0';
        return ferror(lines->file) ? KN_LINE_FAILED : KN_LINE_END;
    }
    if (length > 0 && lines->text[length - 1] == '\r')
        --length;
    if (length > KN_LINE_MAX) {
        ++lines->number;
        return KN_LINE_TOO_LONG;
    }
    lines->text[length] = '\0';
    lines->length = length;
    ++lines->number;
    return KN_LINE_READ;
}

void kn_lines_close(struct kn_lines *lines) {
    free(lines->text);
    lines->text = NULL;
}
