/* The hex dump: lines of 16 bytes, the position, the bytes in two groups of 8, the printable
 * ones; a run of identical lines shows once, then a "*", as hexdump -C shows it. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include <inttypes.h>
#include <string.h>

/* Formats bytes for stdout, with the struct carrying state from call to call: the position width,
   set once from the last position (at least 8 digits), and the last full line, so a run of repeats
   is recognised across chunks. Calls go hex_start, hex_write as often as needed, then hex_finish.
   Each chunk but the last must be a multiple of 16 bytes, or a short line lands mid-dump. */
void hex_start(struct hex_dump *dump, int64_t totalSize) {
    uint64_t largest = totalSize > 0 ? (uint64_t)totalSize - 1 : 0;
    memset(dump, 0, sizeof *dump);
    dump->width = 1;
    while (largest >>= 4)
        ++dump->width;
    if (dump->width < 8)
        dump->width = 8;
}

static int write_line(const struct hex_dump *dump, const unsigned char *bytes, uint32_t count,
                      int64_t position) {
    static const char digits[] = "0123456789abcdef";
    char text[128];
    uint32_t i;
    size_t length =
        (size_t)snprintf(text, sizeof text, "%0*" PRIx64 " ", dump->width, (uint64_t)position);
    for (i = 0; i < 16; ++i) {
        if (i == 8)
            text[length++] = ' ';
        text[length++] = ' ';
        /* Missing bytes become blanks, which keeps the text column of a short line aligned. */
        text[length++] = i < count ? digits[bytes[i] >> 4] : ' ';
        text[length++] = i < count ? digits[bytes[i] & 15] : ' ';
    }
    memcpy(text + length, "  |", 3);
    length += 3;
    for (i = 0; i < count; ++i)
        text[length++] = bytes[i] >= 0x20 && bytes[i] < 0x7f ? (char)bytes[i] : '.';
    text[length++] = '|';
    text[length++] = '\n';
    return fwrite(text, 1, length, stdout) == length ? 0 : -1;
}

int hex_write(struct hex_dump *dump, const unsigned char *bytes, uint32_t count, int64_t position) {
    uint32_t line;
    for (line = 0; line < count; line += 16) {
        const uint32_t size = count - line < 16 ? count - line : 16;
        const unsigned char *at = bytes + line;
        if (size == 16 && dump->have_previous && memcmp(at, dump->previous, 16) == 0) {
            if (!dump->squeezing && fwrite("*\n", 1, 2, stdout) != 2)
                return -1;
            dump->squeezing = 1;
            /* Remembered so that hex_finish can print the run's last line. */
            dump->previous_position = position + line;
            continue;
        }
        if (write_line(dump, at, size, position + line) != 0)
            return -1;
        dump->squeezing = 0;
        dump->have_previous = size == 16;
        memcpy(dump->previous, at, size);
    }
    return 0;
}

int hex_finish(struct hex_dump *dump) {
    if (!dump->squeezing)
        return 0;
    dump->squeezing = 0;
    return write_line(dump, dump->previous, 16, dump->previous_position);
}
