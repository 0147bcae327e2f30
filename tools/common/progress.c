/* The progress bar. Its line is ended before any message, at the end, and when a signal ends the
 * host, so that the shell's prompt never lands on it. */
#define _POSIX_C_SOURCE 200809L

#include "common/progress.h"

#include "common/host.h"

#include <signal.h>
#include <unistd.h>

#include <inttypes.h>
#include <stdio.h>

#define PROGRESS_THRESHOLD ((int64_t)64 << 20)
#define PROGRESS_WIDTH 40

/* Set while a bar stands on its line, unfinished. */
static volatile sig_atomic_t bar_on_line;

static const int ending_signals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP};

/* Ends the bar's line, then dies of the same signal. */
static void end_line_and_die(int signal_number) {
    sigset_t unblock;
    if (bar_on_line) {
        const ssize_t written = write(STDERR_FILENO, "\n", 1);
        (void)written;
    }
    signal(signal_number, SIG_DFL);
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblock, NULL);
    raise(signal_number);
}

/* A signal that the caller ignores stays ignored. */
static void catch_ending_signals(void) {
    size_t i;
    for (i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i) {
        struct sigaction action, previous;
        if (sigaction(ending_signals[i], NULL, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        action.sa_handler = end_line_and_die;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(ending_signals[i], &action, NULL);
    }
}

static void end_line(void) {
    if (bar_on_line) {
        fputc('\n', stderr);
        bar_on_line = 0;
    }
}

static void draw(struct kn_progress *p, int percent) {
    static const char filled[] = "########################################";
    static const char empty[] = "........................................";
    const int width = percent * PROGRESS_WIDTH / 100;
    p->shown = percent;
    bar_on_line = 1;
    fprintf(stderr, "\r%s [%.*s%.*s] %3d%% %" PRId64 " of %" PRId64 " MiB", kn_host_name(), width,
            filled, PROGRESS_WIDTH - width, empty, percent, p->done >> 20, p->total >> 20);
    if (percent == 100)
        end_line();
}

void kn_progress_start(struct kn_progress *p, int64_t total) {
    p->done = 0;
    p->total = total;
    p->shown = -1;
    p->active = total > PROGRESS_THRESHOLD && isatty(STDERR_FILENO);
    if (!p->active)
        return;
    catch_ending_signals();
    kn_host_before_message(end_line);
    draw(p, 0);
}

void kn_progress_advance(struct kn_progress *p, uint64_t count) {
    int percent;
    p->done += (int64_t)count;
    if (!p->active)
        return;
    percent = p->done >= p->total ? 100 : (int)((long double)p->done * 100 / p->total);
    if (percent != p->shown)
        draw(p, percent);
}

void kn_progress_break(struct kn_progress *p) {
    if (p->active)
        end_line();
}
