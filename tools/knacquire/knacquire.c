/* knacquire: copies a disk, a file, a set or standard input into a new segment set, with its
 * digests computed in the same read, a log that knverify --check reads, and a run that a full
 * disk, a signal or a crash stops only for a while (--resume). */
#define _POSIX_C_SOURCE 200809L

#include "knacquire.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

volatile sig_atomic_t stop_signal;

/* The reader thread, once it asked to be interrupted; written before `reader_known` is set. */
static pthread_t reader;
static volatile sig_atomic_t reader_known;

/* The signal that wakes the reader out of a blocked read (a hung disk, a held FUSE read). */
#define WAKE_SIGNAL SIGUSR1

static void on_stop_signal(int number) {
    if (stop_signal == 0)
        stop_signal = number;
    if (reader_known)
        pthread_kill(reader, WAKE_SIGNAL);
}

static void on_wake(int number) {
    (void)number;
}

/* Without SA_RESTART: a blocked read returns EINTR, and the reader sees the stop. */
void catch_stop_signals(void) {
    static const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction action;
    size_t i;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_wake;
    sigaction(WAKE_SIGNAL, &action, NULL);
    action.sa_handler = on_stop_signal;
    for (i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        struct sigaction previous;
        if (sigaction(signals[i], NULL, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue; /* a signal the caller ignores stays ignored (nohup) */
        sigaction(signals[i], &action, NULL);
    }
}

void interrupt_me_on_stop(void) {
    sigset_t wake;
    if (reader_known && pthread_equal(reader, pthread_self()))
        return;
    reader_known = 0;
    reader = pthread_self();
    reader_known = 1;
    sigemptyset(&wake);
    sigaddset(&wake, WAKE_SIGNAL);
    pthread_sigmask(SIG_UNBLOCK, &wake, NULL);
}

int main(int argc, char **argv) {
    struct options o;
    int status = kn_host_start("knacquire");
    if (status == KN_GO_ON)
        status = parse_options(argc, argv, &o);
    if (status == KN_GO_ON)
        status = acquire(&o);
    return kn_host_finish(status);
}
