/* The progress bar on standard error, drawn when more than 64 MiB are copied and standard error
 * is a terminal:
 *   \rknview [####################....................]  50% 35 of 70 MiB
 * It is redrawn whenever the whole percentage grows, and its line is ended at 100%, before any
 * message of the host (kn_fail, kn_warn) and when SIGINT, SIGTERM, SIGPIPE or SIGHUP ends the
 * host (which then dies of that signal, so that its exit status stays the signal's). One bar at
 * a time. */
#ifndef KN_COMMON_PROGRESS_H
#define KN_COMMON_PROGRESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kn_progress {
    int active, shown;
    int64_t done, total;
};

void kn_progress_start(struct kn_progress *p, int64_t total);
void kn_progress_advance(struct kn_progress *p, uint64_t count);
/* Ends an unfinished bar's line, so that a message starts on a line of its own. */
void kn_progress_break(struct kn_progress *p);

#ifdef __cplusplus
}
#endif

#endif
