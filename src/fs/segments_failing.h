/* Discovery that also tells which name it failed on. Never installed and never exported: the
 * library's own hosts that carry its sources (the Python extension) use it to name the right
 * segment in an error. C linkage, so that C callers can use it too. */
#ifndef KN_SEGMENTS_FAILING_H
#define KN_SEGMENTS_FAILING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As KNFindFileSegments, and when it fails because the status of a name could not be read,
 * *failedPath (when failedPath is not null) is a new string holding that name (firstPath
 * itself, or the later name the walk stopped at), released with free; otherwise, and on
 * success, NULL. errno is KNFindFileSegments'. */
char **kn_find_file_segments(const char *firstPath, int32_t *count, char **failedPath)
#ifdef __cplusplus
    noexcept
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
