/* Numbers on a host's command line, with units and sectors, and sizes in its messages.
 *
 *   [+|-] (decimal | 0x hexadecimal) [K | KiB | M | MiB | G | GiB | T | TiB | s]
 *
 * K to T (and KiB to TiB) are powers of 1024; s counts sectors of the size the host is given
 * (512 by default in knview's --sector-size). Nothing may stand before or after the number:
 * " 5", "1k", "1KB", "1.5M" and "0x" are refused. */
#ifndef KN_COMMON_NUMBERS_H
#define KN_COMMON_NUMBERS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads text, the value of the option named option, into *value. Returns KN_GO_ON, or
 * KN_EXIT_USAGE once it has written one of the usage errors
 *   "OPTION: 'TEXT' is not a number (decimal, or hexadecimal after 0x, with an optional suffix
 *    K, M, G, T or s)"
 *   "OPTION: 'TEXT' is too large"
 * the second for a value beyond the int64_t range (-2^63 itself is taken). */
int kn_parse_number(const char *option, const char *text, uint64_t sector_size, int64_t *value);

/* Reads the text of --sector-size (NULL for the default, 512) into *sector_size, which the suffix
 * s of the other numbers then counts in. Returns KN_GO_ON, or KN_EXIT_USAGE once it has
 * written a usage error (kn_parse_number's, or "--sector-size must be at least 1"). */
int kn_parse_sector_size(const char *text, int64_t *sector_size);

/* A number option of a host, read once the sector size is known: its name, its text (NULL when
 * it was not given: the value is then left alone) and where its value goes. */
struct kn_number_option {
    const char *name;
    const char *text;
    int64_t *value;
};

/* Reads --sector-size first (kn_parse_sector_size), since the other numbers may count in
 * sectors, then each of the count numbers that was given. Returns KN_GO_ON, or KN_EXIT_USAGE once
 * the first usage error is written. */
int kn_parse_numbers(const char *sector_size_text, int64_t *sector_size,
                     const struct kn_number_option *numbers, size_t count);

/* Writes bytes as a count with its unit for a message into buffer: "512 bytes", "1 byte",
 * "10485760 bytes (10 MiB)" when a binary unit divides it, "5000000 bytes (4.8 MiB)" otherwise
 * from 1 MiB on. Answers buffer. 48 bytes are always enough. */
char *kn_format_size(char *buffer, size_t size, int64_t bytes);

#ifdef __cplusplus
}
#endif

#endif
