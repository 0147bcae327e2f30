/* The soft limit of open files, raised for a set. */
#define _POSIX_C_SOURCE 200809L

#include "common/descriptors.h"

#include "common/host.h"

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <string.h>

/* The descriptors open now, the standard streams among them, up to the soft limit. */
static rlim_t open_descriptors(rlim_t soft) {
    rlim_t count = 0, fd;
    const rlim_t scan = soft == RLIM_INFINITY || soft > 1u << 20 ? 1u << 20 : soft;
    for (fd = 0; fd < scan; ++fd)
        if (fcntl((int)fd, F_GETFD) != -1)
            ++count;
    return count;
}

/* Descriptors a host opens beside the segments once they are open: the set check's listing of
 * the directory and its read of the first segment, and what the C library opens on its own (a
 * message catalogue for strerror). A limit raised to the segments alone would fail those. */
#define DESCRIPTORS_BESIDE 8

static rlim_t descriptors_needed(int32_t count, int spare, rlim_t soft) {
    return (rlim_t)count + (rlim_t)(spare > 0 ? spare : 0) + DESCRIPTORS_BESIDE +
           open_descriptors(soft);
}

/* which: "hard limit" when the hard one stops the host, "limit" when the opening met the soft. */
static int too_many_segments(int32_t count, rlim_t needed, const char *which, rlim_t limit) {
    return kn_fail("%" PRId32 " segments need %ju open files, but the %s is %ju; raise it with "
                   "'ulimit -n %ju'",
                   count, (uintmax_t)needed, which, (uintmax_t)limit, (uintmax_t)needed);
}

int kn_make_room(int32_t count, int spare) {
    struct rlimit limit;
    rlim_t needed;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return KN_GO_ON; /* opening will tell */
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (rlim_t)count +
                                                                 (rlim_t)(spare > 0 ? spare : 0) +
                                                                 DESCRIPTORS_BESIDE + 256)
        return KN_GO_ON;
    needed = descriptors_needed(count, spare, limit.rlim_cur);
    if (limit.rlim_cur >= needed)
        return KN_GO_ON;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
        return too_many_segments(count, needed, "hard limit", limit.rlim_max);
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return kn_fail("cannot raise the limit of open files to %ju: %s", (uintmax_t)needed,
                       strerror(errno));
    return KN_GO_ON;
}

int kn_report_descriptor_limit(int32_t count, int spare) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return kn_fail("cannot open the %" PRId32 " segments: %s", count, strerror(EMFILE));
    return too_many_segments(count, descriptors_needed(count, spare, limit.rlim_cur), "limit",
                             limit.rlim_cur);
}
