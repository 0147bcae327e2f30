/* knacquire: copies a disk, a file, a set or standard input into a new segment set, with its
 * digests computed in the same read, a log that knverify --check reads, and a run that a full
 * disk, a signal or a crash stops only for a while (--resume). */
#define _POSIX_C_SOURCE 200809L

#include "knacquire.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

/* Read and written with atomic operations, which a signal handler may use: the reader thread
 * reads what the handler of the main thread wrote. */
static int stop_signal;

/* The reader thread, once it asked to be interrupted; written before `reader_known` is set. */
static pthread_t reader;
static int reader_known;

int stop_requested(void) {
    return __atomic_load_n(&stop_signal, __ATOMIC_SEQ_CST);
}

/* The signal that wakes the reader out of a blocked read (a hung disk, a held FUSE read). */
#define WAKE_SIGNAL SIGUSR1

static void on_stop_signal(int number) {
    int none = 0;
    __atomic_compare_exchange_n(&stop_signal, &none, number, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&reader_known, __ATOMIC_ACQUIRE))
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
    if (__atomic_load_n(&reader_known, __ATOMIC_ACQUIRE) && pthread_equal(reader, pthread_self()))
        return;
    __atomic_store_n(&reader_known, 0, __ATOMIC_RELEASE);
    reader = pthread_self();
    __atomic_store_n(&reader_known, 1, __ATOMIC_RELEASE);
    sigemptyset(&wake);
    sigaddset(&wake, WAKE_SIGNAL);
    pthread_sigmask(SIG_UNBLOCK, &wake, NULL);
}

void interrupt_nobody(void) {
    __atomic_store_n(&reader_known, 0, __ATOMIC_RELEASE);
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
