/* What the parts of knmount share: the command line (options.c), the file system it serves
 * (filesystem.c), the checks of the mount point (mount_point.c) and the mount's life from the
 * kernel's first request to its end (serve.c). */
#ifndef KNMOUNT_H
#define KNMOUNT_H

#define FUSE_USE_VERSION 312

#include "KN_Tool.h"
#include "common/set.h"

#include <fuse_lowlevel.h>

#include <sys/stat.h>

enum { ROOT_INODE = FUSE_ROOT_ID, FILE_INODE = FUSE_ROOT_ID + 1 };

struct command_line {
    const char *name;          /* --name, or NULL */
    int no_partitions;         /* --no-partitions */
    const char *mount_point;   /* MOUNTPOINT as given */
    struct kn_set_request set; /* FILE... or --from, and the set's options */
    struct fuse_args fuse;     /* what goes to FUSE: -f, -s, -d, -o ... */
};

/* A file of the mount beside the image: one partition's bytes of the stream. Its inode is
 * FILE_INODE + 1 + its index. */
struct partition_file {
    char *name; /* the image's name, ".p" and the partition's number */
    int64_t start;
    struct stat attr;
};

/* What the mount serves: the image, and a file for each partition of its table. */
struct mount {
    FILES *stream;
    char *const *paths; /* the segments' names, for the line of a failed read */
    char *name;
    struct stat root, file;
    /* The partition files (partitions.c), read from the table the first time a worker needs
     * them: a disk that hangs must not keep the mount from coming up. */
    int with_partitions;  /* the table is to be read: not --no-partitions, and libtsk is there */
    int partitions_ready; /* set (atomically) once the two below hold */
    struct partition_file *partitions;
    int partition_count;
};

/* Reads the table into m's partition files, once, from whichever worker asks first; the others
 * wait for it. Without libtsk, with --no-partitions, with a table that cannot be read (the
 * message says so) or with none, there are none. */
void read_partition_files(struct mount *m);

/* The partition files are there to use: read_partition_files has run to its end. */
int partition_files_ready(const struct mount *m);

void release_partition_files(struct mount *m);

/* Fills *c (zeroed by the caller). Returns KN_EXIT_OK after --help or --version, KN_EXIT_USAGE or
 * KN_EXIT_FAILURE once the message is written, else KN_GO_ON. */
int parse_command_line(int argc, char **argv, struct command_line *c);
void release_command_line(struct command_line *c);

/* The file system: read-only files in the root, the image and its partitions. prepare_workers makes what the workers keep
 * of their own (a read buffer each); KN_GO_ON, or KN_EXIT_FAILURE with the message written. */
extern const struct fuse_lowlevel_ops knmount_operations;
int prepare_workers(void);

/* FUSE is there (/dev/fuse, and fusermount3 for a user other than root), and the mount point is
 * a directory that is not a mount already; *absolute is then its path, to be freed. Each answers
 * KN_GO_ON, or KN_EXIT_FAILURE once the reason is written. */
int check_fuse(void);
int check_mount_point(const char *path, char **absolute);

/* As root, the mount at the absolute path `point` gets a readahead of 1 MiB. */
void raise_readahead(const char *point);

/* Has the workers poll the kernel's queue a while before they sleep on it (polling.c). Returns
 * 0, or -1 when that cannot be set up (the workers then sleep on the queue at once). */
int poll_for_requests(struct fuse_session *session);

/* Mounts m on point, goes to the background unless -f or -d was given, and serves until the
 * mount ends. Returns KN_GO_ON for a clean end, else KN_EXIT_FAILURE. */
int serve(struct command_line *c, struct mount *m, const char *first_segment, const char *point);

#endif
