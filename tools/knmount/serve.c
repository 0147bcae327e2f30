/* The mount's life: the arguments FUSE gets, mounting, the kernel's first request, the
 * background, the workers, and the end, by an unmount or a signal. */
#define _GNU_SOURCE

#include "knmount.h"

#include "common/escape.h"
#include "common/host.h"

#include <sys/syscall.h>
#include <pthread.h>
#include <unistd.h>

#include <errno.h>
#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The naming options first, so that the user's own -o options come after them and win, except
 * for the read-only ones, which come last. The mount point is not among them: FUSE would read a
 * mount point named "-d" or "-oallow_other" as an option. It goes to fuse_session_mount. */
static int build_fuse_arguments(struct command_line *c, const char *first_segment,
                                struct fuse_args *args) {
    char *source = realpath(first_segment, NULL);
    const char *shown = source != NULL ? source : first_segment;
    char *fsname = malloc(strlen("fsname=") + strlen(shown) + 1);
    char *naming = NULL;
    int i, failed = fsname == NULL;
    if (!failed) {
        strcpy(fsname, "fsname=");
        strcat(fsname, shown);
    }
    failed = failed || fuse_opt_add_arg(args, c->fuse.argv[0]) != 0 ||
             fuse_opt_add_opt(&naming, "subtype=knmount") != 0 ||
             fuse_opt_add_opt_escaped(&naming, fsname) != 0 || /* commas in the path */
             fuse_opt_add_arg(args, "-o") != 0 || fuse_opt_add_arg(args, naming) != 0;
    for (i = 1; !failed && i < c->fuse.argc; ++i)
        failed = fuse_opt_add_arg(args, c->fuse.argv[i]) != 0;
    failed = failed || fuse_opt_add_arg(args, "-o") != 0 ||
             fuse_opt_add_arg(args, "ro,default_permissions") != 0;
    free(naming);
    free(fsname);
    free(source);
    return failed ? kn_fail("out of memory") : KN_GO_ON;
}

/* By default one worker for every four cores online (rounded up), from 2 to 8, each reading the
 * kernel's requests on its own clone of the /dev/fuse descriptor. A worker polls the queue for a
 * while after each answer (polling.c), so a few workers keep up with many readers, and more only
 * take turns on the queue and cores from the readers: on 15 cores, with 8 random readers, 4
 * workers served about a third more reads than 7 and twice those of 2. */
#define FEWEST_DEFAULT_WORKERS 2
#define MOST_DEFAULT_WORKERS 8

static unsigned default_workers(void) {
    const long quarter = (sysconf(_SC_NPROCESSORS_ONLN) + 3) / 4;
    return quarter < FEWEST_DEFAULT_WORKERS ? FEWEST_DEFAULT_WORKERS
           : quarter > MOST_DEFAULT_WORKERS ? MOST_DEFAULT_WORKERS
                                            : (unsigned)quarter;
}

static int run_session(struct fuse_session *session, const struct fuse_cmdline_opts *options) {
    struct fuse_loop_config *config;
    int result;
    if (options->singlethread)
        return fuse_session_loop(session);
    config = fuse_loop_cfg_create();
    if (config == NULL)
        return -ENOMEM;
    fuse_loop_cfg_set_clone_fd(config, 1);
    if (options->max_idle_threads != UINT_MAX) /* UINT_MAX: not given */
        fuse_loop_cfg_set_idle_threads(config, options->max_idle_threads);
    fuse_loop_cfg_set_max_threads(config, options->max_threads != UINT_MAX ? options->max_threads
                                                                           : default_workers());
    result = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    return result;
}

/* The mount ends on SIGINT and SIGTERM even when a shell started knmount with them ignored, as
 * it starts background jobs; on SIGHUP only when it is not ignored, for nohup. The handlers do
 * not restart calls, so that a worker waiting for the kernel wakes up and sees the end; a signal
 * caught on another thread is passed on to the main thread, which waits for the workers. */
static struct fuse_session *signalled_session;
static volatile sig_atomic_t ended_by_signal;
static pthread_t main_thread;

/* The end of a mount is watched: FUSE's loop waits for every worker, and a worker whose read in
 * a segment never completes (a hung disk, a dead network server) would keep knmount running
 * after SIGTERM. When the loop has not returned END_GRACE_MS after the signal, the watcher
 * unmounts and ends the process without waiting for the workers. */
#define END_GRACE_MS 250

static struct {
    sem_t begun;          /* a signal came, or the loop returned */
    sem_t loop_done;      /* the loop returned */
    pthread_mutex_t lock; /* who unmounts: the main thread or the watcher */
    int main_tears_down;  /* under lock */
    struct fuse_session *session;
} ending = {.lock = PTHREAD_MUTEX_INITIALIZER};

static void end_on_signal(int number) {
    const int saved = errno;
    ended_by_signal = 1;
    fuse_session_exit(signalled_session);
    if (!pthread_equal(pthread_self(), main_thread))
        pthread_kill(main_thread, number);
    else if (ending.session != NULL)
        sem_post(&ending.begun);
    errno = saved;
}

static int install_signal_handlers(struct fuse_session *session) {
    static const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction action, old;
    size_t i;
    signalled_session = session;
    main_thread = pthread_self();
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN; /* a reply to a reader that is gone must not end the mount */
    if (sigaction(SIGPIPE, &action, NULL) != 0)
        return -1;
    action.sa_handler = end_on_signal;
    for (i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        if (signals[i] == SIGHUP &&
            (sigaction(SIGHUP, NULL, &old) != 0 || old.sa_handler == SIG_IGN))
            continue;
        if (sigaction(signals[i], &action, NULL) != 0)
            return -1;
    }
    return 0;
}

static void *watch_the_end(void *data) {
    struct timespec deadline;
    int waited;
    (void)data;
    while (sem_wait(&ending.begun) != 0) {
    }
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += END_GRACE_MS * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    while ((waited = sem_timedwait(&ending.loop_done, &deadline)) != 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&ending.lock);
    if (waited == 0 || ending.main_tears_down) {
        pthread_mutex_unlock(&ending.lock);
        return NULL;
    }
    fuse_session_unmount(ending.session);
    kn_fail("a read in a segment has not completed; ending without waiting for it");
    /* The workers are left as they are, the stuck one included: the process ends now, without
     * the checks a sanitizer's _exit would make of threads never joined. */
    syscall(SYS_exit_group, EXIT_SUCCESS);
    return NULL;
}

/* Starts the watcher, after going to the background (a fork keeps no threads). The end signals
 * stay blocked in it. */
static int start_watcher(struct fuse_session *session, pthread_t *watcher) {
    sigset_t signals, old;
    int failed;
    if (sem_init(&ending.begun, 0, 0) != 0 || sem_init(&ending.loop_done, 0, 0) != 0)
        return -1;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, &old);
    main_thread = pthread_self();
    ending.session = session;
    failed = pthread_create(watcher, NULL, watch_the_end, NULL) != 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (failed)
        ending.session = NULL;
    if (ended_by_signal && !failed) /* a signal that came before the watcher stood */
        sem_post(&ending.begun);
    return failed ? -1 : 0;
}

/* After the loop: the main thread unmounts unless the watcher has already taken over. */
static void stop_watcher(pthread_t watcher) {
    pthread_mutex_lock(&ending.lock);
    ending.main_tears_down = 1;
    pthread_mutex_unlock(&ending.lock);
    sem_post(&ending.loop_done);
    sem_post(&ending.begun);
    pthread_join(watcher, NULL);
}

/* The kernel's first request is INIT. Answering it before going to the background lets a failure
 * there (an option FUSE turns down at that point, such as -o max_read) reach the caller as exit 1
 * rather than as a mount that vanishes after a success. Returns 1 once it is answered, 0 when a
 * signal ended the mount first (a clean end), -1 when FUSE failed. */
static int answer_init(struct fuse_session *session) {
    struct fuse_buf buffer;
    int got = -EINTR;
    memset(&buffer, 0, sizeof buffer);
    while (got == -EINTR && !fuse_session_exited(session))
        got = fuse_session_receive_buf(session, &buffer);
    if (got > 0)
        fuse_session_process_buf(session, &buffer);
    free(buffer.mem);
    if (ended_by_signal)
        return 0;
    return got > 0 && !fuse_session_exited(session) ? 1 : -1;
}

/* FUSE's own messages ("fuse: unknown option(s): `-o ...'") quote the options and paths given:
 * each of their lines is escaped as the host's own messages are. */
static void log_escaped(enum fuse_log_level level, const char *format, va_list arguments) {
    char *text = NULL, *line, *next;
    (void)level;
    if (vasprintf(&text, format, arguments) < 0)
        return;
    flockfile(stderr);
    for (line = text; *line != '\0'; line = next) {
        const size_t length = strcspn(line, "\n");
        next = line + length;
        if (*next == '\n')
            *next++ = '\0';
        fputs(kn_shown(line), stderr);
        if (next > line + length)
            fputc('\n', stderr);
    }
    funlockfile(stderr);
    free(text);
}

/* Mounts on `point`, goes to the background unless asked not to, and serves until unmounted or
 * signalled. */
int serve(struct command_line *c, struct mount *m, const char *first_segment, const char *point) {
    const char *shown = kn_shown(c->mount_point);
    struct fuse_args args = FUSE_ARGS_INIT(0, NULL);
    struct fuse_cmdline_opts options;
    struct fuse_session *session = NULL;
    pthread_t watcher;
    int status = build_fuse_arguments(c, first_segment, &args);
    fuse_set_log_func(log_escaped);
    memset(&options, 0, sizeof options);
    if (status == KN_GO_ON && fuse_parse_cmdline(&args, &options) != 0)
        status = KN_EXIT_FAILURE;
    if (status == KN_GO_ON) {
        session = fuse_session_new(&args, &knmount_operations, sizeof knmount_operations, m);
        if (session == NULL)
            status = KN_EXIT_FAILURE; /* FUSE has said why */
    }
    if (status == KN_GO_ON && install_signal_handlers(session) != 0) {
        status = kn_fail("cannot install the signal handlers");
    }
    if (status == KN_GO_ON && fuse_session_mount(session, point) != 0) {
        status = kn_fail("cannot mount on '%s'", shown);
    }
    if (status == KN_GO_ON) {
        int started;
        if (!options.singlethread)
            poll_for_requests(session); /* where it cannot, the workers sleep on the queue */
        started = answer_init(session);
        if (started < 0) {
            status = kn_fail("FUSE did not start the mount on '%s'", shown);
        } else if (started > 0) {
            raise_readahead(point);
            fflush(NULL);
            if (fuse_daemonize(options.foreground) != 0) {
                status = KN_EXIT_FAILURE;
            } else if (start_watcher(session, &watcher) != 0) {
                status = kn_fail("cannot start the thread that watches the end");
            } else {
                if (run_session(session, &options) < 0)
                    status = KN_EXIT_FAILURE;
                stop_watcher(watcher);
            }
        }
        fuse_session_unmount(session);
    }
    if (session != NULL)
        fuse_session_destroy(session);
    free(options.mountpoint);
    fuse_opt_free_args(&args);
    return status;
}
