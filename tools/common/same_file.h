/* Whether a file a host is about to write (its output, a log) is one of the segments it reads, so
 * that it never writes over the data. A file is a segment when it is the same file (device and
 * inode: the same name, another name or a hard link for it, a symbolic link or a /proc/self/fd
 * alias that leads to it), for a block or character device the same device (the device number:
 * another node made for it with mknod), or a loop device and the file it reads (a segment that
 * /dev/loop0 reads, or the file behind a segment that is /dev/loop0).
 *
 *   const int32_t k = kn_segment_of_path(&set, stream, log_path);
 *   if (k >= 0)
 *       return kn_fail("the log '%s' is segment %" PRId32 " of the set ('%s') ...", ...);
 *
 * With an open stream (not NULL), the segments are the files it holds open (fstat of each), so
 * that a name that now leads elsewhere cannot hide one; without one (knview --info), they are
 * the set's paths, each looked up with stat. A segment whose status cannot be read matches
 * nothing. Each call costs one status look-up per segment, and for a loop device one question
 * to it (opened alone, without a wait, where it is not open already). */
#ifndef KN_COMMON_SAME_FILE_H
#define KN_COMMON_SAME_FILE_H

#include "KN_Tool.h"
#include "common/set.h"

#include <sys/stat.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The index of the first segment that the file of `status` is, or -1 when it is none. A status
 * alone cannot tell the file behind a loop device: kn_segment_of_path and
 * kn_segment_of_descriptor can. */
int32_t kn_segment_of_status(const struct kn_set *set, const FILES *stream,
                             const struct stat *status);

/* The same for the file that path leads to (stat, links followed): -1 when it is none, or when
 * path names nothing (a log not created yet). */
int32_t kn_segment_of_path(const struct kn_set *set, const FILES *stream, const char *path);

/* The same for the file open on descriptor fd (fstat): -1 when it is none, or fd is not open. */
int32_t kn_segment_of_descriptor(const struct kn_set *set, const FILES *stream, int fd);

#ifdef __cplusplus
}
#endif

#endif
