/* What every host program does the same way: its exit codes, its name in messages, the lines it
 * writes to standard error, its --version text, and the standard descriptors it starts with.
 *
 * One return convention runs through the hosts:
 * - A step, a function that writes its own message when it stops the host, answers KN_GO_ON
 *   when the host goes on, or else the exit status the host ends with (KN_EXIT_OK after --help,
 *   KN_EXIT_FAILURE, KN_EXIT_USAGE). KN_GO_ON lies outside the exit statuses, 0 to 255, so that
 *   it is never taken for one, nor for the -1 of a failed call.
 * - A helper that writes no message answers as the system calls do: 0, or -1 with errno (or a
 *   count, or a pointer, NULL on failure), and the step that calls it writes the message.
 * The exit status is chosen in main alone, where kn_host_finish turns KN_GO_ON into KN_EXIT_OK:
 *
 *   int main(int argc, char **argv) {
 *       int status = kn_host_start("knview");   // KN_GO_ON, or an exit status
 *       if (status == KN_GO_ON)
 *           status = parse_options(...);        // each step: KN_GO_ON, or an exit status
 *       if (status == KN_GO_ON)
 *           status = ...;
 *       return kn_host_finish(status);          // flushes standard output
 *   }
 *
 * Every message goes to standard error on one line that begins with the host's name. Texts that
 * come from outside (names, paths, option values) are escaped with kn_shown (escape.h). */
#ifndef KN_COMMON_HOST_H
#define KN_COMMON_HOST_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exit statuses of every host, and what a step answers when the host goes on. */
enum {
    KN_EXIT_OK = 0,      /* done */
    KN_EXIT_FAILURE = 1, /* a file, a read, a write or the set failed */
    KN_EXIT_USAGE = 2,   /* the command line is wrong */
    KN_GO_ON = 256       /* no exit yet: beyond every exit status */
};

#if defined(__GNUC__)
#define KN_PRINTF(string_index, first) __attribute__((format(printf, string_index, first)))
#else
#define KN_PRINTF(string_index, first)
#endif

/* Names the host for its messages and opens each of descriptors 0, 1 and 2 that is closed on
 * /dev/null, read-only, before anything else is opened: a segment must never become a standard
 * descriptor, and a write to a standard stream that was closed still fails as it would have.
 * Returns KN_GO_ON, or KN_EXIT_FAILURE when /dev/null cannot be opened (message written). */
int kn_host_start(const char *name);

/* The name given to kn_host_start ("kn" before it). */
const char *kn_host_name(void);

/* "NAME: MESSAGE" on standard error; returns KN_EXIT_FAILURE. */
int kn_fail(const char *format, ...) KN_PRINTF(1, 2);

/* "NAME: warning: MESSAGE" on standard error. */
void kn_warn(const char *format, ...) KN_PRINTF(1, 2);

/* "NAME: MESSAGE" and "Try 'NAME --help'." on standard error; returns KN_EXIT_USAGE. */
int kn_usage_error(const char *format, ...) KN_PRINTF(1, 2);

/* Called before a message is written (the progress bar ends its line there); NULL for none. */
void kn_host_before_message(void (*hook)(void));

/* Writes the --version text to standard output and returns KN_EXIT_OK:
 *   NAME 1.2.0
 *   KN_Tool library 1.2.0 (built with 1.2.0)
 * the first number being the version the host was built with, the library's line the loaded
 * library's (KNGetVersion) beside the header's it was built with (KN_TOOL_VERSION_STRING). extra,
 * when not NULL, follows as more lines (knmount's FUSE version). */
int kn_print_version(const char *extra);

/* Ends the host: flushes standard output, turning a failed flush into KN_EXIT_FAILURE with a
 * message unless the status already is a failure, and maps KN_GO_ON to KN_EXIT_OK. */
int kn_host_finish(int status);

#ifdef __cplusplus
}
#endif

#endif
