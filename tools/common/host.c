/* The host's name, its messages, its version text and its standard descriptors. */
#define _POSIX_C_SOURCE 200809L

#include "common/host.h"

#include "KN_Tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <stdarg.h>
#include <string.h>

static const char *host_name = "kn";
static void (*message_hook)(void);

/* A closed standard descriptor would be the first one open() hands out, so the first segment
 * opened would be taken for standard output or become a daemon's /dev/null. */
static int fill_standard_descriptors(void) {
    int fd;
    for (fd = 0; fd <= 2; ++fd) {
        int opened;
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        opened = open("/dev/null", O_RDONLY); /* the lowest free one: fd itself */
        if (opened != fd)
            return -1;
    }
    return 0;
}

int kn_host_start(const char *name) {
    host_name = name;
    if (fill_standard_descriptors() != 0)
        return kn_fail("cannot open /dev/null for a closed standard descriptor: %s",
                       strerror(errno));
    return KN_GO_ON;
}

const char *kn_host_name(void) {
    return host_name;
}

void kn_host_before_message(void (*hook)(void)) {
    message_hook = hook;
}

/* One line, whole: the workers of knmount write theirs at once. */
static void vmessage(const char *kind, const char *format, va_list arguments) {
    if (message_hook != NULL)
        message_hook();
    flockfile(stderr);
    fprintf(stderr, "%s: %s", host_name, kind);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    funlockfile(stderr);
}

int kn_fail(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vmessage("", format, arguments);
    va_end(arguments);
    return KN_EXIT_FAILURE;
}

void kn_warn(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vmessage("warning: ", format, arguments);
    va_end(arguments);
}

int kn_usage_error(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vmessage("", format, arguments);
    va_end(arguments);
    fprintf(stderr, "Try '%s --help'.\n", host_name);
    return KN_EXIT_USAGE;
}

int kn_print_version(const char *extra) {
    printf("%s %s\nKN_Tool library %s (built with %s)\n", host_name, KN_TOOL_VERSION_STRING,
           KNGetVersion(), KN_TOOL_VERSION_STRING);
    if (extra != NULL)
        fputs(extra, stdout);
    return KN_EXIT_OK;
}

int kn_host_finish(int status) {
    if (fflush(stdout) != 0 && (status == KN_GO_ON || status == KN_EXIT_OK))
        status = kn_fail("cannot write to standard output: %s", strerror(errno));
    return status == KN_GO_ON ? KN_EXIT_OK : status;
}
