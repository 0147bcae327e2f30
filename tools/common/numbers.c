/* Numbers with units and sectors. */
#define _POSIX_C_SOURCE 200809L

#include "common/numbers.h"

#include "common/escape.h"
#include "common/host.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

/* Reads the digits of one base from text on into *magnitude and answers where they end; *over
 * is set past 2^64 - 1. */
static const char *read_digits(const char *text, unsigned base, uint64_t *magnitude, int *over) {
    static const char hex[] = "0123456789abcdef";
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        const char *digit = strchr(hex, *text >= 'A' && *text <= 'F' ? *text + ('a' - 'A') : *text);
        /* Any character outside the table counts as base itself, so one test ends the number both
           there and at a digit too large for the base, such as 'a' in decimal. */
        const unsigned d = digit != NULL ? (unsigned)(digit - hex) : base;
        if (d >= base)
            break;
        /* Tested before multiplying, as the product could wrap unnoticed. The scan still goes on
           to the last digit, so the caller finds the suffix where it really starts. */
        if (value > (UINT64_MAX - d) / base)
            *over = 1;
        value = value * base + d;
    }
    *magnitude = value;
    return text;
}

/* The multiplier a suffix names, or 0 for none known. */
static uint64_t unit_of(const char *suffix, uint64_t sector_size) {
    static const char *const binary[] = {"K", "M", "G", "T"};
    static const char *const binary_long[] = {"KiB", "MiB", "GiB", "TiB"};
    unsigned i;
    if (*suffix == '\0')
        return 1;
    if (strcmp(suffix, "s") == 0)
        return sector_size;
    /* Suffixes match whole and in this case only: "M" and "MiB" give 1 << 20, while "k" and "KB"
       give 0. */
    for (i = 0; i < 4; ++i)
        if (strcmp(suffix, binary[i]) == 0 || strcmp(suffix, binary_long[i]) == 0)
            return (uint64_t)1 << (10 * (i + 1));
    return 0;
}

/* Takes an optional sign, an optional 0x, at least one digit and a suffix: "0x10K" is 16 * 1024 =
   16384. *value is written only on success. */
int kn_parse_number(const char *option, const char *text, uint64_t sector_size, int64_t *value) {
    const int negative = text[0] == '-';
    const char *digits = text + (text[0] == '-' || text[0] == '+');
    const int is_hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const char *first = digits + (is_hex ? 2 : 0);
    uint64_t magnitude, unit;
    int over = 0;
    const char *suffix = read_digits(first, is_hex ? 16 : 10, &magnitude, &over);
    const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    /* With no digits, as in "0x", suffix still equals first and unit_of is not called. */
    if (suffix == first || (unit = unit_of(suffix, sector_size)) == 0)
        return kn_usage_error("%s: '%s' is not a number (decimal, or hexadecimal after 0x, with "
                              "an optional suffix K, M, G, T or s)",
                              option, kn_shown(text));
    /* Dividing the limit avoids overflow in the product. For T the positive limit is 8388607, so
       "8388608T" is too large, while "-8388608T" is exactly -2^63 and passes. */
    if (over || magnitude > limit / unit)
        return kn_usage_error("%s: '%s' is too large", option, kn_shown(text));
    magnitude *= unit;
    /* -2^63 has no positive counterpart, so the negation goes through magnitude - 1. */
    if (!negative)
        *value = (int64_t)magnitude;
    else
        *value = magnitude == 0 ? 0 : -(int64_t)(magnitude - 1) - 1;
    return KN_GO_ON;
}

char *kn_format_size(char *buffer, size_t size, int64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const uint64_t magnitude = bytes < 0 ? 0 : (uint64_t)bytes;
    int unit = -1;
    /* Climbs to the largest unit that fits at least once; unit stays -1 below 1 KiB. The widest
       shift is 60, within the 64 bits. */
    while (unit + 1 < 6 && magnitude >> (10 * (unit + 2)) != 0)
        ++unit;
    /* Must come first: with unit at -1 the later branches would index before units[]. */
    if (bytes < 0 || magnitude < ((uint64_t)1 << 10)) {
        snprintf(buffer, size, "%" PRId64 " byte%s", bytes, bytes == 1 ? "" : "s");
    } else if (magnitude % ((uint64_t)1 << (10 * (unit + 1))) == 0) {
        snprintf(buffer, size, "%" PRId64 " bytes (%" PRIu64 " %s)", bytes,
                 magnitude >> (10 * (unit + 1)), units[unit]);
    } else if (magnitude >= ((uint64_t)1 << 20)) {
        /* An inexact size gets a rounded figure only from 1 MiB up: 1572864 shows "(1.5 MiB)", but
           1536 just "1536 bytes". */
        snprintf(buffer, size, "%" PRId64 " bytes (%.1f %s)", bytes,
                 (double)magnitude / (double)((uint64_t)1 << (10 * (unit + 1))), units[unit]);
    } else {
        snprintf(buffer, size, "%" PRId64 " bytes", bytes);
    }
    return buffer;
}

int kn_parse_sector_size(const char *text, int64_t *sector_size) {
    *sector_size = 512;
    /* An option not given keeps the default of 512. */
    if (text == NULL)
        return KN_GO_ON;
    /* The sector size is not known yet, so the suffix s counts as 1 here: "512s" is 512. */
    if (kn_parse_number("--sector-size", text, 1, sector_size) != KN_GO_ON)
        return KN_EXIT_USAGE;
    return *sector_size < 1 ? kn_usage_error("--sector-size must be at least 1") : KN_GO_ON;
}

int kn_parse_numbers(const char *sector_size_text, int64_t *sector_size,
                     const struct kn_number_option *numbers, size_t count) {
    /* Read before the other numbers, whose suffix s depends on it: with 4096, "8s" is 32768. */
    int status = kn_parse_sector_size(sector_size_text, sector_size);
    size_t i;
    /* Stops at the first bad number, with the earlier values already stored; an option with NULL
       text leaves its value untouched. */
    for (i = 0; i < count && status == KN_GO_ON; ++i)
        if (numbers[i].text != NULL)
            status = kn_parse_number(numbers[i].name, numbers[i].text, (uint64_t)*sector_size,
                                     numbers[i].value);
    return status;
}
