/* The source of an acquisition: a block device read with pread (and with O_DIRECT for single
 * sectors, so that a sector is asked of the medium alone, not as part of a cached page), a file
 * or a set through the library's stream, or standard input read in order. */
#define _GNU_SOURCE

#include "knacquire.h"

#include "common/open.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

/* A sysfs attribute's first line, trimmed, into out; "" when the kernel gives none. */
static void read_attribute(const char *path, char *out, size_t size) {
    FILE *file = fopen(path, "re");
    size_t length;
    /* Emptied before the open is checked, so a missing attribute leaves "" and the caller needs no
       status. */
    out[0] = '\0';
    if (file == NULL)
        return;
    if (fgets(out, (int)size, file) == NULL)
        out[0] = '\0';
    fclose(file);
    length = strlen(out);
    /* Padding goes along with the newline: "DISK  \n" becomes "DISK". The length test stops an
       all-blank line from being read before its start. */
    while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == ' '))
        out[--length] = '\0';
    /* strlen(out) bytes counted from out + 1 take in the terminator: for " AB" that is 3 bytes,
       'A', 'B' and '\0'. */
    while (out[0] == ' ')
        memmove(out, out + 1, strlen(out));
}

/* The model and serial number of the disk that holds the device (a partition's parent's). */
static void describe_device(struct source *s, dev_t rdev) {
    static const char *const places[] = {"device", "../device"};
    char path[128];
    size_t i;
    /* A whole disk has its "device" link in its own directory, a partition only in its parent's,
       hence the second place. The loop ends once a model is found, so that model and serial come
       from the same place. It relies on source_open having zeroed both strings. */
    for (i = 0; i < 2 && s->model[0] == '\0'; ++i) {
        snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s/model", major(rdev), minor(rdev),
                 places[i]);
        read_attribute(path, s->model, sizeof s->model);
        snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s/serial", major(rdev), minor(rdev),
                 places[i]);
        read_attribute(path, s->serial, sizeof s->serial);
    }
    /* The wwid stands in as identifier when neither place left a serial. */
    if (s->serial[0] == '\0') {
        snprintf(path, sizeof path, "/sys/dev/block/%u:%u/device/wwid", major(rdev), minor(rdev));
        read_attribute(path, s->serial, sizeof s->serial);
    }
}

/* On failure, what was opened so far stays in s, and source_close releases it. */
static int open_device(struct source *s, const struct stat *st, int64_t sector_size) {
    uint64_t size = 0;
    int logical = 0;
    s->kind = SOURCE_DEVICE;
    s->rdev = st->st_rdev;
    s->fd = open(s->path, O_RDONLY | O_CLOEXEC);
    if (s->fd < 0)
        return kn_fail("cannot open '%s': %s", kn_shown(s->path), strerror(errno));
    if (ioctl(s->fd, BLKGETSIZE64, &size) != 0 || ioctl(s->fd, BLKSSZGET, &logical) != 0)
        return kn_fail("cannot ask the kernel the size of '%s': %s", kn_shown(s->path),
                       strerror(errno));
    s->size = (int64_t)size;
    /* The caller's sector size wins, 0 meaning that none was given; then the kernel's logical
       size, then the default. With 0 given and a disk that reports 4096, it is 4096. */
    s->sector_size = sector_size != 0 ? sector_size : logical > 0 ? logical : DEFAULT_SECTOR_SIZE;
    /* A refused O_DIRECT open is no error: direct_fd stays -1 and source_read_sector goes through
       the ordinary descriptor. */
    s->direct_fd = open(s->path, O_RDONLY | O_CLOEXEC | O_DIRECT);
    /* Direct reads need aligned memory, which a caller's buffer need not be, so they land in this
       one-sector buffer first. Without it the direct descriptor is of no use and is given up. */
    if (s->direct_fd >= 0 &&
        posix_memalign((void **)&s->sector, 4096, (size_t)s->sector_size) != 0) {
        s->sector = NULL;
        close(s->direct_fd);
        s->direct_fd = -1;
    }
    (void)posix_fadvise(s->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    describe_device(s, st->st_rdev);
    return KN_GO_ON;
}

/* Each step runs only if the one before it returned KN_GO_ON, and the first other status is handed
   back. s->fd stays -1 here: reads use the stream's own descriptors. */
static int open_files(struct source *s, int single, int64_t sector_size) {
    struct kn_set_request *request = &s->request;
    int status = kn_set_add_file(request, (char *)s->path);
    int32_t i;
    request->single = single;
    if (status == KN_GO_ON)
        status = kn_set_find(request, &s->set);
    if (status == KN_GO_ON)
        status = kn_open_set(s->set.paths, s->set.count, 4, &s->stream);
    if (status == KN_GO_ON)
        status = kn_set_check(request, &s->set, s->stream->fileSizes);
    if (status != KN_GO_ON)
        return status;
    s->kind = s->set.count > 1 ? SOURCE_SET : SOURCE_FILE;
    s->size = s->stream->totalSize;
    s->sector_size = sector_size != 0 ? sector_size : DEFAULT_SECTOR_SIZE;
    for (i = 0; i < s->stream->fileCount; ++i)
        (void)posix_fadvise(fileno(s->stream->files[i]), 0, 0, POSIX_FADV_SEQUENTIAL);
    return KN_GO_ON;
}

int source_open(struct source *s, const char *path, int single, int64_t sector_size) {
    struct stat st;
    memset(s, 0, sizeof *s);
    s->path = path;
    /* The memset left both at 0, which is standard input's descriptor; -1 marks them as not open,
       also for a source_close after a failed open. */
    s->fd = s->direct_fd = -1;
    s->set = (struct kn_set)KN_SET_INIT;
    s->request = (struct kn_set_request)KN_SET_REQUEST_INIT;
    if (strcmp(path, "-") == 0) {
        s->kind = SOURCE_INPUT;
        s->fd = STDIN_FILENO;
        /* The length of standard input is not known ahead: -1 says so. */
        s->size = -1;
        s->sector_size = sector_size != 0 ? sector_size : DEFAULT_SECTOR_SIZE;
        return KN_GO_ON;
    }
    if (stat(path, &st) != 0)
        return kn_fail("cannot open '%s': %s", kn_shown(path), strerror(errno));
    /* stat follows symbolic links, so a link to a block device is opened as the device. */
    if (S_ISBLK(st.st_mode))
        return open_device(s, &st, sector_size);
    return open_files(s, single, sector_size);
}

void source_close(struct source *s) {
    /* Leaves standard input open, and skips the -1 of a source without a descriptor of its own. */
    if (s->fd > STDIN_FILENO)
        close(s->fd);
    if (s->direct_fd >= 0)
        close(s->direct_fd);
    KNFileStreamClose(s->stream);
    kn_set_release(&s->set);
    kn_set_request_release(&s->request);
    free(s->sector);
    /* Reset so that a later call cannot close a descriptor number since reused, or free the sector
       buffer twice. */
    s->fd = s->direct_fd = -1;
    s->stream = NULL;
    s->sector = NULL;
}

/* Reads standard input in order; the position must be where it stands. */
static int64_t read_input(struct source *s, int64_t position, unsigned char *buffer,
                          size_t length) {
    size_t done = 0;
    /* Input cannot be sought, so skipping or rereading is refused with ESPIPE before a byte is
       consumed. */
    if (position != s->input_at) {
        errno = ESPIPE;
        return -1;
    }
    while (done < length) {
        const ssize_t got = read(s->fd, buffer + done, length - done);
        /* An interrupted read is retried unless a stop was requested; then it fails with errno
           still EINTR. */
        if (got < 0 && errno == EINTR && !stop_requested())
            continue;
        if (got < 0)
            return -1;
        /* The end of input is a short count, not an error: with 1000 bytes left, a request for
           4096 returns 1000 and the next returns 0. */
        if (got == 0)
            break;
        done += (size_t)got;
    }
    s->input_at += (int64_t)done;
    return (int64_t)done;
}

/* Returns the whole length or -1, never a short count; after -1 the buffer may be partly
   overwritten. pread leaves the descriptor's own position alone. */
int64_t read_fully(int fd, int64_t position, unsigned char *buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = pread(fd, buffer + done, length - done, (off_t)position + (off_t)done);
        if (got < 0 && errno == EINTR && !stop_requested())
            continue;
        if (got < 0)
            return -1;
        /* The end came before the length was filled. pread sets no errno for that, so ENODATA is
           set here for the caller's message. */
        if (got == 0) {
            errno = ENODATA;
            return -1;
        }
        done += (size_t)got;
    }
    return (int64_t)done;
}

/* Reads the segments of a file or a set through their descriptors, each part where the stream
 * places it: a read interrupted by a stop signal ends here, where the stream would retry it. */
static int64_t read_files(struct source *s, int64_t position, unsigned char *buffer,
                          size_t length) {
    size_t done = 0;
    while (done < length) {
        int32_t index;
        int64_t offset, room;
        size_t want;
        ssize_t got;
        /* Located anew on each round, which carries a read across segments. With two segments of
           1000 bytes, 300 bytes at position 900 are read as 100 at offset 900 of the first, then
           200 at offset 0 of the second. */
        if (KNFileStreamLocate(s->stream, position + (int64_t)done, &index, &offset) != 0)
            return -1;
        room = s->stream->fileSizes[index] - offset;
        /* Must come before the cast below, where a negative room would turn into a huge size_t. */
        if (room <= 0) {
            errno = ENODATA;
            return -1;
        }
        want = room < (int64_t)(length - done) ? (size_t)room : length - done;
        got = pread(fileno(s->stream->files[index]), buffer + done, want, (off_t)offset);
        if (got < 0 && errno == EINTR && !stop_requested())
            continue;
        if (got < 0)
            return -1;
        if (got == 0) {
            errno = ENODATA; /* the file is shorter than when it was opened */
            return -1;
        }
        done += (size_t)got;
    }
    return (int64_t)done;
}

/* Only standard input may give fewer bytes than asked; the other kinds give the full length or -1
   with errno set. */
int64_t source_read(struct source *s, int64_t position, unsigned char *buffer, size_t length) {
    switch (s->kind) {
    case SOURCE_INPUT:
        return read_input(s, position, buffer, length);
    case SOURCE_DEVICE:
        return read_fully(s->fd, position, buffer, length);
    case SOURCE_FILE:
    case SOURCE_SET:
        break;
    }
    return read_files(s, position, buffer, length);
}

/* Returns 0 or -1, not a count. The direct path needs exactly one sector, the size of s->sector.
   That buffer is shared without a lock, so two threads must not call this on one source at once. */
int source_read_sector(struct source *s, int64_t position, unsigned char *buffer, size_t length) {
    if (s->kind == SOURCE_DEVICE && s->direct_fd >= 0 && s->sector != NULL &&
        length == (size_t)s->sector_size) {
        const int64_t got = read_fully(s->direct_fd, position, s->sector, length);
        if (got >= 0) {
            memcpy(buffer, s->sector, length);
            return 0;
        }
        /* Any other error, such as EIO, is the answer for this sector and is not tried again
           through the cache. */
        if (errno != EINVAL)
            return -1;
        /* The device refuses direct reads of this alignment: read it through the cache. */
    }
    return source_read(s, position, buffer, length) < 0 ? -1 : 0;
}

/* The buffer is written only for a set, and the result then lives as long as it does; the other
   texts are constants. */
const char *source_kind_text(const struct source *s, char *buffer, size_t size) {
    switch (s->kind) {
    case SOURCE_DEVICE:
        return "block device";
    case SOURCE_FILE:
        return "regular file";
    case SOURCE_SET:
        snprintf(buffer, size, "segment set (%" PRId32 " segments)", s->set.count);
        return buffer;
    case SOURCE_INPUT:
        break;
    }
    return "standard input";
}
