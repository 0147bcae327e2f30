/* knview's parts: options and numbers, the segment set and its opening, names as shown, the
 * list of --info, the hex dump and the progress bar. */
#ifndef KNVIEW_H
#define KNVIEW_H

#include "KN_Tool.h"

#include <stdint.h>
#include <stdio.h>

enum { EXIT_TROUBLE = 1, EXIT_USAGE = 2, KEEP_GOING = -1 };

/* ---- options.c ---- */

struct options {
    int64_t offset, length, start;
    int have_offset, have_length, have_start;
    int hex, lock, info, single;
    char **files;
    int file_count;
};

/* Fills *o; returns 0 after --help or --version, EXIT_USAGE or EXIT_TROUBLE when it cannot go
 * on (the message is written), else KEEP_GOING. o->files is released with free. */
int parse_options(int argc, char **argv, struct options *o);

/* ---- names.c ---- */

/* Writes name with its control bytes and backslashes escaped C-style ("\n", "\x1b", "\\"), so
 * that a name always stays on one line; every other byte goes out as it is. */
void put_name(FILE *out, const char *name);

/* Warns on standard error when the counters of consecutive names (the digits, or else the
 * letters, at the end of a file name) are out of ascending order or skip one. */
void warn_about_order(char *const *paths, int count);

/* ---- segments.c ---- */

struct segment_set {
    char **paths;
    int32_t count;
    int found; /* paths came from KNFindFileSegments and are released with KNCallStdFree */
};

/* The segments to read: the FILEs as given, or, for a single regular FILE without --single, the
 * set it begins. KEEP_GOING, or EXIT_TROUBLE with the message written. */
int find_segments(const struct options *o, struct segment_set *set);
void release_segments(struct segment_set *set);

/* Raises the descriptor limit for the set and opens it; on failure names the segment and the
 * reason. KEEP_GOING, or EXIT_TROUBLE with the message written. */
int open_segments(const struct segment_set *set, FILES **stream);

/* The index of the segment that holds the stream position `position` (the last one at its
 * end). */
int32_t segment_at(const FILES *stream, int64_t position);

/* ---- info.c ---- */

/* --info: lists the segments (index, start, size, path) and the total from stat, without
 * holding any of them open. KEEP_GOING, or EXIT_TROUBLE with the segment that cannot be read
 * named, and nothing listed. */
int print_info(const struct segment_set *set);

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

/* ---- progress.c ---- */

/* The bar on standard error, when more than 64 MiB are copied and standard error is a
 * terminal. Its line is ended whenever knview stops, by a signal too. */
struct progress {
    int active, shown;
    int64_t done, total;
};

void progress_start(struct progress *p, int64_t total);
void progress_advance(struct progress *p, uint32_t count);
/* Ends an unfinished bar's line, so that a message starts on a line of its own. */
void progress_break(struct progress *p);

#endif
