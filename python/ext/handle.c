/* The shared handle of a segment set and the reads on it: see handle.h. */
#define _GNU_SOURCE /* pthread_setname_np */
#include "handle.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>
#include <time.h>

struct KnHandle {
    FILES *files;
    int users;           /* the Stream's use and the reads in flight; changed atomically */
    unsigned generation; /* the fork generation the count was taken in */
    int holdable;        /* a segment lies where a read can wait for ever (FUSE, NFS, ...) */
};

/* Process facts, not Python objects: bumped in every child of fork(), and the thread that runs
 * the signal handlers (the one that forked, in a child, as the interpreter has it). */
static unsigned fork_generation;
static unsigned long main_thread;

static void forget_readers(void);

static void forked_child(void) {
    ++fork_generation;
    main_thread = PyThread_get_thread_ident();
    forget_readers();
}

int kn_handle_setup(void) {
    static int registered;
    PyObject *threading, *main, *ident;
    if (registered)
        return 0;
    threading = PyImport_ImportModule("threading");
    if (threading == NULL)
        return -1;
    main = PyObject_CallMethod(threading, "main_thread", NULL);
    Py_DECREF(threading);
    ident = main != NULL ? PyObject_GetAttrString(main, "ident") : NULL;
    Py_XDECREF(main);
    if (ident == NULL)
        return -1;
    main_thread = PyLong_AsUnsignedLong(ident);
    Py_DECREF(ident);
    if (PyErr_Occurred())
        return -1;
    if (pthread_atfork(NULL, NULL, forked_child) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot register the fork handler");
        return -1;
    }
    registered = 1;
    return 0;
}

/* ---- Which file systems can hold a read ----------------------------------------------------- */

/* Local file systems, whose reads the kernel never leaves waiting for a signal: a read there
 * that waits (a failing disk) waits where no signal can end it, for os.pread alike. Anything
 * else (FUSE, NFS, SMB, 9p, Ceph, and any file system not named here) can hold a read until its
 * server answers, and ends it with EINTR on a signal. */
static const long local_file_systems[] = {
    0xEF53,     /* ext2, ext3, ext4 */
    0x58465342, /* xfs */
    0x9123683E, /* btrfs */
    0x01021994, /* tmpfs */
    0x858458F6, /* ramfs */
    0x4D44,     /* vfat */
    0x2011BAB0, /* exfat */
    0x5346544E, /* ntfs */
    0x7366746E, /* ntfs3 */
    0xF2F52010, /* f2fs */
    0x9660,     /* iso9660 */
    0x15013346, /* udf */
    0x73717368, /* squashfs */
    0xE0F5E1E2, /* erofs */
    0x794C7630, /* overlayfs over local layers */
    0x2FC12FC1, /* zfs */
    0xCA451A4E, /* bcachefs */
    0x3153464A, /* jfs */
    0x52654973, /* reiserfs */
    0x482B,     /* hfsplus */
    0x62646576, /* bdev: a block device node's own */
};

static int is_local(long type) {
    size_t i;
    for (i = 0; i < sizeof local_file_systems / sizeof local_file_systems[0]; ++i) {
        if ((unsigned long)type == (unsigned long)local_file_systems[i])
            return 1;
    }
    return 0;
}

static int any_holdable(const FILES *files) {
    int32_t i;
    for (i = 0; i < files->fileCount; ++i) {
        struct statfs status;
        if (fstatfs(fileno(files->files[i]), &status) != 0 || !is_local((long)status.f_type))
            return 1;
    }
    return 0;
}

/* ---- Uses ----------------------------------------------------------------------------------- */

KnHandle *kn_handle_new(FILES *files) {
    KnHandle *handle = malloc(sizeof *handle);
    if (handle == NULL) {
        KNFileStreamClose(files);
        PyErr_NoMemory();
        return NULL;
    }
    handle->files = files;
    handle->users = 1;
    handle->generation = fork_generation;
    handle->holdable = any_holdable(files);
    return handle;
}

const FILES *kn_handle_files(const KnHandle *handle) {
    return handle->files;
}

/* In a child of fork(), the first use forgets the reads of the parent's threads: only the
 * Stream's own use, held by whoever calls here, is the child's. */
static void forget_other_process(KnHandle *handle) {
    if (handle->generation != fork_generation) {
        handle->generation = fork_generation;
        __atomic_store_n(&handle->users, 1, __ATOMIC_RELEASE);
    }
}

/* Gives a use back from any thread; the last closes the files. with_lock: the caller holds the
 * interpreter's lock, which is released while closing. */
static void release_use(KnHandle *handle, int with_lock) {
    FILES *files;
    if (__atomic_sub_fetch(&handle->users, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    files = handle->files;
    free(handle);
    if (with_lock) {
        Py_BEGIN_ALLOW_THREADS
        KNFileStreamClose(files);
        Py_END_ALLOW_THREADS
    } else {
        KNFileStreamClose(files);
    }
}

void kn_handle_enter(KnHandle *handle) {
    forget_other_process(handle);
    __atomic_add_fetch(&handle->users, 1, __ATOMIC_ACQ_REL);
}

void kn_handle_leave(KnHandle *handle) {
    release_use(handle, 1);
}

void kn_handle_drop(KnHandle *handle) {
    forget_other_process(handle);
    release_use(handle, 1);
}

/* ---- Reading -------------------------------------------------------------------------------- */

/* Reads length bytes at position, or fewer at the end of the stream: the count, or -1 with
 * *error and *failed_at when the files fail first (the bytes read before are then not handed
 * out). Needs no interpreter. */
static int64_t read_fully(const FILES *files, int64_t position, char *buffer, int64_t length,
                          int *error, int64_t *failed_at) {
    int64_t done = 0;
    while (done < length) {
        const int64_t want = length - done > (1 << 30) ? (1 << 30) : length - done;
        const int64_t got =
            KNFileStreamReadAt(files, position + done, buffer + done, (uint32_t)want);
        if (got > 0) {
            done += got;
        } else if (got == 0) {
            break; /* the end */
        } else {
            *error = errno;
            *failed_at = position + done;
            return -1;
        }
    }
    return done;
}

static int64_t read_here(KnHandle *handle, int64_t position, char *buffer, int64_t length,
                         int *error, int64_t *failed_at) {
    int64_t got;
    Py_BEGIN_ALLOW_THREADS
    got = read_fully(handle->files, position, buffer, length, error, failed_at);
    Py_END_ALLOW_THREADS
    return got;
}

/* A read handed to a thread of its own. It reads into its own bytes, never the caller's, so
 * that a read the caller gave up on cannot write into a buffer that went on to other uses. The
 * caller and the thread each own it; the last to let go frees it. */
typedef struct HeldRead {
    KnHandle *handle; /* with a use of the read's own */
    int64_t position;
    int64_t length;
    int64_t got;
    int64_t failed_at;
    int error;
    int owners;
    sem_t done;
    char bytes[];
} HeldRead;

/* The most one thread reads at a time, so that a large read does not double its memory. */
enum { held_chunk = 4 << 20 };

/* Lets go of the job's memory; its use of the handle is given back by whoever ran it. */
static void let_go(HeldRead *job) {
    if (__atomic_sub_fetch(&job->owners, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    sem_destroy(&job->done);
    free(job);
}

/* How long a thread that hands a read over, or waits for the next one, looks for the post
 * before it sleeps: a hand-over between two sleeping threads costs two wake-ups, more than a
 * small read that a FUSE or network server answers from its cache (measured here: 1.7 times
 * such a read's time without it, 1.1 with it). */
enum { spin_nanoseconds = 50 * 1000 };

static void pause_briefly(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* Takes the post if it comes within spin_nanoseconds: 1, else 0. */
static int take_soon(sem_t *posted) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int i;
        for (i = 0; i < 64; ++i) {
            if (sem_trywait(posted) == 0)
                return 1;
            pause_briefly();
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >
            spin_nanoseconds)
            return 0;
    }
}

/* ---- The readers: threads that run held reads, kept a while for the next one ------------- */

/* A reader runs one job after another. Between jobs it waits on the idle list for up to
 * reader_idle_seconds, then ends; a job finds an idle reader there before it starts a thread,
 * so that the reads of a main thread cost a hand-over each, not a thread. A reader whose job
 * is held runs it to its end, however long, and joins the list after. */
typedef struct Reader {
    sem_t go;      /* posted when job is set */
    HeldRead *job; /* the job to run next */
    struct Reader *next;
} Reader;

enum { reader_idle_seconds = 2 };

static pthread_mutex_t idle_lock = PTHREAD_MUTEX_INITIALIZER;
static Reader *idle_readers;

/* In a child of fork() the readers stayed in the parent, and the lock may have been held by one
 * of them: both start anew (the records of the parent's readers are left behind). */
static void forget_readers(void) {
    pthread_mutex_init(&idle_lock, NULL);
    idle_readers = NULL;
}

/* Puts the reader on the idle list, where the next job finds it. */
static void join_idle_list(Reader *reader) {
    pthread_mutex_lock(&idle_lock);
    reader->next = idle_readers;
    idle_readers = reader;
    pthread_mutex_unlock(&idle_lock);
}

/* Runs the reader's job. The reader joins the idle list before it says the job is done, so that
 * the caller's next read, which may follow at once, finds it there. */
static void run_job(Reader *reader) {
    HeldRead *job = reader->job;
    job->got = read_fully(job->handle->files, job->position, job->bytes, job->length, &job->error,
                          &job->failed_at);
    /* Before the caller hears of it: a close that follows at once then finds the read gone. */
    release_use(job->handle, 0);
    join_idle_list(reader);
    sem_post(&job->done);
    let_go(job);
}

/* Takes the reader off the idle list if it is still there: 1, or 0 when a job took it. */
static int leave_idle_list(Reader *reader) {
    Reader **link;
    int found = 0;
    pthread_mutex_lock(&idle_lock);
    for (link = &idle_readers; *link != NULL; link = &(*link)->next) {
        if (*link == reader) {
            *link = reader->next;
            found = 1;
            break;
        }
    }
    pthread_mutex_unlock(&idle_lock);
    return found;
}

/* Waits on the idle list for the next job: 1 with reader->job set, 0 when none came in time
 * (the reader is then off the list). */
static int next_job(Reader *reader) {
    struct timespec deadline;
    if (take_soon(&reader->go))
        return 1;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += reader_idle_seconds;
    while (sem_timedwait(&reader->go, &deadline) != 0) {
        if (errno == EINTR)
            continue;
        if (leave_idle_list(reader))
            return 0;
        /* A job took it off the list as the wait ended: its post is on the way (the reader
         * blocks every signal, so the wait is not interrupted). */
        sem_wait(&reader->go);
        break;
    }
    return 1;
}

static void *reader_main(void *argument) {
    Reader *reader = argument;
    pthread_setname_np(pthread_self(), "kn_tool reader"); /* as ps and top show it */
    do {
        run_job(reader);
    } while (next_job(reader));
    sem_destroy(&reader->go);
    free(reader);
    return NULL;
}

/* A new reader thread with every signal blocked, so that signals go to the threads that handle
 * them; 0 or an errno. */
static int start_reader(HeldRead *job) {
    Reader *reader = malloc(sizeof *reader);
    pthread_attr_t attributes;
    pthread_t thread;
    sigset_t all, before;
    int failure;
    if (reader == NULL)
        return ENOMEM;
    if (sem_init(&reader->go, 0, 0) != 0 || pthread_attr_init(&attributes) != 0) {
        free(reader);
        return EAGAIN;
    }
    reader->job = job;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    failure = pthread_create(&thread, &attributes, reader_main, reader);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    pthread_attr_destroy(&attributes);
    if (failure != 0) {
        sem_destroy(&reader->go);
        free(reader);
    }
    return failure;
}

/* Gives the job to an idle reader, or to a new one; 0 or an errno. */
static int hand_over(HeldRead *job) {
    Reader *reader;
    pthread_mutex_lock(&idle_lock);
    reader = idle_readers;
    if (reader != NULL)
        idle_readers = reader->next;
    pthread_mutex_unlock(&idle_lock);
    if (reader == NULL)
        return start_reader(job);
    reader->job = job;
    sem_post(&reader->go);
    return 0;
}

/* Waits for the job with the lock released, running the signal handlers whenever a signal
 * interrupts the wait and at least every 20 ms (a signal may have reached another thread): 0
 * once done, -1 when a handler raised. */
static int wait_for(HeldRead *job) {
    int soon;
    Py_BEGIN_ALLOW_THREADS
    soon = take_soon(&job->done);
    Py_END_ALLOW_THREADS
    if (soon)
        return 0;
    for (;;) {
        struct timespec deadline;
        int waited;
        Py_BEGIN_ALLOW_THREADS
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 20 * 1000 * 1000;
        if (deadline.tv_nsec >= 1000 * 1000 * 1000) {
            deadline.tv_nsec -= 1000 * 1000 * 1000;
            ++deadline.tv_sec;
        }
        waited = sem_timedwait(&job->done, &deadline);
        Py_END_ALLOW_THREADS
        if (waited == 0)
            return 0;
        if (PyErr_CheckSignals() != 0)
            return -1;
    }
}

/* One piece of a held read: the count, -1 for a failure of the files, -2 with an exception
 * raised, -3 when no thread could start (the caller then reads the piece itself). */
static int64_t read_piece_held(KnHandle *handle, int64_t position, char *buffer, int64_t length,
                               int *error, int64_t *failed_at) {
    HeldRead *job = malloc(sizeof *job + (size_t)length);
    int64_t got;
    if (job == NULL) {
        PyErr_NoMemory();
        return -2;
    }
    job->handle = handle;
    job->position = position;
    job->length = length;
    job->got = job->failed_at = 0;
    job->error = 0;
    job->owners = 2;
    if (sem_init(&job->done, 0, 0) != 0) {
        free(job);
        return -3;
    }
    kn_handle_enter(handle);
    if (hand_over(job) != 0) {
        release_use(handle, 1);
        job->owners = 1;
        let_go(job);
        return -3;
    }
    if (wait_for(job) != 0) {
        let_go(job); /* the reader frees it once the kernel answers */
        return -2;
    }
    got = job->got;
    if (got > 0)
        memcpy(buffer, job->bytes, (size_t)got);
    *error = job->error;
    *failed_at = job->failed_at;
    let_go(job);
    return got;
}

static int64_t read_held(KnHandle *handle, int64_t position, char *buffer, int64_t length,
                         int *error, int64_t *failed_at) {
    int64_t done = 0;
    while (done < length) {
        const int64_t want = length - done > held_chunk ? held_chunk : length - done;
        int64_t got =
            read_piece_held(handle, position + done, buffer + done, want, error, failed_at);
        if (got == -3)
            got = read_here(handle, position + done, buffer + done, want, error, failed_at);
        if (got < 0)
            return got;
        done += got;
        if (got < want)
            break; /* the end */
    }
    return done;
}

int64_t kn_handle_read(KnHandle *handle, int64_t position, char *buffer, int64_t length, int *error,
                       int64_t *failed_at) {
    if (handle->holdable && PyThread_get_thread_ident() == main_thread)
        return read_held(handle, position, buffer, length, error, failed_at);
    return read_here(handle, position, buffer, length, error, failed_at);
}
