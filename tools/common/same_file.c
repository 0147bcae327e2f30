/* Telling whether a file is one of the segments. */
#define _GNU_SOURCE

#include "common/same_file.h"

#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>

/* A file by its identity: its device and inode, for a device node the device it stands for,
 * and for a loop device also the file it reads and writes (0 and 0 for none). */
struct identity {
    struct stat status;
    dev_t backing_device;
    ino_t backing_inode;
};

/* The kernel tells a loop device's file by its device number in its own encoding. */
static dev_t kernel_device(unsigned long long encoded) {
    return makedev((unsigned)((encoded & 0xfff00) >> 8),
                   (unsigned)((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

/* Fills identity->status from fd, or from path when fd is -1 (opening a loop device for its
 * file alone); 0, or -1 when the status cannot be read. */
static int identify(const char *path, int fd, struct identity *identity) {
    struct loop_info64 info;
    int opened = -1;
    identity->backing_device = 0;
    identity->backing_inode = 0;
    if ((fd >= 0 ? fstat(fd, &identity->status) : stat(path, &identity->status)) != 0)
        return -1;
    if (!S_ISBLK(identity->status.st_mode) || major(identity->status.st_rdev) != LOOP_MAJOR)
        return 0;
    if (fd < 0)
        fd = opened = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
        identity->backing_device = kernel_device(info.lo_device);
        identity->backing_inode = (ino_t)info.lo_inode;
    }
    if (opened >= 0)
        close(opened);
    return 0;
}

static int is_backing_of(const struct stat *file, const struct identity *loop) {
    return loop->backing_inode != 0 && !S_ISBLK(file->st_mode) && !S_ISCHR(file->st_mode) &&
           file->st_dev == loop->backing_device && file->st_ino == loop->backing_inode;
}

/* Two nodes of one device are two inodes: the device number tells them apart from two devices.
 * A loop device and the file it reads are one: a write to either changes the other. */
static int same_file(const struct identity *a, const struct identity *b) {
    if (S_ISBLK(a->status.st_mode) && S_ISBLK(b->status.st_mode))
        return a->status.st_rdev == b->status.st_rdev;
    if (S_ISCHR(a->status.st_mode) && S_ISCHR(b->status.st_mode))
        return a->status.st_rdev == b->status.st_rdev;
    if (is_backing_of(&a->status, b) || is_backing_of(&b->status, a))
        return 1;
    return a->status.st_dev == b->status.st_dev && a->status.st_ino == b->status.st_ino;
}

static int32_t segment_of(const struct kn_set *set, const FILES *stream,
                          const struct identity *file) {
    const int32_t count = stream != NULL ? stream->fileCount : set->count;
    int32_t i;
    for (i = 0; i < count; ++i) {
        struct identity segment;
        const int fd = stream != NULL ? fileno(stream->files[i]) : -1;
        if (identify(set->paths[i], fd, &segment) == 0 && same_file(&segment, file))
            return i;
    }
    return -1;
}

int32_t kn_segment_of_status(const struct kn_set *set, const FILES *stream,
                             const struct stat *status) {
    struct identity file;
    file.status = *status;
    file.backing_device = 0;
    file.backing_inode = 0;
    return segment_of(set, stream, &file);
}

int32_t kn_segment_of_path(const struct kn_set *set, const FILES *stream, const char *path) {
    struct identity file;
    if (identify(path, -1, &file) != 0)
        return -1;
    return segment_of(set, stream, &file);
}

int32_t kn_segment_of_descriptor(const struct kn_set *set, const FILES *stream, int fd) {
    struct identity file;
    /* No name: a descriptor that is not open is none of the segments. */
    if (fd < 0 || identify("", fd, &file) != 0)
        return -1;
    return segment_of(set, stream, &file);
}
