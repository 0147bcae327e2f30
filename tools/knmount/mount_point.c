/* Before mounting: FUSE is there, and the mount point is a directory that is not a mount
 * already. After: the mount's readahead. */
#define _GNU_SOURCE

#include "knmount.h"

#include "common/escape.h"
#include "common/host.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
int check_fuse(void) {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return kn_fail("/dev/fuse is absent: this system has no FUSE support; load the fuse "
                       "kernel module (modprobe fuse), or give the container /dev/fuse");
    }
    if (fd < 0 && (errno == ENODEV || errno == ENXIO)) {
        return kn_fail("/dev/fuse has no driver: load the fuse kernel module (modprobe fuse)");
    }
    if (fd >= 0)
        close(fd);
    if (geteuid() != 0 && !find_in_path("fusermount3")) {
        return kn_fail("fusermount3 is missing: install the fuse3 package "
                       "(apt-get install fuse3)");
    }
    return KN_GO_ON;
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

static int dead_mount_error(const char *path) {
    return kn_fail("mount point '%s' is a FUSE mount whose server has ended; clear it with "
                   "'fusermount3 -u %s'",
                   kn_shown(path), kn_shell_word(path));
}

/* The mount point must be an existing directory that is not a mount already: stacked on a FUSE
 * mount whose server has ended, a new mount would hide it. Such a mount answers ENOTCONN, or,
 * while the kernel still holds its attributes, looks like a directory until its file system is
 * asked something the kernel does not keep (statfs). On success *absolute is the path to mount
 * on, to be released with free. */
int check_mount_point(const char *path, char **absolute) {
    char device[64], type[64];
    struct stat status;
    struct statfs space;
    *absolute = NULL;
    if (stat(path, &status) != 0) {
        if (errno == ENOENT)
            return kn_fail("mount point '%s' does not exist", kn_shown(path));
        if (errno == ENOTCONN)
            return dead_mount_error(path);
        return kn_fail("mount point '%s': %s", kn_shown(path), strerror(errno));
    }
    if (!S_ISDIR(status.st_mode))
        return kn_fail("mount point '%s' is not a directory", kn_shown(path));
    *absolute = realpath(path, NULL);
    if (*absolute == NULL)
        return kn_fail("mount point '%s': %s", kn_shown(path), strerror(errno));
    if (!find_mount(*absolute, device, sizeof device, type, sizeof type))
        return KN_GO_ON;
    free(*absolute);
    *absolute = NULL;
    if (is_fuse_type(type) && statfs(path, &space) != 0 && errno == ENOTCONN)
        return dead_mount_error(path);
    /* The hint is a command to paste: the mount point as one word of the shell's. */
    return kn_fail("mount point '%s' is a mount already (%s); unmount it first with '%s %s'",
                   kn_shown(path), kn_shown(type), is_fuse_type(type) ? "fusermount3 -u" : "umount",
                   kn_shell_word(path));
}

/* The kernel gives a FUSE mount 128 KiB of readahead. A sequential reader (fsck, dd) goes
 * faster with more in flight for the workers: 1 MiB. Only root may raise it, through the
 * mount's device in sysfs; where that fails, the kernel's default stays. */
void raise_readahead(const char *point) {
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
