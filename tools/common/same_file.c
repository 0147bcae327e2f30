/* Telling whether a file is one of the segments. */
#define _POSIX_C_SOURCE 200809L

#include "common/same_file.h"

#include <stdio.h>

/* Two nodes of one device are two inodes: the device number tells them apart from two devices. */
static int same_file(const struct stat *a, const struct stat *b) {
    if (S_ISBLK(a->st_mode) && S_ISBLK(b->st_mode))
        return a->st_rdev == b->st_rdev;
    if (S_ISCHR(a->st_mode) && S_ISCHR(b->st_mode))
        return a->st_rdev == b->st_rdev;
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

static int segment_status(const struct kn_set *set, const FILES *stream, int32_t index,
                          struct stat *status) {
    if (stream != NULL)
        return fstat(fileno(stream->files[index]), status);
    return stat(set->paths[index], status);
}

int32_t kn_segment_of_status(const struct kn_set *set, const FILES *stream,
                             const struct stat *status) {
    const int32_t count = stream != NULL ? stream->fileCount : set->count;
    int32_t i;
    for (i = 0; i < count; ++i) {
        struct stat segment;
        if (segment_status(set, stream, i, &segment) == 0 && same_file(&segment, status))
            return i;
    }
    return -1;
}

int32_t kn_segment_of_path(const struct kn_set *set, const FILES *stream, const char *path) {
    struct stat status;
    if (stat(path, &status) != 0)
        return -1;
    return kn_segment_of_status(set, stream, &status);
}

int32_t kn_segment_of_descriptor(const struct kn_set *set, const FILES *stream, int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0)
        return -1;
    return kn_segment_of_status(set, stream, &status);
}
