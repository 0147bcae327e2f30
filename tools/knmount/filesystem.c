/* The file system knmount serves: a root directory that holds read-only files, the stream's
 * bytes as a whole and those of each partition. Nothing in it ever changes. */
#define _GNU_SOURCE

#include "knmount.h"

#include "common/escape.h"
#include "common/host.h"

#include <fcntl.h>
#include <pthread.h>

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

/* Nothing in the mount ever changes, so the kernel may keep names and attributes for long. */
#define CACHE_SECONDS 86400.0

static void reply_entry(fuse_req_t req, const struct stat *attr) {
    struct fuse_entry_param entry;
    memset(&entry, 0, sizeof entry);
    entry.ino = attr->st_ino;
    entry.attr = *attr;
    entry.attr_timeout = CACHE_SECONDS;
    entry.entry_timeout = CACHE_SECONDS;
    fuse_reply_entry(req, &entry);
}

/* The file of an inode, the image or a partition: its attributes, and in *start where its bytes
 * begin in the stream. NULL for no file. */
static const struct stat *file_of(const struct mount *m, fuse_ino_t inode, int64_t *start) {
    const fuse_ino_t first_partition = FILE_INODE + 1;
    *start = 0;
    if (inode == FILE_INODE)
        return &m->file;
    if (inode < first_partition || !partition_files_ready(m) ||
        inode - first_partition >= (fuse_ino_t)m->partition_count)
        return NULL;
    *start = m->partitions[inode - first_partition].start;
    return &m->partitions[inode - first_partition].attr;
}

/* The root's entries: ".", "..", the image, then the partitions once they are read. */
static int entry_count(const struct mount *m) {
    return 3 + (partition_files_ready(m) ? m->partition_count : 0);
}

static const char *entry_name(const struct mount *m, int index) {
    static const char *const dots[] = {".", ".."};
    if (index < 2)
        return dots[index];
    return index == 2 ? m->name : m->partitions[index - 3].name;
}

static const struct stat *entry_attributes(const struct mount *m, int index) {
    if (index < 2)
        return &m->root;
    return index == 2 ? &m->file : &m->partitions[index - 3].attr;
}

static void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    struct mount *m = fuse_req_userdata(req);
    int i;
    if (parent == ROOT_INODE && strcmp(name, m->name) == 0) {
        reply_entry(req, &m->file);
        return;
    }
    if (parent == ROOT_INODE)
        read_partition_files(m);
    for (i = 3; parent == ROOT_INODE && i < entry_count(m); ++i) {
        if (strcmp(name, entry_name(m, i)) == 0) {
            reply_entry(req, entry_attributes(m, i));
            return;
        }
    }
    fuse_reply_err(req, ENOENT);
}

static void fs_getattr(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info *info) {
    const struct mount *m = fuse_req_userdata(req);
    int64_t start;
    const struct stat *attr = inode == ROOT_INODE ? &m->root : file_of(m, inode, &start);
    (void)info;
    if (attr != NULL)
        fuse_reply_attr(req, attr, CACHE_SECONDS);
    else
        fuse_reply_err(req, ENOENT);
}

/* `offset` is the index of the next entry. */
static void fs_readdir(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset,
                       struct fuse_file_info *info) {
    struct mount *m = fuse_req_userdata(req);
    char *buffer;
    size_t used = 0;
    off_t i;
    (void)info;
    if (inode != ROOT_INODE) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    read_partition_files(m);
    if (size > 65536)
        size = 65536;
    buffer = malloc(size);
    if (buffer == NULL) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    for (i = offset; i >= 0 && i < entry_count(m); ++i) {
        const size_t need =
            fuse_add_direntry(req, buffer + used, size - used, entry_name(m, (int)i),
                              entry_attributes(m, (int)i), i + 1);
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buffer, used);
    free(buffer);
}

static void fs_open(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info *info) {
    const struct mount *m = fuse_req_userdata(req);
    int64_t start;
    if (inode == ROOT_INODE)
        fuse_reply_err(req, EISDIR);
    else if (file_of(m, inode, &start) == NULL)
        fuse_reply_err(req, ENOENT);
    else if ((info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC) != 0)
        fuse_reply_err(req, EACCES);
    else {
        info->keep_cache = 1; /* the segments do not change: what the kernel holds stays true */
        fuse_reply_open(req, info);
    }
}

/* Each worker keeps its read buffer: a fresh one per request would cost the C library's locks
 * and, at 128 KiB and more, a mapping of new pages. It is page-aligned like the page cache it is
 * copied from: at an odd offset the kernel's copy into it took twice the time. */
static pthread_key_t buffer_key;

struct read_buffer {
    void *bytes;
    size_t size;
};

static void free_read_buffer(void *data) {
    struct read_buffer *buffer = data;
    free(buffer->bytes);
    free(buffer);
}

static char *worker_buffer(size_t size) {
    struct read_buffer *buffer = pthread_getspecific(buffer_key);
    if (buffer == NULL) {
        buffer = calloc(1, sizeof *buffer);
        if (buffer == NULL || pthread_setspecific(buffer_key, buffer) != 0) {
            free(buffer);
            return NULL;
        }
    }
    if (buffer->size < size) {
        free(buffer->bytes);
        buffer->size = 0;
        if (posix_memalign(&buffer->bytes, 4096, size) != 0) {
            buffer->bytes = NULL;
            return NULL;
        }
        buffer->size = size;
    }
    return buffer->bytes;
}

/* A read that failed at stream position `position` (the first byte not delivered): one line on
 * standard error, which in the foreground is the user's terminal (in the background, /dev/null).
 * The read is tried there again for its errno, which a short count does not give. */
static void report_failed_read(const struct mount *m, int64_t position, char *buffer,
                               uint32_t left) {
    int32_t segment = 0;
    int64_t offset = position;
    int failure = EIO;
    KNFileStreamLocate(m->stream, position, &segment, &offset); /* inside the stream: it answers */
    if (KNFileStreamReadAt(m->stream, position, buffer, left) < 0)
        failure = errno;
    kn_fail("read failed in '%s' (segment %" PRId32 ") at offset %" PRId64
            ", stream position %" PRId64 ": %s; the reader gets EIO",
            kn_shown(m->paths[segment]), segment, offset, position,
            failure == ENODATA ? "the file is shorter than when it was opened" : strerror(failure));
}

/* Reads run on every worker at once: KNFileStreamReadAt takes no lock and moves nothing. The
 * kernel takes a short count for the end of the file and would fill the rest with zeros, so a
 * count below the bytes left is answered as EIO. */
static void fs_read(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset,
                    struct fuse_file_info *info) {
    const struct mount *m = fuse_req_userdata(req);
    int64_t start;
    const struct stat *attr = file_of(m, inode, &start);
    const int64_t total = attr != NULL ? (int64_t)attr->st_size : 0;
    const int64_t left = offset < total ? total - offset : 0;
    const uint32_t wanted = (uint32_t)((int64_t)size < left ? (int64_t)size : left);
    char *buffer;
    int64_t got;
    (void)info;
    if (attr == NULL) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    offset += start; /* from here on, a position in the stream */
    if (wanted == 0) {
        fuse_reply_buf(req, NULL, 0);
        return;
    }
    buffer = worker_buffer(wanted);
    if (buffer == NULL)
        fuse_reply_err(req, ENOMEM);
    else if ((got = KNFileStreamReadAt(m->stream, offset, buffer, wanted)) != (int64_t)wanted) {
        const int64_t delivered = got > 0 ? got : 0;
        fuse_reply_err(req, EIO);
        report_failed_read(m, offset + delivered, buffer, wanted - (uint32_t)delivered);
    } else {
        fuse_reply_buf(req, buffer, wanted);
    }
}

/* The kernel sends reads for the page cache (a reader's miss, readahead) as background
 * requests, and by default lets 12 be outstanding, counting those of readahead as well; past 9
 * it drops readahead. 8 readers at once, each with readahead of 1 MiB in 128 KiB requests,
 * would be held to a few: these let 8 sequential readers through. The kernel lowers them to
 * its limits for a user other than root. */
#define MAX_BACKGROUND 64
#define CONGESTION_THRESHOLD 48

static void fs_init(void *data, struct fuse_conn_info *connection) {
    (void)data;
    connection->max_background = MAX_BACKGROUND;
    connection->congestion_threshold = CONGESTION_THRESHOLD;
}

const struct fuse_lowlevel_ops knmount_operations = {
    .init = fs_init,
    .lookup = fs_lookup,
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .read = fs_read,
};

int prepare_workers(void) {
    if (pthread_key_create(&buffer_key, free_read_buffer) != 0)
        return kn_fail("cannot make the workers' buffers");
    return KN_GO_ON;
}
