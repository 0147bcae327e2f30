/* TEMPORARY: stand-ins for the 1.3.0 exports until the library has them; deleted then. */
#ifndef KN_PYTHON_PENDING_H
#define KN_PYTHON_PENDING_H

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define KN_SEGMENT_STRAY 6

/* When the open fails, the paths are tried in order and *failed gets the index of the first one
   that cannot be used. It stays -1 on success, or when each path passes its trial. */
static inline FILES *KNFileStreamOpen2(const char *const *paths, int32_t count, const char *mode,
                                       int32_t *failed) {
    FILES *files = KNFileStreamOpen(paths, count, mode);
    int error = errno;
    int32_t i;
    *failed = -1;
    for (i = 0; files == NULL && i < count; ++i) {
        struct stat status;
        /* O_NONBLOCK keeps the trial from hanging on a FIFO that has no writer. */
        const int fd = open(paths[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int bad = fd < 0;
        if (!bad) {
            bad = fstat(fd, &status) != 0 || (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode));
            close(fd);
        }
        if (bad) {
            *failed = i;
            break;
        }
    }
    /* The caller gets errno as the library's open left it, since the trials may have changed it. */
    errno = error;
    return files;
}

static inline char **KNFindFileSegments2(const char *first, int32_t *count, char **failed) {
    char **found = KNFindFileSegments(first, count);
    int error = errno;
    struct stat status;
    *failed = NULL;
    /* If the first part answers stat, the blame moves to a later one. ENOMEM says nothing about
       the paths, so first is then named without a stat. */
    if (found == NULL && error != ENOMEM && stat(first, &status) == 0)
        *failed = strdup("a later part");
    else if (found == NULL)
        *failed = strdup(first);
    errno = error;
    return found;
}

static inline char *KNSegmentSetName(const char *first) {
    const char *slash = strrchr(first, '/');
    /* Only a last suffix that begins with a digit is cut: "/a/disk.raw.001" gives "disk.raw",
       while "disk.raw" stays whole. */
    char *name = strdup(slash != NULL ? slash + 1 : first), *dot = strrchr(name, '.');
    if (dot != NULL && dot[1] >= '0' && dot[1] <= '9')
        *dot = '\0';
    return name;
}

static inline char *KNSegmentProblemText(const KNSegmentProblem *p) {
    char text[600];
    switch (p->kind) {
    case KN_SEGMENT_GAP:
        /* A count of 1 reads "1 part follows it", a count of 3 "3 parts follow it". */
        snprintf(text, sizeof text,
                 "the set has a gap: '%s' is missing, and %" PRId64 " part%s follow%s it", p->name,
                 p->count, p->count == 1 ? "" : "s", p->count == 1 ? "s" : "");
        break;
    case KN_SEGMENT_SHORT:
        snprintf(text, sizeof text,
                 "'%s' is shorter than the first part: %" PRId64 " bytes, not %" PRId64 " bytes",
                 p->name, p->count, p->expected);
        break;
    default:
        snprintf(text, sizeof text, "'%s': problem %d", p->name, (int)p->kind);
    }
    return strdup(text);
}

#endif
