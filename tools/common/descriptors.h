/* Room for a set's descriptors: a stream holds one open descriptor per segment, so a host raises
 * its soft limit of open files (ulimit -n) before it opens a large set, under one policy:
 * - the need is one descriptor per segment, plus those already open, plus the host's spare ones
 *   (knmount's /dev/fuse and its workers' clones), plus 8 for what every host opens beside the
 *   segments (the set check's listing and its read of the first segment, the C library's own);
 * - the soft limit is raised to the need, never lowered, and never past the hard limit;
 * - when the hard limit is too low, the host stops with the 'ulimit -n' line that would do.
 * Descriptors are counted only when the limit is close: a scan up to a limit of a million would
 * cost more than the opening. */
#ifndef KN_COMMON_DESCRIPTORS_H
#define KN_COMMON_DESCRIPTORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raises the soft limit for count segments and spare more descriptors. Returns KN_GO_ON, or
 * KN_EXIT_FAILURE once it has written
 *   "N segments need M open files, but the hard limit is H; raise it with 'ulimit -n M'"
 * or "cannot raise the limit of open files to M: REASON". */
int kn_make_room(int32_t count, int spare);

/* The message for an opening that met the limit all the same (EMFILE): "N segments need M open
 * files, but the limit is L; raise it with 'ulimit -n M'". Returns KN_EXIT_FAILURE. */
int kn_report_descriptor_limit(int32_t count, int spare);

#ifdef __cplusplus
}
#endif

#endif
