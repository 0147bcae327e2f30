/* kn_faultfs: a FUSE file system for tests that mirrors a backing directory read-only and makes
 * chosen reads fail, so that a reader meets real I/O errors (EIO, EINTR, ...) from the kernel.
 *
 *   kn_faultfs [--errno=N] [--from=OFFSET] [--times=K] BACKING MOUNTPOINT [FUSE options]
 *
 * A read fails with errno N when its range reaches OFFSET or beyond (offset + size > OFFSET),
 * in any file; only the first K such reads fail when --times is given, later ones are served.
 * Without --errno every read is served. It always runs in the foreground and single-threaded,
 * so that the order of the reads is the order of the requests. Files are opened with direct
 * I/O: every read() of a reader reaches this process with its own offset and size, and nothing
 * is cached between mounts. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct faultfs_options {
    int error;       /* errno of a failing read; 0: none fails */
    long long from;  /* reads whose range reaches this offset fail */
    long long times; /* how many of them fail; below 0: all */
    char *backing;   /* the mirrored directory */
    int help;
};

static struct faultfs_options options = {0, 0, -1, NULL, 0};

#define FAULTFS_OPTION(text, field, value)                                                         \
    { text, offsetof(struct faultfs_options, field), value }

static const struct fuse_opt option_spec[] = {
    FAULTFS_OPTION("--errno=%d", error, 0),   FAULTFS_OPTION("--from=%lld", from, 0),
    FAULTFS_OPTION("--times=%lld", times, 0), FAULTFS_OPTION("-h", help, 1),
    FAULTFS_OPTION("--help", help, 1),        FUSE_OPT_END,
};

/* The first argument that is not an option is the backing directory; the next one, the mount
 * point, stays for FUSE. */
static int keep_argument(void *data, const char *arg, int key, struct fuse_args *args) {
    (void)data;
    (void)args;
    if (key != FUSE_OPT_KEY_NONOPT || options.backing != NULL)
        return 1;
    options.backing = realpath(arg, NULL);
    if (options.backing == NULL) {
        fprintf(stderr, "kn_faultfs: %s: %s\n", arg, strerror(errno));
        return -1;
    }
    return 0;
}

static int backing_path(const char *path, char *out) {
    const int length = snprintf(out, PATH_MAX, "%s%s", options.backing, path);
    return length < 0 || length >= PATH_MAX ? -ENAMETOOLONG : 0;
}

static int mirrored(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode);
}

/* Decides whether a read fails, counting the failures --times allows. */
static int read_fails(off_t offset, size_t size) {
    if (options.error == 0 || (long long)offset + (long long)size <= options.from)
        return 0;
    if (options.times == 0)
        return 0;
    if (options.times > 0)
        --options.times;
    return 1;
}

static void *faultfs_init(struct fuse_conn_info *connection, struct fuse_config *config) {
    (void)connection;
    config->direct_io = 1;
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return NULL;
}

static int faultfs_getattr(const char *path, struct stat *st, struct fuse_file_info *file) {
    (void)file;
    char real[PATH_MAX];
    if (backing_path(path, real) != 0)
        return -ENAMETOOLONG;
    if (lstat(real, st) != 0)
        return -errno;
    if (!mirrored(st->st_mode))
        return -ENOENT;
    st->st_mode &= (mode_t)~0222;
    return 0;
}

static int faultfs_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                           struct fuse_file_info *file, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)file;
    (void)flags;
    char real[PATH_MAX];
    if (backing_path(path, real) != 0)
        return -ENAMETOOLONG;
    DIR *dir = opendir(real);
    if (dir == NULL)
        return -errno;
    for (struct dirent *entry; (entry = readdir(dir)) != NULL;) {
        if (entry->d_type == DT_REG || entry->d_type == DT_DIR)
            fill(buffer, entry->d_name, NULL, 0, 0);
    }
    closedir(dir);
    return 0;
}

static int faultfs_open(const char *path, struct fuse_file_info *file) {
    if ((file->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    char real[PATH_MAX];
    if (backing_path(path, real) != 0)
        return -ENAMETOOLONG;
    const int fd = open(real, O_RDONLY);
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int faultfs_read(const char *path, char *buffer, size_t size, off_t offset,
                        struct fuse_file_info *file) {
    (void)path;
    if (read_fails(offset, size))
        return -options.error;
    const ssize_t got = pread((int)file->fh, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int faultfs_release(const char *path, struct fuse_file_info *file) {
    (void)path;
    close((int)file->fh);
    return 0;
}

static const struct fuse_operations operations = {
    .init = faultfs_init,
    .getattr = faultfs_getattr,
    .readdir = faultfs_readdir,
    .open = faultfs_open,
    .read = faultfs_read,
    .release = faultfs_release,
};

static void usage(FILE *out) {
    fputs("usage: kn_faultfs [--errno=N] [--from=OFFSET] [--times=K] BACKING MOUNTPOINT "
          "[FUSE options]\n"
          "Mirrors the regular files of BACKING read-only at MOUNTPOINT, in the foreground.\n"
          "  --errno=N       reads fail with errno N (none fails without it)\n"
          "  --from=OFFSET   only reads whose range reaches OFFSET or beyond fail (default 0)\n"
          "  --times=K       only the first K such reads fail (default: all)\n"
          "Unmount with fusermount3 -u MOUNTPOINT.\n",
          out);
}

int main(int argc, char *argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &options, option_spec, keep_argument) != 0)
        return 1;
    if (options.help) {
        usage(stdout);
        return 0;
    }
    if (options.backing == NULL || options.error < 0) {
        usage(stderr);
        return 1;
    }
    if (fuse_opt_add_arg(&args, "-f") != 0 || fuse_opt_add_arg(&args, "-s") != 0 ||
        fuse_opt_add_arg(&args, "-ofsname=kn_faultfs,ro") != 0)
        return 1;
    const int status = fuse_main(args.argc, args.argv, &operations, NULL);
    fuse_opt_free_args(&args);
    free(options.backing);
    return status;
}
