/* knmount: mounts a segment set, through KN_Tool's file stream, as one read-only file on FUSE, so
 * that any tool (fsck, a partition lister, dd) reads the set as the image it was split from. */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 312

#include "KN_Tool.h"
#include "mount_name.h"

#include <fuse_lowlevel.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { EXIT_TROUBLE = 1, EXIT_USAGE = 2, KEEP_GOING = -1 };

enum { ROOT_INODE = FUSE_ROOT_ID, FILE_INODE = FUSE_ROOT_ID + 1 };

/* Descriptors beside the segments': standard streams, /dev/fuse, one per worker with clone_fd. */
#define SPARE_DESCRIPTORS 64

/* Nothing in the mount ever changes, so the kernel may keep names and attributes for long. */
#define CACHE_SECONDS 86400.0

static const char usage_text[] =
    "Usage: knmount [--single] [--name NAME] [-f] [-s] [-d] [-o OPTION[,...]]\n"
    "               FILE... MOUNTPOINT\n"
    "\n"
    "Mounts FILE... as one read-only file (mode 0444) in the directory MOUNTPOINT: the bytes of\n"
    "the first file, then those of the second, and so on. One FILE stands for the whole set it\n"
    "begins (disk.raw.000 finds disk.raw.001, disk.raw.002, ...); several FILEs are used as\n"
    "given, in that order. A device is mounted alone. MOUNTPOINT is a directory that is not\n"
    "a mount already; give it after -- when its name begins with '-'.\n"
    "\n"
    "  --single      mount the one FILE alone, without looking for the rest of its set\n"
    "  --name NAME   the mounted file's name; by default the first FILE's name without its\n"
    "                counter and the separator before it (disk.raw.000 gives disk.raw)\n"
    "  -f            stay in the foreground (by default knmount goes to the background once\n"
    "                the mount stands)\n"
    "  -s            serve one read at a time (by default 4 workers serve reads in parallel;\n"
    "                -o max_threads=N sets how many)\n"
    "  -d            foreground, with FUSE's debugging output\n"
    "  -o OPTION     a FUSE mount option, passed on: -o allow_other lets other users read\n"
    "                (see mount.fuse3(8))\n"
    "  --help        show this help\n"
    "  --version     show the versions of knmount, of KN_Tool (loaded and built with) and of\n"
    "                FUSE\n"
    "\n"
    "Unmount with 'fusermount3 -u MOUNTPOINT' (or umount as root), or end a foreground\n"
    "knmount with Ctrl-C; the segments are closed when the mount ends. A read that fails in a\n"
    "segment fails with EIO. The segments must not change while mounted.\n"
    "\n"
    "Exit status: 0 once mounted (in the foreground: once unmounted); 1 when FUSE is missing,\n"
    "MOUNTPOINT is no directory or is a mount already, a FILE cannot be opened, the descriptor\n"
    "limit is too low or mounting fails; 2 for a usage error.\n";

struct command_line {
    const char *name;  /* --name, or NULL */
    int single;        /* --single */
    char **positional; /* FILE... MOUNTPOINT */
    int positional_count;
    struct fuse_args fuse; /* what goes to FUSE: -f, -s, -d, -o ... */
};

/* What the mount serves. */
struct mount {
    FILES *stream;
    char *name;
    struct stat root, file;
};

/* ---- The file system ------------------------------------------------------------------------ */

static void reply_entry(fuse_req_t req, const struct stat *attr) {
    struct fuse_entry_param entry;
    memset(&entry, 0, sizeof entry);
    entry.ino = attr->st_ino;
    entry.attr = *attr;
    entry.attr_timeout = CACHE_SECONDS;
    entry.entry_timeout = CACHE_SECONDS;
    fuse_reply_entry(req, &entry);
}

static void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    const struct mount *m = fuse_req_userdata(req);
    if (parent != ROOT_INODE || strcmp(name, m->name) != 0)
        fuse_reply_err(req, ENOENT);
    else
        reply_entry(req, &m->file);
}

static void fs_getattr(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info *info) {
    const struct mount *m = fuse_req_userdata(req);
    (void)info;
    if (inode == ROOT_INODE)
        fuse_reply_attr(req, &m->root, CACHE_SECONDS);
    else if (inode == FILE_INODE)
        fuse_reply_attr(req, &m->file, CACHE_SECONDS);
    else
        fuse_reply_err(req, ENOENT);
}

/* The root lists ".", ".." and the file; `offset` is the index of the next entry. */
static void fs_readdir(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset,
                       struct fuse_file_info *info) {
    const struct mount *m = fuse_req_userdata(req);
    const char *const names[] = {".", "..", m->name};
    const struct stat *const attrs[] = {&m->root, &m->root, &m->file};
    char buffer[2 * NAME_MAX + 256];
    size_t used = 0;
    off_t i;
    (void)info;
    if (inode != ROOT_INODE) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    if (size > sizeof buffer)
        size = sizeof buffer;
    for (i = offset; i >= 0 && i < 3; ++i) {
        const size_t need =
            fuse_add_direntry(req, buffer + used, size - used, names[i], attrs[i], i + 1);
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buffer, used);
}

static void fs_open(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info *info) {
    if (inode == ROOT_INODE)
        fuse_reply_err(req, EISDIR);
    else if (inode != FILE_INODE)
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

/* Reads run on every worker at once: KNFileStreamReadAt takes no lock and moves nothing. The
 * kernel takes a short count for the end of the file and would fill the rest with zeros, so a
 * count below the bytes left is answered as EIO. */
static void fs_read(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset,
                    struct fuse_file_info *info) {
    const struct mount *m = fuse_req_userdata(req);
    const int64_t total = m->stream->totalSize;
    const int64_t left = offset < total ? total - offset : 0;
    const uint32_t wanted = (uint32_t)((int64_t)size < left ? (int64_t)size : left);
    char *buffer;
    (void)info;
    if (inode != FILE_INODE) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (wanted == 0) {
        fuse_reply_buf(req, NULL, 0);
        return;
    }
    buffer = worker_buffer(wanted);
    if (buffer == NULL)
        fuse_reply_err(req, ENOMEM);
    else if (KNFileStreamReadAt(m->stream, offset, buffer, wanted) != (int64_t)wanted)
        fuse_reply_err(req, EIO);
    else
        fuse_reply_buf(req, buffer, wanted);
}

static const struct fuse_lowlevel_ops operations = {
    .lookup = fs_lookup,
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .read = fs_read,
};

/* ---- The command line ----------------------------------------------------------------------- */

static int usage_error(const char *message, const char *detail) {
    fprintf(stderr, "knmount: %s%s\nTry 'knmount --help'.\n", message, detail);
    return EXIT_USAGE;
}

static int print_version(void) {
    printf("knmount %s\n"
           "KN_Tool library %s (built with %s)\n"
           "FUSE library %s\n",
           KN_TOOL_VERSION_STRING, KNGetVersion(), KN_TOOL_VERSION_STRING, fuse_pkgversion());
    return 0;
}

static int add_fuse_argument(struct command_line *c, const char *arg) {
    if (fuse_opt_add_arg(&c->fuse, arg) == 0)
        return KEEP_GOING;
    fputs("knmount: out of memory\n", stderr);
    return EXIT_TROUBLE;
}

/* An option with a value, given as "--name VALUE", "--name=VALUE" or, for -o, "-oVALUE". */
static const char *option_value(int argc, char **argv, int *index, const char *option) {
    const char *arg = argv[*index];
    const size_t length = strlen(option);
    if (arg[length] == '=' && option[1] == '-')
        return arg + length + 1;
    if (arg[length] != '\0')
        return option[1] == '-' ? NULL : arg + length;
    return *index + 1 < argc ? argv[++*index] : NULL;
}

static int is_option(const char *arg, const char *option) {
    const size_t length = strlen(option);
    return strncmp(arg, option, length) == 0 &&
           (arg[length] == '\0' || arg[length] == '=' || (option[1] != '-' && option[2] == '\0'));
}

static int check_name(const char *name) {
    if (name == NULL)
        return usage_error("this option needs a value: ", "--name");
    if (*name == '\0' || strchr(name, '/') != NULL || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0 || strlen(name) > NAME_MAX)
        return usage_error("--name must be a file name without '/': ", name);
    return KEEP_GOING;
}

/* One argument that begins with '-'; *index moves past a value taken from the next one. */
static int parse_option(int argc, char **argv, int *index, struct command_line *c) {
    const char *arg = argv[*index];
    int status = KEEP_GOING;
    if (strcmp(arg, "--single") == 0) {
        c->single = 1;
    } else if (is_option(arg, "--name")) {
        c->name = option_value(argc, argv, index, "--name");
        status = check_name(c->name);
    } else if (strcmp(arg, "-f") == 0 || strcmp(arg, "-s") == 0 || strcmp(arg, "-d") == 0) {
        status = add_fuse_argument(c, arg);
    } else if (is_option(arg, "-o")) {
        const char *value = option_value(argc, argv, index, "-o");
        if (value == NULL || *value == '\0')
            return usage_error("this option needs a value: ", "-o");
        if ((status = add_fuse_argument(c, "-o")) == KEEP_GOING)
            status = add_fuse_argument(c, value);
    } else {
        status = usage_error("unknown option: ", arg);
    }
    return status;
}

/* Fills *c; returns 0 after --help or --version, EXIT_USAGE for a usage error, else KEEP_GOING. */
static int parse_command_line(int argc, char **argv, struct command_line *c) {
    int i, status, positional_only = 0;
    c->positional = calloc((size_t)argc, sizeof *c->positional);
    if (c->positional == NULL || add_fuse_argument(c, "knmount") != KEEP_GOING)
        return EXIT_TROUBLE;
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (positional_only || arg[0] != '-' || arg[1] == '\0') {
            c->positional[c->positional_count++] = argv[i];
        } else if (strcmp(arg, "--") == 0) {
            positional_only = 1;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(usage_text, stdout);
            return 0;
        } else if (strcmp(arg, "--version") == 0 || strcmp(arg, "-V") == 0) {
            return print_version();
        } else if ((status = parse_option(argc, argv, &i, c)) != KEEP_GOING) {
            return status;
        }
    }
    if (c->positional_count < 2)
        return usage_error(c->positional_count == 0 ? "no FILE and no MOUNTPOINT given"
                                                    : "no MOUNTPOINT given",
                           "");
    if (c->single && c->positional_count > 2)
        return usage_error("--single takes one FILE", "");
    return KEEP_GOING;
}

/* ---- Checks before mounting ----------------------------------------------------------------- */

static int find_in_path(const char *program) {
    const char *path = getenv("PATH");
    char candidate[PATH_MAX];
    if (access("/usr/bin/fusermount3", X_OK) == 0 || access("/bin/fusermount3", X_OK) == 0)
        return 1;
    while (path != NULL && *path != '\0') {
        const char *colon = strchr(path, ':');
        const int length = colon != NULL ? (int)(colon - path) : (int)strlen(path);
        if (snprintf(candidate, sizeof candidate, "%.*s/%s", length, path, program) <
                (int)sizeof candidate &&
            access(candidate, X_OK) == 0)
            return 1;
        path = colon != NULL ? colon + 1 : NULL;
    }
    return 0;
}

/* FUSE needs the kernel's device and, for a user other than root, the setuid fusermount3. */
static int check_fuse(void) {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fputs("knmount: /dev/fuse is absent: this system has no FUSE support; load the fuse "
              "kernel module (modprobe fuse), or give the container /dev/fuse\n",
              stderr);
        return EXIT_TROUBLE;
    }
    if (fd < 0 && (errno == ENODEV || errno == ENXIO)) {
        fputs("knmount: /dev/fuse has no driver: load the fuse kernel module (modprobe fuse)\n",
              stderr);
        return EXIT_TROUBLE;
    }
    if (fd >= 0)
        close(fd);
    if (geteuid() != 0 && !find_in_path("fusermount3")) {
        fputs("knmount: fusermount3 is missing: install the fuse3 package "
              "(apt-get install fuse3)\n",
              stderr);
        return EXIT_TROUBLE;
    }
    return KEEP_GOING;
}

/* Looks for the newest mount at the absolute path `point` in /proc/self/mountinfo, where paths
 * are written with octal escapes for space, tab, newline and backslash. Answers 1 and fills its
 * device number ("major:minor") and file system type, or 0 when nothing is mounted there. */
static int find_mount(const char *point, char *device, size_t device_size, char *type,
                      size_t type_size) {
    char *escaped = malloc(4 * strlen(point) + 1), *line = NULL;
    size_t used = 0, capacity = 0;
    int found = 0;
    FILE *mounts;
    if (escaped == NULL)
        return 0;
    for (; *point != '\0'; ++point) {
        if (strchr(" \t\n\\", *point) != NULL)
            used += (size_t)sprintf(escaped + used, "\\%03o", (unsigned)(unsigned char)*point);
        else
            escaped[used++] = *point;
    }
    escaped[used] = '\0';
    mounts = fopen("/proc/self/mountinfo", "re");
    while (mounts != NULL && getline(&line, &capacity, mounts) > 0) {
        /* ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS */
        char *fields[5], *cursor = line, *rest, *separator;
        int n;
        for (n = 0; n < 5 && (fields[n] = strsep(&cursor, " ")) != NULL; ++n) {
        }
        if (n < 5 || cursor == NULL || strcmp(fields[4], escaped) != 0)
            continue;
        separator = strstr(cursor, " - ");
        rest = separator != NULL ? separator + 3 : NULL;
        if (rest == NULL || strlen(fields[2]) >= device_size)
            continue;
        strcpy(device, fields[2]); /* the last match is the newest mount there */
        snprintf(type, type_size, "%.*s", (int)strcspn(rest, " \n"), rest);
        found = 1;
    }
    if (mounts != NULL)
        fclose(mounts);
    free(line);
    free(escaped);
    return found;
}

static int is_fuse_type(const char *type) {
    return strcmp(type, "fuse") == 0 || strcmp(type, "fuseblk") == 0 ||
           strncmp(type, "fuse.", 5) == 0;
}

/* The mount point as a hint writes it: a name that begins with '-' gets "./" before it, so that
 * fusermount3 or umount cannot take it for an option. */
static const char *hint_prefix(const char *path) {
    return path[0] == '-' ? "./" : "";
}

static void dead_mount_error(const char *path) {
    fprintf(stderr,
            "knmount: mount point '%s' is a FUSE mount whose server has ended; clear it with "
            "'fusermount3 -u %s%s'\n",
            path, hint_prefix(path), path);
}

/* The mount point must be an existing directory that is not a mount already: stacked on a FUSE
 * mount whose server has ended, a new mount would hide it. Such a mount answers ENOTCONN, or,
 * while the kernel still holds its attributes, looks like a directory until its file system is
 * asked something the kernel does not keep (statfs). On success *absolute is the path to mount
 * on, to be released with free. */
static int check_mount_point(const char *path, char **absolute) {
    char device[64], type[64];
    struct stat status;
    struct statfs space;
    *absolute = NULL;
    if (stat(path, &status) != 0) {
        if (errno == ENOENT)
            fprintf(stderr, "knmount: mount point '%s' does not exist\n", path);
        else if (errno == ENOTCONN)
            dead_mount_error(path);
        else
            fprintf(stderr, "knmount: mount point '%s': %s\n", path, strerror(errno));
        return EXIT_TROUBLE;
    }
    if (!S_ISDIR(status.st_mode)) {
        fprintf(stderr, "knmount: mount point '%s' is not a directory\n", path);
        return EXIT_TROUBLE;
    }
    *absolute = realpath(path, NULL);
    if (*absolute == NULL) {
        fprintf(stderr, "knmount: mount point '%s': %s\n", path, strerror(errno));
        return EXIT_TROUBLE;
    }
    if (!find_mount(*absolute, device, sizeof device, type, sizeof type))
        return KEEP_GOING;
    if (is_fuse_type(type) && statfs(*absolute, &space) != 0 && errno == ENOTCONN)
        dead_mount_error(path);
    else
        fprintf(stderr,
                "knmount: mount point '%s' is a mount already (%s); unmount it first with "
                "'%s %s%s'\n",
                path, type, is_fuse_type(type) ? "fusermount3 -u" : "umount", hint_prefix(path),
                path);
    free(*absolute);
    *absolute = NULL;
    return EXIT_TROUBLE;
}

/* A stream holds one descriptor per segment: the soft limit is raised to what the set needs, up
 * to the hard limit. */
static int raise_descriptor_limit(int segments) {
    const rlim_t needed = (rlim_t)segments + SPARE_DESCRIPTORS;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed)
        return KEEP_GOING;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        fprintf(stderr,
                "knmount: %d segments need %ju open files, but the hard limit is %ju; raise it "
                "with 'ulimit -n %ju'\n",
                segments, (uintmax_t)needed, (uintmax_t)limit.rlim_max, (uintmax_t)needed);
        return EXIT_TROUBLE;
    }
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fprintf(stderr, "knmount: cannot raise the descriptor limit to %ju: %s\n",
                (uintmax_t)needed, strerror(errno));
        return EXIT_TROUBLE;
    }
    return KEEP_GOING;
}

/* The stream only says that it could not open its files; this says which file and why. */
static void explain_open_failure(char **paths, int count, int error) {
    int i;
    for (i = 0; i < count; ++i) {
        struct stat status;
        const int fd = open(paths[i], O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            fprintf(stderr, "knmount: cannot open '%s': %s\n", paths[i], strerror(errno));
            return;
        }
        if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
            fprintf(stderr, "knmount: '%s' is a directory\n", paths[i]);
            close(fd);
            return;
        }
        close(fd);
    }
    fprintf(stderr, "knmount: cannot open the files as one stream: %s\n", strerror(error));
}

/* ---- Mounting ------------------------------------------------------------------------------- */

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
            fprintf(stderr, "knmount: cannot read a segment's status: %s\n", strerror(errno));
            return EXIT_TROUBLE;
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
    return KEEP_GOING;
}

/* The naming options first, so that the user's own -o options come after them and win, except
 * for the read-only ones, which come last. The mount point is not among them: FUSE would read a
 * mount point named "-d" or "-oallow_other" as an option. It goes to fuse_session_mount. */
static int build_fuse_arguments(struct command_line *c, const char *first_segment,
                                struct fuse_args *args) {
    char *source = realpath(first_segment, NULL);
    const char *shown = source != NULL ? source : first_segment;
    char *fsname = malloc(strlen("fsname=") + strlen(shown) + 1);
    char *naming = NULL;
    int i, failed = fsname == NULL;
    if (!failed) {
        strcpy(fsname, "fsname=");
        strcat(fsname, shown);
    }
    failed = failed || fuse_opt_add_arg(args, c->fuse.argv[0]) != 0 ||
             fuse_opt_add_opt(&naming, "subtype=knmount") != 0 ||
             fuse_opt_add_opt_escaped(&naming, fsname) != 0 || /* commas in the path */
             fuse_opt_add_arg(args, "-o") != 0 || fuse_opt_add_arg(args, naming) != 0;
    for (i = 1; !failed && i < c->fuse.argc; ++i)
        failed = fuse_opt_add_arg(args, c->fuse.argv[i]) != 0;
    failed = failed || fuse_opt_add_arg(args, "-o") != 0 ||
             fuse_opt_add_arg(args, "ro,default_permissions") != 0;
    free(naming);
    free(fsname);
    free(source);
    if (failed)
        fputs("knmount: out of memory\n", stderr);
    return failed ? EXIT_TROUBLE : KEEP_GOING;
}

/* Workers beyond a few only contend for the kernel's FUSE queue: on 15 cores, 4 workers each
 * with a cloned /dev/fuse descriptor served 8 random readers a quarter faster than 10 sharing
 * one, and one sequential reader half as fast again. */
#define DEFAULT_WORKERS 4

static int run_session(struct fuse_session *session, const struct fuse_cmdline_opts *options) {
    struct fuse_loop_config *config;
    int result;
    if (options->singlethread)
        return fuse_session_loop(session);
    config = fuse_loop_cfg_create();
    if (config == NULL)
        return -ENOMEM;
    fuse_loop_cfg_set_clone_fd(config, 1);
    if (options->max_idle_threads != UINT_MAX) /* UINT_MAX: not given */
        fuse_loop_cfg_set_idle_threads(config, options->max_idle_threads);
    fuse_loop_cfg_set_max_threads(config, options->max_threads != UINT_MAX ? options->max_threads
                                                                           : DEFAULT_WORKERS);
    result = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    return result;
}

/* The mount ends on SIGINT and SIGTERM even when a shell started knmount with them ignored, as
 * it starts background jobs; on SIGHUP only when it is not ignored, for nohup. The handlers do
 * not restart calls, so that a worker waiting for the kernel wakes up and sees the end; a signal
 * caught on another thread is passed on to the main thread, which waits for the workers. */
static struct fuse_session *signalled_session;
static volatile sig_atomic_t ended_by_signal;
static pthread_t main_thread;

/* The end of a mount is watched: FUSE's loop waits for every worker, and a worker whose read in
 * a segment never completes (a hung disk, a dead network server) would keep knmount running
 * after SIGTERM. When the loop has not returned END_GRACE_MS after the signal, the watcher
 * unmounts and ends the process without waiting for the workers. */
#define END_GRACE_MS 250

static struct {
    sem_t begun;          /* a signal came, or the loop returned */
    sem_t loop_done;      /* the loop returned */
    pthread_mutex_t lock; /* who unmounts: the main thread or the watcher */
    int main_tears_down;  /* under lock */
    struct fuse_session *session;
} ending = {.lock = PTHREAD_MUTEX_INITIALIZER};

static void end_on_signal(int number) {
    const int saved = errno;
    ended_by_signal = 1;
    fuse_session_exit(signalled_session);
    if (!pthread_equal(pthread_self(), main_thread))
        pthread_kill(main_thread, number);
    else if (ending.session != NULL)
        sem_post(&ending.begun);
    errno = saved;
}

static int install_signal_handlers(struct fuse_session *session) {
    static const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction action, old;
    size_t i;
    signalled_session = session;
    main_thread = pthread_self();
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN; /* a reply to a reader that is gone must not end the mount */
    if (sigaction(SIGPIPE, &action, NULL) != 0)
        return -1;
    action.sa_handler = end_on_signal;
    for (i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        if (signals[i] == SIGHUP &&
            (sigaction(SIGHUP, NULL, &old) != 0 || old.sa_handler == SIG_IGN))
            continue;
        if (sigaction(signals[i], &action, NULL) != 0)
            return -1;
    }
    return 0;
}

static void *watch_the_end(void *data) {
    struct timespec deadline;
    int waited;
    (void)data;
    while (sem_wait(&ending.begun) != 0) {
    }
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += END_GRACE_MS * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    while ((waited = sem_timedwait(&ending.loop_done, &deadline)) != 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&ending.lock);
    if (waited == 0 || ending.main_tears_down) {
        pthread_mutex_unlock(&ending.lock);
        return NULL;
    }
    fuse_session_unmount(ending.session);
    fputs("knmount: a read in a segment has not completed; ending without waiting for it\n",
          stderr);
    _exit(EXIT_SUCCESS);
}

/* Starts the watcher, after going to the background (a fork keeps no threads). The end signals
 * stay blocked in it. */
static int start_watcher(struct fuse_session *session, pthread_t *watcher) {
    sigset_t signals, old;
    int failed;
    if (sem_init(&ending.begun, 0, 0) != 0 || sem_init(&ending.loop_done, 0, 0) != 0)
        return -1;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, &old);
    main_thread = pthread_self();
    ending.session = session;
    failed = pthread_create(watcher, NULL, watch_the_end, NULL) != 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (failed)
        ending.session = NULL;
    if (ended_by_signal && !failed) /* a signal that came before the watcher stood */
        sem_post(&ending.begun);
    return failed ? -1 : 0;
}

/* After the loop: the main thread unmounts unless the watcher has already taken over. */
static void stop_watcher(pthread_t watcher) {
    pthread_mutex_lock(&ending.lock);
    ending.main_tears_down = 1;
    pthread_mutex_unlock(&ending.lock);
    sem_post(&ending.loop_done);
    sem_post(&ending.begun);
    pthread_join(watcher, NULL);
}

/* The kernel's first request is INIT. Answering it before going to the background lets a failure
 * there (an option FUSE turns down at that point, such as -o max_read) reach the caller as exit 1
 * rather than as a mount that vanishes after a success. Returns 1 once it is answered, 0 when a
 * signal ended the mount first (a clean end), -1 when FUSE failed. */
static int answer_init(struct fuse_session *session) {
    struct fuse_buf buffer;
    int got = -EINTR;
    memset(&buffer, 0, sizeof buffer);
    while (got == -EINTR && !fuse_session_exited(session))
        got = fuse_session_receive_buf(session, &buffer);
    if (got > 0)
        fuse_session_process_buf(session, &buffer);
    free(buffer.mem);
    if (ended_by_signal)
        return 0;
    return got > 0 && !fuse_session_exited(session) ? 1 : -1;
}

/* The kernel gives a FUSE mount 128 KiB of readahead. A sequential reader (fsck, dd) goes
 * faster with more in flight for the workers: 1 MiB. Only root may raise it, through the
 * mount's device in sysfs; where that fails, the kernel's default stays. */
static void raise_readahead(const char *point) {
    char device[64], type[64], path[128];
    FILE *setting;
    if (geteuid() != 0 || !find_mount(point, device, sizeof device, type, sizeof type))
        return;
    snprintf(path, sizeof path, "/sys/class/bdi/%s/read_ahead_kb", device);
    setting = fopen(path, "w");
    if (setting != NULL) {
        fputs("1024\n", setting);
        fclose(setting);
    }
}

/* Mounts on `point`, goes to the background unless asked not to, and serves until unmounted or
 * signalled. */
static int serve(struct command_line *c, struct mount *m, const char *first_segment,
                 const char *point) {
    const char *shown = c->positional[c->positional_count - 1];
    struct fuse_args args = FUSE_ARGS_INIT(0, NULL);
    struct fuse_cmdline_opts options;
    struct fuse_session *session = NULL;
    pthread_t watcher;
    int status = build_fuse_arguments(c, first_segment, &args);
    memset(&options, 0, sizeof options);
    if (status == KEEP_GOING && fuse_parse_cmdline(&args, &options) != 0)
        status = EXIT_TROUBLE;
    if (status == KEEP_GOING) {
        session = fuse_session_new(&args, &operations, sizeof operations, m);
        if (session == NULL)
            status = EXIT_TROUBLE; /* FUSE has said why */
    }
    if (status == KEEP_GOING && install_signal_handlers(session) != 0) {
        fputs("knmount: cannot install the signal handlers\n", stderr);
        status = EXIT_TROUBLE;
    }
    if (status == KEEP_GOING && fuse_session_mount(session, point) != 0) {
        fprintf(stderr, "knmount: cannot mount on '%s'\n", shown);
        status = EXIT_TROUBLE;
    }
    if (status == KEEP_GOING) {
        const int started = answer_init(session);
        if (started < 0) {
            fprintf(stderr, "knmount: FUSE did not start the mount on '%s'\n", shown);
            status = EXIT_TROUBLE;
        } else if (started > 0) {
            raise_readahead(point);
            fflush(NULL);
            if (fuse_daemonize(options.foreground) != 0) {
                status = EXIT_TROUBLE;
            } else if (start_watcher(session, &watcher) != 0) {
                fputs("knmount: cannot start the thread that watches the end\n", stderr);
                status = EXIT_TROUBLE;
            } else {
                if (run_session(session, &options) < 0)
                    status = EXIT_TROUBLE;
                stop_watcher(watcher);
            }
        }
        fuse_session_unmount(session);
    }
    if (session != NULL)
        fuse_session_destroy(session);
    free(options.mountpoint);
    fuse_opt_free_args(&args);
    return status;
}

static int is_regular_file(const char *path) {
    struct stat status;
    return stat(path, &status) != 0 || S_ISREG(status.st_mode); /* a missing one: said later */
}

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

/* The segments: the set the one FILE begins, or the FILEs as given. */
static char **find_segments(const struct command_line *c, int *count, int *found) {
    int32_t found_count = 0;
    char **paths;
    *found = 0;
    *count = c->positional_count - 1;
    if (*count > 1 || c->single || !is_regular_file(c->positional[0]))
        return c->positional; /* a device is a disk of its own: /dev/sda1 has no sda2 after it */
    paths = KNFindFileSegments(c->positional[0], &found_count);
    if (paths == NULL) {
        fprintf(stderr, "knmount: cannot open '%s': %s\n", c->positional[0], strerror(errno));
        return NULL;
    }
    *found = 1;
    *count = found_count;
    return paths;
}

static void free_segments(char **paths, int count) {
    int i;
    for (i = 0; i < count; ++i)
        KNCallStdFree(paths[i]);
    KNCallStdFree(paths);
}

/* Descriptors 0, 1 and 2 that are closed are opened to /dev/null, before anything else takes
 * them: a segment opened as descriptor 0 would be replaced by /dev/null when knmount goes to the
 * background, and every read of it would fail. */
static int open_standard_descriptors(void) {
    int fd;
    for (fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open("/dev/null", O_RDWR) != fd) /* the lowest free descriptor: fd itself */
            return EXIT_TROUBLE;
    }
    return KEEP_GOING;
}

int main(int argc, char **argv) {
    struct command_line c;
    struct mount m;
    char **paths = NULL, *point = NULL;
    int count = 0, found = 0;
    int status = open_standard_descriptors();
    memset(&c, 0, sizeof c);
    memset(&m, 0, sizeof m);
    if (status != KEEP_GOING)
        return status; /* nowhere to say it */
    status = parse_command_line(argc, argv, &c);
    if (status == KEEP_GOING)
        status = check_fuse();
    if (status == KEEP_GOING)
        status = check_mount_point(c.positional[c.positional_count - 1], &point);
    if (status == KEEP_GOING && (paths = find_segments(&c, &count, &found)) == NULL)
        status = EXIT_TROUBLE;
    if (status == KEEP_GOING)
        status = raise_descriptor_limit(count);
    if (status == KEEP_GOING) {
        m.stream = KNFileStreamOpen((const char *const *)paths, count, "rb");
        if (m.stream == NULL) {
            explain_open_failure(paths, count, errno);
            status = EXIT_TROUBLE;
        }
    }
    if (status == KEEP_GOING) {
        if (c.name != NULL)
            m.name = strdup(c.name);
        else if (!is_regular_file(paths[0]))
            m.name = strdup(base_name(paths[0])); /* sda1 stays sda1 */
        else
            m.name = knmount_file_name(paths[0], count);
        if (m.name == NULL) {
            fputs("knmount: out of memory\n", stderr);
            status = EXIT_TROUBLE;
        }
    }
    if (status == KEEP_GOING)
        status = describe_mount(&m);
    if (status == KEEP_GOING && pthread_key_create(&buffer_key, free_read_buffer) != 0) {
        fputs("knmount: cannot make the workers' buffers\n", stderr);
        status = EXIT_TROUBLE;
    }
    if (status == KEEP_GOING)
        status = serve(&c, &m, paths[0], point);
    KNFileStreamClose(m.stream);
    free(m.name);
    if (found)
        free_segments(paths, count);
    free(point);
    free(c.positional);
    fuse_opt_free_args(&c.fuse);
    return status == KEEP_GOING ? EXIT_SUCCESS : status;
}
