/* The progress bar on standard error, drawn when more than 64 MiB are copied and standard error
 * is a terminal:
 *   \rknview [####################....................]  50% 35 of 70 MiB
 * It is redrawn whenever the whole percentage grows, and its line is ended at 100%, before any
 * message of the host (kn_fail, kn_warn) and when SIGINT, SIGTERM, SIGPIPE or SIGHUP ends the
 * host (which then dies of that signal, so that its exit status stays the signal's). One bar at
 * a time. A timed bar is 20 columns wide and shows the rate and the time left after the sizes,
 * and is redrawn at least every second:
 *   \rknverify [##########..........]  50% 1024 of 2048 MiB, 812 MiB/s, 0:01 left
 * and at 100% the time it took: "... 100% 2048 of 2048 MiB, 809 MiB/s, in 0:02". */
#ifndef KN_COMMON_PROGRESS_H
#define KN_COMMON_PROGRESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kn_progress {
    int active, shown;
    int64_t done, total;
    int timed, length;     /* length: the longest line a timed bar has drawn */
    double started, drawn; /* monotonic seconds: the start, and the last draw */
};

void kn_progress_start(struct kn_progress *p, int64_t total);
/* As kn_progress_start, for a timed bar. */
void kn_progress_start_timed(struct kn_progress *p, int64_t total);
void kn_progress_advance(struct kn_progress *p, uint64_t count);
/* Ends an unfinished bar's line, so that a message starts on a line of its own. */
void kn_progress_break(struct kn_progress *p);
/* From now on, a signal that ends the host while a bar is running makes it exit with status
 * 128 + the signal's number (130 for SIGINT) once the bar's line is ended, instead of dying of
 * the signal. */
void kn_progress_exit_on_signal(void);

#ifdef __cplusplus
}
#endif

#endif
