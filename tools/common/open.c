/* Opening a set, and naming the segment that fails. */
#define _POSIX_C_SOURCE 200809L

#include "common/open.h"

#include "common/descriptors.h"
#include "common/escape.h"
#include "common/host.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <string.h>

int kn_probe_segment(const char *path) {
    struct stat status;
    int failure = 0, fd;
    do
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    if (fstat(fd, &status) != 0)
        failure = errno;
    else if (S_ISDIR(status.st_mode))
        failure = EISDIR;
    else if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode))
        failure = -1;
    close(fd);
    return failure;
}

int kn_explain_open_failure(char *const *paths, int32_t count, int spare, int failure) {
    int32_t i;
    if (failure == EMFILE)
        return kn_report_descriptor_limit(count, spare);
    for (i = 0; i < count; ++i) {
        const int reason = kn_probe_segment(paths[i]);
        if (reason == EMFILE)
            return kn_report_descriptor_limit(count, spare);
        if (reason > 0)
            return kn_fail("cannot open '%s': %s", kn_shown(paths[i]), strerror(reason));
        if (reason < 0)
            return kn_fail("cannot open '%s': neither a regular file nor a block device",
                           kn_shown(paths[i]));
    }
    /* The stream says ESPIPE for a segment that is neither; a probe that passes all means the
     * segment changed in between. */
    return kn_fail("cannot open the %" PRId32 " segments as one stream: %s", count,
                   strerror(failure));
}

int kn_open_set(char *const *paths, int32_t count, int spare, FILES **stream) {
    const int status = kn_make_room(count, spare);
    *stream = NULL;
    if (status != KN_GO_ON)
        return status;
    *stream = KNFileStreamOpen((const char *const *)paths, count, "rb");
    return *stream != NULL ? KN_GO_ON : kn_explain_open_failure(paths, count, spare, errno);
}

int32_t kn_segment_at(const FILES *stream, int64_t position) {
    int64_t start = 0;
    int32_t i;
    for (i = 0; i + 1 < stream->fileCount; ++i) {
        if (position < start + stream->fileSizes[i])
            return i;
        start += stream->fileSizes[i];
    }
    return i;
}
