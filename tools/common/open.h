/* Opening a set as one stream, and saying which segment failed and why. The stream answers only
 * an errno; these probe the segments, without blocking on a FIFO, to name the one it belongs to:
 *   "cannot open 'PATH': No such file or directory"        (ENOENT, EACCES, ELOOP, ...)
 *   "cannot open 'PATH': Is a directory"
 *   "cannot open 'PATH': neither a regular file nor a block device"   (a FIFO, a socket, a
 *                                                                      character device)
 *   "N segments need M open files, but the limit is L; raise it with 'ulimit -n M'"   (EMFILE)
 * and only when no segment is to blame (the system ran out of memory, say):
 *   "cannot open the N segments as one stream: REASON" */
#ifndef KN_COMMON_OPEN_H
#define KN_COMMON_OPEN_H

#include "KN_Tool.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes room for the descriptors (kn_make_room, with spare), then opens the count paths as one
 * stream into *stream. Returns KN_GO_ON, or KN_EXIT_FAILURE once the reason is written
 * (*stream is then NULL). */
int kn_open_set(char *const *paths, int32_t count, int spare, FILES **stream);

/* Writes why KNFileStreamOpen failed with failure (its errno) on the count paths. Returns
 * KN_EXIT_FAILURE. */
int kn_explain_open_failure(char *const *paths, int32_t count, int spare, int failure);

/* Opens path as the stream does, without waiting on a FIFO, and answers 0 when the stream could
 * take it, else the errno that stops it, or -1 for neither a regular file nor a block device. */
int kn_probe_segment(const char *path);

/* The index of the segment that holds stream position `position` (the last one at its end). */
int32_t kn_segment_at(const FILES *stream, int64_t position);

#ifdef __cplusplus
}
#endif

#endif
