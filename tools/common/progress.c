/* The progress bar. Its line is ended before any message, at the end, and when a signal ends the
 * host, so that the shell's prompt never lands on it. */
#define _POSIX_C_SOURCE 200809L

#include "common/progress.h"

#include "common/host.h"

#include <signal.h>
#include <unistd.h>

#include <inttypes.h>
#include <stdio.h>
#include <time.h>

#define PROGRESS_THRESHOLD ((int64_t)64 << 20)
#define PROGRESS_WIDTH 40

/* Set while a bar stands on its line, unfinished. */
static volatile sig_atomic_t bar_on_line;
/* Set for a host that exits with 128 + the signal's number instead of dying of it. */
static volatile sig_atomic_t exit_on_signal;

static const int ending_signals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP};

/* Ends the bar's line, then dies of the same signal (or exits with its status). */
static void end_line_and_die(int signal_number) {
    sigset_t unblock;
    if (bar_on_line) {
        const ssize_t written = write(STDERR_FILENO, "\n", 1);
        (void)written;
    }
    if (exit_on_signal)
        _exit(128 + signal_number);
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

void kn_progress_exit_on_signal(void) {
    exit_on_signal = 1;
}

static void end_line(void) {
    if (bar_on_line) {
        fputc('\n', stderr);
        bar_on_line = 0;
    }
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* "M:SS", or "H:MM:SS" from an hour on. */
static void format_duration(char *text, size_t size, double seconds) {
    const long long whole = seconds < 0 ? 0 : seconds > 3.6e8 ? 360000000LL : (long long)seconds;
    if (whole >= 3600)
        snprintf(text, size, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        snprintf(text, size, "%lld:%02lld", whole / 60, whole % 60);
}

/* ", RATE MiB/s, T left", or at the end ", RATE MiB/s, in T"; empty until the first bytes. */
static void format_timing(const struct kn_progress *p, int percent, char *text, size_t size) {
    const double elapsed = now() - p->started;
    char duration[32];
    text[0] = '\0';
    if (!p->timed || elapsed <= 0 || p->done == 0)
        return;
    format_duration(duration, sizeof duration,
                    percent == 100 ? elapsed
                                   : (double)(p->total - p->done) / ((double)p->done / elapsed));
    snprintf(text, size, ", %.0f MiB/s, %s%s%s", (double)p->done / elapsed / 1048576,
             percent == 100 ? "in " : "", duration, percent == 100 ? "" : " left");
}

/* A timed bar is narrower, so that its line still fits 80 columns. A line shorter than the one
 * before it is padded to cover it. */
static void draw(struct kn_progress *p, int percent) {
    static const char filled[] = "########################################";
    static const char empty[] = "........................................";
    const int bar = p->timed ? PROGRESS_WIDTH / 2 : PROGRESS_WIDTH;
    const int width = percent * bar / 100;
    char timing[64];
    int length;
    format_timing(p, percent, timing, sizeof timing);
    p->shown = percent;
    bar_on_line = 1;
    length =
        fprintf(stderr, "\r%s [%.*s%.*s] %3d%% %" PRId64 " of %" PRId64 " MiB%s", kn_host_name(),
                width, filled, bar - width, empty, percent, p->done >> 20, p->total >> 20, timing);
    if (p->timed) {
        if (length < p->length)
            fprintf(stderr, "%*s", p->length - length, "");
        if (length > p->length)
            p->length = length;
        p->drawn = now();
    }
    if (percent == 100)
        end_line();
}

static void begin(struct kn_progress *p, int64_t total) {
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

void kn_progress_start_timed(struct kn_progress *p, int64_t total) {
    p->timed = 1;
    p->length = 0;
    p->started = now();
    p->drawn = p->started;
    begin(p, total);
}

void kn_progress_start(struct kn_progress *p, int64_t total) {
    p->timed = 0;
    p->length = 0;
    p->started = p->drawn = 0;
    begin(p, total);
}

void kn_progress_advance(struct kn_progress *p, uint64_t count) {
    int percent;
    p->done += (int64_t)count;
    if (!p->active)
        return;
    percent = p->done >= p->total ? 100 : (int)((long double)p->done * 100 / p->total);
    if (percent != p->shown || (p->timed && now() - p->drawn >= 1.0))
        draw(p, percent);
}

void kn_progress_break(struct kn_progress *p) {
    if (p->active)
        end_line();
}
