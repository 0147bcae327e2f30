/* Opening a set as one stream, and naming the segment that fails: KNFileStreamOpen2 tells which
 * one, and its errno why:
 *   "cannot open 'PATH': No such file or directory"        (ENOENT, EACCES, ELOOP, ...)
 *   "cannot open 'PATH': Is a directory"
 *   "cannot open 'PATH': neither a regular file nor a block device"   (a FIFO, a character
 *                                                                      device: ESPIPE)
 *   "cannot open 'PATH': No such device or address"        (a socket)
 *   "N segments need M open files, but the limit is L; raise it with 'ulimit -n M'"   (EMFILE)
 * and when no segment is to blame: "out of memory", or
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

/* Writes "cannot open 'PATH': REASON" for a segment that a stream could not take, failure being
 * the opening's errno. Returns KN_EXIT_FAILURE. */
int kn_cannot_open_segment(const char *path, int failure);

#ifdef __cplusplus
}
#endif

#endif
