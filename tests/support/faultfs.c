/* kn_faultfs: a FUSE file system for tests that mirrors a backing directory read-only and makes
 * chosen reads fail, so that a reader meets real I/O errors (EIO, EINTR, ...) from the kernel.
 *
 *   kn_faultfs [--errno=N | --hold=MARK] [--from=OFFSET | --bad=A-B,...] [--times=K] BACKING
 *              MOUNTPOINT [FUSE options]
 *
 * A read fails with errno N when its range reaches OFFSET or beyond (offset + size > OFFSET),
 * in any file, or with --bad when it overlaps one of the byte ranges [A, B) (the unreadable
 * sectors of a failing disk); only the first K such reads fail when --times is given, later
 * ones are served.
 * Without --errno every read is served. With --hold such a read is held instead, as by a hung
 * disk: it is never answered, unless its reader is interrupted (then it fails with EINTR, so
 * that a signal can still end the reader); the file MARK is created once a read is held. It
 * always runs in the foreground and, unless it holds reads, single-threaded, so that the order
 * of the reads is the order of the requests. Files are opened with direct I/O: every read() of
 * a reader reaches this process with its own offset and size, and nothing is cached between
 * mounts. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct faultfs_options {
    int error;       /* errno of a failing read; 0: none fails */
    long long from;  /* reads whose range reaches this offset fail */
    long long times; /* how many of them fail; below 0: all */
    char *hold;      /* held reads: the file made once one is held; NULL: none */
    char *bad;       /* --bad: the unreadable ranges, "A-B,C-D"; NULL: --from decides */
    char *backing;   /* the mirrored directory */
    int help;
};

static struct faultfs_options options = {0, 0, -1, NULL, NULL, NULL, 0};

/* The ranges of --bad, parsed. */
enum { MAX_BAD_RANGES = 64 };
static long long bad_start[MAX_BAD_RANGES], bad_end[MAX_BAD_RANGES];
static int bad_count;

#define FAULTFS_OPTION(text, field, value)                                                         \
    { text, offsetof(struct faultfs_options, field), value }

/* clang-format off */
static const struct fuse_opt option_table[] = {
    FAULTFS_OPTION("--errno=%d", error, 0),
    FAULTFS_OPTION("--from=%lld", from, 0),
    FAULTFS_OPTION("--times=%lld", times, 0),
    FAULTFS_OPTION("--hold=%s", hold, 0),
    FAULTFS_OPTION("--bad=%s", bad, 0),
    FAULTFS_OPTION("-h", help, 1),
    FAULTFS_OPTION("--help", help, 1),
    FUSE_OPT_END,
};
/* clang-format on */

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

/* Decides whether a read fails (or is held), counting the failures --times allows. */
/* Parses "A-B,C-D,..." into the bad ranges; 0, or -1 for text that is no such list. */
static int parse_bad(const char *text) {
    while (*text != '\0') {
        char *end;
        if (bad_count == MAX_BAD_RANGES)
            return -1;
        bad_start[bad_count] = strtoll(text, &end, 0);
        if (*end != '-')
            return -1;
        bad_end[bad_count] = strtoll(end + 1, &end, 0);
        if (bad_end[bad_count] <= bad_start[bad_count] || (*end != ',' && *end != '\0'))
            return -1;
        ++bad_count;
        text = *end == ',' ? end + 1 : end;
    }
    return bad_count > 0 ? 0 : -1;
}

static int reaches_fault(off_t offset, size_t size) {
    const long long start = (long long)offset, end = start + (long long)size;
    int i;
    if (options.bad == NULL)
        return end > options.from;
    for (i = 0; i < bad_count; ++i)
        if (start < bad_end[i] && end > bad_start[i])
            return 1;
    return 0;
}

static int read_fails(off_t offset, size_t size) {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int fails = 1;
    if ((options.error == 0 && options.hold == NULL) || !reaches_fault(offset, size))
        return 0;
    pthread_mutex_lock(&lock);
    if (options.times == 0)
        fails = 0;
    else if (options.times > 0)
        --options.times;
    pthread_mutex_unlock(&lock);
    return fails;
}

/* Holds a read until its reader is interrupted (FUSE passes the interruption on as a signal to
 * this thread) or the mount ends. */
static int hold_read(void) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    struct fuse_session *session = fuse_get_session(fuse_get_context()->fuse);
    const int mark = open(options.hold, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (mark >= 0)
        close(mark);
    while (!fuse_interrupted() && !fuse_session_exited(session))
        nanosleep(&pause, NULL);
    return -EINTR;
}

static void ignore_signal(int number) {
    (void)number;
}

static void *faultfs_init(struct fuse_conn_info *connection, struct fuse_config *config) {
    (void)connection;
    config->direct_io = 1;
    config->intr = options.hold != NULL; /* an interruption comes as SIGUSR1 to the thread */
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
        return options.hold != NULL ? hold_read() : -options.error;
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
    fputs("usage: kn_faultfs [--errno=N | --hold=MARK] [--from=OFFSET | --bad=A-B,...] "
          "[--times=K] BACKING MOUNTPOINT [FUSE options]\n"
          "Mirrors the regular files of BACKING read-only at MOUNTPOINT, in the foreground.\n"
          "  --errno=N       reads fail with errno N (none fails without it)\n"
          "  --from=OFFSET   only reads whose range reaches OFFSET or beyond fail (default 0)\n"
          "  --bad=A-B,...   only reads that overlap a byte range [A, B) fail\n"
          "  --times=K       only the first K such reads fail (default: all)\n"
          "  --hold=MARK     such reads are held, unanswered until their reader is interrupted;\n"
          "                  MARK is created once a read is held\n"
          "Unmount with fusermount3 -u MOUNTPOINT.\n",
          out);
}

int main(int argc, char *argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &options, option_table, keep_argument) != 0)
        return 1;
    if (options.help) {
        usage(stdout);
        return 0;
    }
    if (options.backing == NULL || options.error < 0 ||
        (options.error != 0 && options.hold != NULL) ||
        (options.bad != NULL && parse_bad(options.bad) != 0)) {
        usage(stderr);
        return 1;
    }
    if (options.hold != NULL) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = ignore_signal; /* wakes the held thread's nanosleep */
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, NULL);
    }
    /* A held read takes its thread: the interruption has to arrive on another one. */
    if (fuse_opt_add_arg(&args, "-f") != 0 ||
        fuse_opt_add_arg(&args,
                         options.hold == NULL ? "-s" : "-omax_threads=8,max_idle_threads=8") != 0 ||
        fuse_opt_add_arg(&args, "-ofsname=kn_faultfs,ro") != 0)
        return 1;
    const int status = fuse_main(args.argc, args.argv, &operations, NULL);
    fuse_opt_free_args(&args);
    free(options.backing);
    free(options.hold);
    free(options.bad);
    return status;
}
