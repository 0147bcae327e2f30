/* knmount: mounts a segment set, through KN_Tool's file stream, as one read-only file on FUSE, so
 * that any tool (fsck, a partition lister, dd) reads the set as the image it was split from. */
#define _GNU_SOURCE

#include "knmount.h"

#include "common/host.h"
#include "common/open.h"
#include "common/partitions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Descriptors beside the segments': /dev/fuse and one clone of it per worker. */
#define SPARE_DESCRIPTORS 64

static int newer(const struct timespec *a, const struct timespec *b) {
    return a->tv_sec != b->tv_sec ? a->tv_sec > b->tv_sec : a->tv_nsec > b->tv_nsec;
}

/* The file's attributes: the stream's size, mode 0444, the newest segment's times. */
static int describe_mount(struct mount *m) {
    int32_t i;
    struct stat newest;
    memset(&newest, 0, sizeof newest);
    for (i = 0; i < m->stream->fileCount; ++i) {
        struct stat status;
        if (fstat(fileno(m->stream->files[i]), &status) != 0) {
            return kn_fail("cannot read a segment's status: %s", strerror(errno));
        }
        if (i == 0 || newer(&status.st_mtim, &newest.st_mtim))
            newest = status;
    }
    memset(&m->file, 0, sizeof m->file);
    m->file.st_ino = FILE_INODE;
    m->file.st_mode = S_IFREG | 0444;
    m->file.st_nlink = 1;
    m->file.st_uid = getuid();
    m->file.st_gid = getgid();
    m->file.st_size = (off_t)m->stream->totalSize;
    m->file.st_blksize = 4096;
    m->file.st_blocks = (blkcnt_t)((m->stream->totalSize + 511) / 512);
    m->file.st_atim = newest.st_atim;
    m->file.st_mtim = newest.st_mtim;
    m->file.st_ctim = newest.st_ctim;
    m->root = m->file;
    m->root.st_ino = ROOT_INODE;
    m->root.st_mode = S_IFDIR | 0555;
    m->root.st_nlink = 2;
    m->root.st_size = 0;
    m->root.st_blocks = 0;
    return KN_GO_ON;
}

static int is_regular_file(const char *path) {
    struct stat status;
    return stat(path, &status) != 0 || S_ISREG(status.st_mode);
}

/* A string of the library's as one of the C library's, which the mount frees with free. */
static char *own_copy(char *library_string) {
    char *copy = library_string != NULL ? strdup(library_string) : NULL;
    KNCallStdFree(library_string);
    return copy;
}

/* The mounted file's name: --name, a device's own name (sda1 stays sda1), or the name of the
 * set its first part begins (a stray before it names nothing). */
static int name_file(const struct command_line *c, const struct kn_set *set, struct mount *m) {
    const char *first = set->paths[set->first_part];
    const char *slash = strrchr(first, '/');
    if (c->name != NULL)
        m->name = strdup(c->name);
    else if (!is_regular_file(first))
        m->name = strdup(slash != NULL ? slash + 1 : first);
    else
        m->name = own_copy(KNSegmentSetName(first));
    return m->name != NULL ? KN_GO_ON : kn_fail("out of memory");
}

int main(int argc, char **argv) {
    struct command_line c;
    struct mount m;
    struct kn_set set = KN_SET_INIT;
    char *point = NULL;
    int status = kn_host_start("knmount"); /* first: a segment must not become descriptor 0 */
    memset(&c, 0, sizeof c);
    memset(&m, 0, sizeof m);
    if (status == KN_GO_ON)
        status = parse_command_line(argc, argv, &c);
    if (status == KN_GO_ON)
        status = check_fuse();
    if (status == KN_GO_ON)
        status = check_mount_point(c.mount_point, &point);
    if (status == KN_GO_ON)
        status = kn_set_find(&c.set, &set);
    if (status == KN_GO_ON)
        status = kn_open_set(set.paths, set.count, SPARE_DESCRIPTORS, &m.stream);
    if (status == KN_GO_ON)
        status = kn_set_check(&c.set, &set, m.stream->fileSizes);
    m.paths = set.paths;
    if (status == KN_GO_ON)
        status = name_file(&c, &set, &m);
    if (status == KN_GO_ON)
        status = describe_mount(&m);
    m.with_partitions = !c.no_partitions && kn_partitions_supported();
    if (status == KN_GO_ON)
        status = prepare_workers();
    if (status == KN_GO_ON)
        status = serve(&c, &m, set.paths[0], point);
    KNFileStreamClose(m.stream);
    release_partition_files(&m);
    free(m.name);
    free(point);
    kn_set_release(&set);
    release_command_line(&c);
    return kn_host_finish(status);
}
