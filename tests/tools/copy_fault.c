/* Preloaded into knview by its tests (LD_PRELOAD): copy_file_range, logged and made to fail.
 *
 *   KN_COPY_LOG=PATH    each call appends the count it answers (or -1) as a line to PATH;
 *   KN_COPY_FAULT=N:W   from call N on (0 is the first), W happens:
 *     errno=E           the call fails with errno E, copying nothing;
 *     zero              the call answers 0, as at the end of the input;
 *     shrink=PATH:SIZE  at call N only, PATH is cut to SIZE bytes, then the call copies.
 * Without KN_COPY_FAULT every call copies, through the system call itself. */
#define _GNU_SOURCE

#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long calls;

static void log_result(ssize_t result) {
    const char *path = getenv("KN_COPY_LOG");
    FILE *log;
    if (path == NULL || (log = fopen(path, "a")) == NULL)
        return;
    fprintf(log, "%lld\n", (long long)result);
    fclose(log);
}

/* Answers 1 and sets *result when the fault stands in for the call. */
static int fault(long call, ssize_t *result) {
    const char *setting = getenv("KN_COPY_FAULT");
    char *what;
    const long from = setting != NULL ? strtol(setting, &what, 10) : 0;
    if (setting == NULL || *what != ':' || call < from)
        return 0;
    ++what;
    if (strncmp(what, "errno=", 6) == 0) {
        errno = atoi(what + 6);
        *result = -1;
        return 1;
    }
    if (strcmp(what, "zero") == 0) {
        *result = 0;
        return 1;
    }
    if (strncmp(what, "shrink=", 7) == 0 && call == from) {
        char path[4096];
        const char *colon = strrchr(what, ':');
        const size_t length = colon != NULL ? (size_t)(colon - (what + 7)) : 0;
        if (colon != NULL && length < sizeof path) {
            memcpy(path, what + 7, length);
            path[length] = '\0';
            if (truncate(path, (off_t)atoll(colon + 1)) != 0)
                abort();
        }
    }
    return 0;
}

ssize_t copy_file_range(int in, off_t *in_offset, int out, off_t *out_offset, size_t length,
                        unsigned int flags) {
    ssize_t result;
    if (!fault(calls++, &result))
        result =
            (ssize_t)syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, flags);
    {
        const int saved = errno;
        log_result(result);
        errno = saved;
    }
    return result;
}
