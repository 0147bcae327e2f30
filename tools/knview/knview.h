/* knview's parts: its options, the copy of the range, the list of --info and the hex dump. What
 * every host does (messages, numbers, the set, opening it, the bar) is in tools/common. */
#ifndef KNVIEW_H
#define KNVIEW_H

#include "KN_Tool.h"
#include "common/host.h"
#include "common/set.h"

#include <stdint.h>
#include <stdio.h>

/* ---- options.c ---- */

struct options {
    int64_t offset, length, start, sector_size;
    int have_offset, have_length, have_start;
    int hex, lock, info;
    int partition; /* --partition N, 0 without it */
    struct kn_set_request set;
    /* What --offset and --length count within, set once the stream is open: the stream, or
     * with --partition the partition's bytes. */
    int64_t area_start, area_size;
};

/* Fills *o; returns KN_EXIT_OK after --help or --version, KN_EXIT_USAGE or KN_EXIT_FAILURE when
 * it cannot go on (the message is written), else KN_GO_ON. o->set is released with
 * kn_set_request_release. */
int parse_options(int argc, char **argv, struct options *o);

/* ---- copy.c ---- */

/* Copies the range from the stream's position to standard output, raw or as a hex dump, with
 * the progress bar; a --length past the end copies what there is and fails. A failed read
 * writes the bytes before the failure, then names the segment. KN_GO_ON or KN_EXIT_FAILURE
 * with the message written. */
int copy_range(FILES *stream, const struct options *o, const struct kn_set *set);

/* ---- info.c ---- */

/* Measures the segments for --info, one at a time, holding none of them open, into *sizes
 * (released with free, also on failure). KN_GO_ON, or KN_EXIT_FAILURE with the segment that
 * cannot be opened named. */
int measure_set(const struct kn_set *set, int64_t **sizes);

/* Lists the segments (index, start, size, path) and the total. */
void print_info(const struct kn_set *set, const int64_t *sizes);

/* Lists the partition table under the segments: number, start, end and length in sectors, the
 * segments each partition spans and its description; or says that the set has none. The stream
 * is opened for it and closed. KN_GO_ON, or KN_EXIT_FAILURE once the reason is written. */
int print_partitions(const struct kn_set *set, int64_t sector_size);

/* ---- hexdump.c ---- */

struct hex_dump {
    int width;                  /* hex digits of the position column */
    unsigned char previous[16]; /* the last full line seen */
    int have_previous, squeezing;
    int64_t previous_position;
};

/* A dump of a stream of totalSize bytes: its position column is as wide as the largest
 * position needs, at least 8 digits. */
void hex_start(struct hex_dump *dump, int64_t totalSize);

/* Writes the lines of count bytes at stream position `position`; count is a multiple of 16
 * except for the last call. A run of identical lines shows as its first and a line "*". Returns
 * 0, or -1 when standard output fails. */
int hex_write(struct hex_dump *dump, const unsigned char *bytes, uint32_t count, int64_t position);

/* Shows the last line when it stood in a run of repeats. Returns 0 or -1 as hex_write. */
int hex_finish(struct hex_dump *dump);

#endif
