/* The segments knview reads: the set a single FILE begins, room for their descriptors, and an
 * opening that says which segment failed and why. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

static int cannot_open(const char *path, const char *reason) {
    fputs("knview: cannot open '", stderr);
    put_name(stderr, path);
    fprintf(stderr, "': %s\n", reason);
    return EXIT_TROUBLE;
}

/* Only a regular file begins a set: a device such as /dev/sda or /dev/sda1 is read alone, never
 * followed by /dev/sdb or /dev/sda2. */
int find_segments(const struct options *o, struct segment_set *set) {
    struct stat status;
    set->paths = o->files;
    set->count = o->file_count;
    set->found = 0;
    if (o->file_count > 1) {
        warn_about_order(o->files, o->file_count);
        return KEEP_GOING;
    }
    if (o->single || stat(o->files[0], &status) != 0 || !S_ISREG(status.st_mode))
        return KEEP_GOING; /* opening names what is wrong with it */
    set->paths = KNFindFileSegments(o->files[0], &set->count);
    if (set->paths == NULL)
        return cannot_open(o->files[0], strerror(errno));
    set->found = 1;
    return KEEP_GOING;
}

void release_segments(struct segment_set *set) {
    int32_t i;
    if (!set->found)
        return;
    for (i = 0; i < set->count; ++i)
        KNCallStdFree(set->paths[i]);
    KNCallStdFree(set->paths);
    set->found = 0;
}

/* The descriptors open now, the standard streams among them, up to the soft limit. */
static rlim_t open_descriptors(rlim_t soft) {
    rlim_t count = 0, fd;
    const rlim_t scan = soft == RLIM_INFINITY || soft > 1u << 20 ? 1u << 20 : soft;
    for (fd = 0; fd < scan; ++fd)
        if (fcntl((int)fd, F_GETFD) != -1)
            ++count;
    return count;
}

/* What the stream needs: one descriptor per segment, beside those already open. */
static rlim_t descriptors_needed(int32_t count, rlim_t soft) {
    return (rlim_t)count + open_descriptors(soft);
}

/* which: "hard limit" when the hard one stops knview, "limit" when the opening met the soft one. */
static void too_many_segments(int32_t count, rlim_t needed, const char *which, rlim_t limit) {
    fprintf(stderr,
            "knview: %" PRId32 " segments need %ju open files, but the %s is %ju; raise it "
            "with 'ulimit -n %ju'\n",
            count, (uintmax_t)needed, which, (uintmax_t)limit, (uintmax_t)needed);
}

/* Raises the soft limit to what the set needs, never past the hard one. Descriptors are counted
 * only when the limit is close: a scan up to a limit of a million would cost more than the
 * opening. */
static int make_room(int32_t count) {
    struct rlimit limit;
    rlim_t needed;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return KEEP_GOING; /* opening will tell */
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (rlim_t)count + 256)
        return KEEP_GOING;
    needed = descriptors_needed(count, limit.rlim_cur);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
        return KEEP_GOING;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        too_many_segments(count, needed, "hard limit", limit.rlim_max);
        return EXIT_TROUBLE;
    }
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fprintf(stderr, "knview: cannot raise the limit of open files to %ju: %s\n",
                (uintmax_t)needed, strerror(errno));
        return EXIT_TROUBLE;
    }
    return KEEP_GOING;
}

/* Opens path as the stream does, without blocking on a FIFO; 0, or the errno that stops it. */
static int probe_segment(const char *path) {
    struct stat status;
    int failure = 0;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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

/* The stream answers only an errno: the probe finds the segment it belongs to. */
static int report_open_failure(const struct segment_set *set, int failure) {
    struct rlimit limit;
    int32_t i;
    if (failure == EMFILE && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        too_many_segments(set->count, descriptors_needed(set->count, limit.rlim_cur), "limit",
                          limit.rlim_cur);
        return EXIT_TROUBLE;
    }
    for (i = 0; i < set->count; ++i) {
        const int reason = probe_segment(set->paths[i]);
        if (reason > 0)
            return cannot_open(set->paths[i], strerror(reason));
        if (reason < 0)
            return cannot_open(set->paths[i], "neither a regular file nor a block device");
    }
    fprintf(stderr, "knview: cannot open the %" PRId32 " segments as one stream: %s\n", set->count,
            strerror(failure));
    return EXIT_TROUBLE;
}

int open_segments(const struct segment_set *set, FILES **stream) {
    int status = make_room(set->count);
    if (status != KEEP_GOING)
        return status;
    *stream = KNFileStreamOpen((const char *const *)set->paths, set->count, "rb");
    return *stream != NULL ? KEEP_GOING : report_open_failure(set, errno);
}

int32_t segment_at(const FILES *stream, int64_t position) {
    int32_t i;
    int64_t start = 0;
    for (i = 0; i + 1 < stream->fileCount; ++i) {
        if (position < start + stream->fileSizes[i])
            return i;
        start += stream->fileSizes[i];
    }
    return i;
}
