/* Escaping C-style. */
#define _POSIX_C_SOURCE 200809L

#include "common/escape.h"

#include <stdlib.h>
#include <string.h>

/* The byte as "\xNN" into out; answers 4. */
static size_t hex_escape(unsigned char c, char *out) {
    static const char digits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = digits[c >> 4];
    out[3] = digits[c & 15];
    return 4;
}

/* The escaped form of an ASCII byte into out (room for 4); answers its length. */
static size_t escape_ascii(unsigned char c, char *out) {
    static const char named[] = "\a\b\t\n\v\f\r";
    static const char letters[] = "abtnvfr";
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
    if (c < 0x20 || c == 0x7f)
        return hex_escape(c, out);
    out[0] = (char)c;
    return 1;
}

static int is_continuation(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

/* The length of the well-formed UTF-8 sequence of two bytes or more that text begins with (no
 * overlong form, no surrogate, nothing past U+10FFFF), or 0. */
static size_t utf8_length(const unsigned char *text) {
    const unsigned char lead = text[0];
    size_t length, i;
    unsigned char low = 0x80, high = 0xbf; /* the range of the second byte */
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    else
        return 0;
    if (lead == 0xe0)
        low = 0xa0;
    else if (lead == 0xed)
        high = 0x9f;
    else if (lead == 0xf0)
        low = 0x90;
    else if (lead == 0xf4)
        high = 0x8f;
    if (text[1] < low || text[1] > high)
        return 0;
    for (i = 2; i < length; ++i)
        if (!is_continuation(text[i]))
            return 0;
    return length;
}

/* The escaped form of the character that text begins with into out (room for 4 bytes for each
 * byte it takes); *taken is how many bytes of text it takes. A C1 control, as a byte of its own
 * (an 8-bit terminal obeys 0x9b as it does ESC [) or encoded in UTF-8 (U+0080 to U+009F), is
 * escaped byte by byte, and so is every byte that begins no well-formed UTF-8 character. */
static size_t escape_character(const unsigned char *text, char *out, size_t *taken) {
    const size_t length = text[0] < 0x80 ? 1 : utf8_length(text);
    size_t used = 0, i;
    *taken = length > 0 ? length : 1;
    if (length == 1)
        return escape_ascii(text[0], out);
    if (length == 0 || (text[0] == 0xc2 && text[1] <= 0x9f)) {
        for (i = 0; i < *taken; ++i)
            used += hex_escape(text[i], out + used);
        return used;
    }
    memcpy(out, text, length);
    return length;
}

void kn_put_escaped(FILE *out, const char *text) {
    const unsigned char *c;
    size_t taken;
    if (text == NULL)
        text = "(null)";
    for (c = (const unsigned char *)text; *c != '\0'; c += taken) {
        char piece[16];
        fwrite(piece, 1, escape_character(c, piece, &taken), out);
    }
}

void kn_put_json_string(FILE *out, const char *text) {
    const unsigned char *c;
    if (text == NULL) {
        fputs("null", out);
        return;
    }
    fputc('"', out);
    for (c = (const unsigned char *)text; *c != '\0';) {
        const size_t length = *c < 0x80 ? 1 : utf8_length(c);
        if (*c == '"' || *c == '\\')
            fprintf(out, "\\%c", *c);
        else if (*c < 0x20 || *c == 0x7f || length == 0)
            fprintf(out, "\\u%04x", *c);
        else
            fwrite(c, 1, length, out);
        c += length > 0 ? length : 1;
    }
    fputc('"', out);
}

/* Escapes text into buffer, which has room for 4 bytes per byte of text and the terminator. */
static void escape_into(const char *text, char *buffer) {
    const unsigned char *c;
    size_t used = 0, taken;
    for (c = (const unsigned char *)text; *c != '\0'; c += taken)
        used += escape_character(c, buffer + used, &taken);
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

/* A slot of at least need bytes, or NULL when memory runs out. */
static char *next_slot(size_t need) {
    struct shown_slot *slot = &shown_slots[shown_next++ % SHOWN_SLOTS];
    if (slot->size < need) {
        char *grown = realloc(slot->text, need);
        if (grown == NULL)
            return NULL;
        slot->text = grown;
        slot->size = need;
    }
    return slot->text;
}

const char *kn_shown(const char *text) {
    size_t length;
    char *slot;
    if (text == NULL)
        text = "(null)";
    length = strlen(text);
    if (length > (((size_t)-1) - 8) / 4 || (slot = next_slot(4 * length + 1)) == NULL)
        return "(?)";
    escape_into(text, slot);
    return slot;
}

/* A byte a shell takes as part of a word, wherever it stands, without quotes. */
static int is_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("/._-+,:=@%", c) != NULL;
}

/* text in single quotes, a quote in it as '\''. */
static void quote_into(const char *text, char *out) {
    *out++ = '\'';
    for (; *text != '\0'; ++text) {
        if (*text == '\'') {
            memcpy(out, "'\\''", 4);
            out += 4;
        } else {
            *out++ = *text;
        }
    }
    *out++ = '\'';
    *out = '\0';
}

/* text as $'...', the shell's own C-style escapes, a quote in it as \'. */
static void dollar_quote_into(const char *text, char *out) {
    const unsigned char *c;
    size_t taken;
    *out++ = '$';
    *out++ = '\'';
    for (c = (const unsigned char *)text; *c != '\0'; c += taken) {
        if (*c == '\'') {
            *out++ = '\\';
            *out++ = '\'';
            taken = 1;
        } else {
            out += escape_character(c, out, &taken);
        }
    }
    *out++ = '\'';
    *out = '\0';
}

/* Whether the terminal needs a byte of text escaped (a backslash apart, which quotes keep). */
static int needs_escapes(const char *text) {
    const unsigned char *c;
    size_t taken;
    for (c = (const unsigned char *)text; *c != '\0'; c += taken) {
        char piece[16];
        const size_t length = escape_character(c, piece, &taken);
        if (*c != '\\' && (length != taken || memcmp(piece, c, taken) != 0))
            return 1;
    }
    return 0;
}

int kn_shows_as_is(const char *text) {
    return text == NULL || !needs_escapes(text);
}

const char *kn_shell_word(const char *text) {
    const char *prefix;
    size_t length, i;
    int plain = 1;
    char *slot;
    if (text == NULL)
        text = "(null)";
    prefix = text[0] == '-' ? "./" : ""; /* never taken for an option */
    length = strlen(text);
    if (length > (((size_t)-1) - 8) / 4 || (slot = next_slot(4 * length + 8)) == NULL)
        return "(?)";
    strcpy(slot, prefix);
    for (i = 0; i < length; ++i)
        plain = plain && is_plain(text[i]);
    if (plain && length > 0)
        strcpy(slot + strlen(prefix), text);
    else if (needs_escapes(text))
        dollar_quote_into(text, slot + strlen(prefix));
    else
        quote_into(text, slot + strlen(prefix));
    return slot;
}
