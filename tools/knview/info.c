/* --info: the list of a set's segments, their starts and sizes, taken from stat alone. No part
 * stays open, so a set of any size is listed under any limit of open files, and a segment that
 * could not be opened is named as the opening would name it. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include "common/escape.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

static int cannot_open(const char *path, const char *reason) {
    return kn_fail("cannot open '%s': %s", kn_shown(path), reason);
}

/* A block device's size is where its end lies: it is opened for that alone, and closed. */
static int device_size(const char *path, int64_t *size) {
    int fd;
    off_t end;
    int failure;
    do
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    end = lseek(fd, 0, SEEK_END);
    failure = end < 0 ? errno : 0;
    close(fd);
    *size = (int64_t)end;
    return failure;
}

/* The size of one segment, or the message that names what keeps it from being read, in the
 * order that opening it would meet them: the path, the permission, what the file is. */
static int measure(const char *path, int64_t *size) {
    struct stat status;
    int failure;
    if (stat(path, &status) != 0)
        return cannot_open(path, strerror(errno));
    if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0)
        return cannot_open(path, strerror(errno));
    if (S_ISREG(status.st_mode)) {
        *size = (int64_t)status.st_size;
        return KN_GO_ON;
    }
    if (S_ISDIR(status.st_mode))
        return cannot_open(path, strerror(EISDIR));
    if (S_ISSOCK(status.st_mode))
        return cannot_open(path, strerror(ENXIO)); /* what opening a socket answers */
    if (!S_ISBLK(status.st_mode))
        return cannot_open(path, "neither a regular file nor a block device");
    failure = device_size(path, size);
    return failure == 0 ? KN_GO_ON : cannot_open(path, strerror(failure));
}

int measure_set(const struct kn_set *set, int64_t **sizes) {
    int32_t i;
    int status = KN_GO_ON;
    *sizes = malloc(sizeof **sizes * (size_t)set->count);
    if (*sizes == NULL)
        return kn_fail("out of memory");
    for (i = 0; i < set->count && status == KN_GO_ON; ++i)
        status = measure(set->paths[i], &(*sizes)[i]);
    return status;
}

void print_info(const struct kn_set *set, const int64_t *sizes) {
    int64_t start = 0;
    int32_t i;
    printf("segment %15s %15s  path\n", "start", "size");
    for (i = 0; i < set->count; ++i) {
        printf("%7" PRId32 " %15" PRId64 " %15" PRId64 "  ", i, start, sizes[i]);
        kn_put_escaped(stdout, set->paths[i]);
        putchar('\n');
        start += sizes[i];
    }
    printf("  total %15s %15" PRId64 "\n", "", start);
}
