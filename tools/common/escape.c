/* Escaping C-style. */
#define _POSIX_C_SOURCE 200809L

#include "common/escape.h"

#include <stdlib.h>
#include <string.h>

/* The escaped form of one byte into out (room for 4); answers its length. */
static size_t escape_byte(unsigned char c, char *out) {
    /* The two strings run in parallel: the index of a byte in the first picks its letter in the
       second, so '\n' at index 3 gives 'n'. A change to one needs the same change in the other. */
    static const char named[] = "\a\b\t\n\v\f\r";
    static const char letters[] = "abtnvfr";
    static const char digits[] = "0123456789abcdef";
    /* strchr also finds a string's terminator, so a zero byte is kept out of the search; it would
       otherwise match at index 7. */
    const char *which = c != '\0' ? strchr(named, c) : NULL;
    if (c == '\\') {
        out[0] = '\\';
        out[1] = '\\';
        return 2;
    }
    if (which != NULL) {
        out[0] = '\\';
        out[1] = letters[which - named];
        return 2;
    }
    /* The byte is unsigned, so those from 0x80 up fail this test and pass through. 0x1b splits
       into 1 and 11, which gives "\x1b". */
    if (c < 0x20 || c == 0x7f) {
        out[0] = '\\';
        out[1] = 'x';
        out[2] = digits[c >> 4];
        out[3] = digits[c & 15];
        return 4;
    }
    out[0] = (char)c;
    return 1;
}

void kn_put_escaped(FILE *out, const char *text) {
    const unsigned char *c;
    if (text == NULL)
        text = "(null)";
    for (c = (const unsigned char *)text; *c != '\0'; ++c) {
        char piece[4];
        fwrite(piece, 1, escape_byte(*c, piece), out);
    }
}

/* Escapes text into buffer, which has room for 4 bytes per byte of text and the terminator. */
static void escape_into(const char *text, char *buffer) {
    const unsigned char *c;
    size_t used = 0;
    for (c = (const unsigned char *)text; *c != '\0'; ++c)
        used += escape_byte(*c, buffer + used);
    buffer[used] = '\0';
}

char *kn_escaped(const char *text) {
    size_t length;
    char *buffer;
    if (text == NULL)
        text = "(null)";
    length = strlen(text);
    /* Keeps 4 * length + 1 from wrapping round to a buffer too small for the text. */
    if (length > (((size_t)-1) - 1) / 4)
        return NULL;
    buffer = malloc(4 * length + 1);
    if (buffer != NULL)
        escape_into(text, buffer);
    return buffer;
}

#define SHOWN_SLOTS 8

struct shown_slot {
    char *text;
    size_t size;
};

static __thread struct shown_slot shown_slots[SHOWN_SLOTS];
static __thread unsigned shown_next;

const char *kn_shown(const char *text) {
    /* The counter moves on even when the call fails later. Its wrap to 0 keeps the turn, since 8
       divides the range of unsigned. */
    struct shown_slot *slot = &shown_slots[shown_next++ % SHOWN_SLOTS];
    size_t need;
    if (text == NULL)
        text = "(null)";
    need = strlen(text);
    if (need > (((size_t)-1) - 1) / 4)
        return "(?)";
    need = 4 * need + 1;
    /* A slot starts with a null text and size 0, and need is at least 1, so the first use
       allocates. Later uses only ever grow it. */
    if (slot->size < need) {
        char *grown = realloc(slot->text, need);
        /* A failed realloc leaves the old block in place, and the slot still describes it
           correctly for a later turn. */
        if (grown == NULL)
            return "(?)";
        slot->text = grown;
        slot->size = need;
    }
    escape_into(text, slot->text);
    return slot->text;
}
