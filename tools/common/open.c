/* Opening a set, and naming the segment that fails. */
#define _POSIX_C_SOURCE 200809L

#include "common/open.h"

#include "common/descriptors.h"
#include "common/escape.h"
#include "common/host.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>

/* Turns a list of paths into one stream, or into a single written message chosen from errno and
   the index of the segment that failed. */
int kn_cannot_open_segment(const char *path, int failure) {
    if (failure == ESPIPE) /* what the stream answers for a segment it cannot measure */
        return kn_fail("cannot open '%s': neither a regular file nor a block device",
                       kn_shown(path));
    return kn_fail("cannot open '%s': %s", kn_shown(path), strerror(failure));
}

int kn_open_set(char *const *paths, int32_t count, int spare, FILES **stream) {
    const int status = kn_make_room(count, spare);
    /* Stays -1 unless the opening names a segment, so 0 can mean the first path. */
    int32_t failed = -1;
    int failure;
    *stream = NULL;
    if (status != KN_GO_ON)
        return status;
    *stream = KNFileStreamOpen2((const char *const *)paths, count, "rb", &failed);
    if (*stream != NULL)
        return KN_GO_ON;
    /* Saved at once, since the calls that write the message may change errno. */
    failure = errno;
    /* Tested before the segment's index: running out of descriptors concerns the whole set, even
       if one path was being opened then. */
    if (failure == EMFILE)
        return kn_report_descriptor_limit(count, spare);
    if (failed >= 0)
        return kn_cannot_open_segment(paths[failed], failure);
    if (failure == ENOMEM)
        return kn_fail("out of memory");
    return kn_fail("cannot open the %" PRId32 " segments as one stream: %s", count,
                   strerror(failure));
}
