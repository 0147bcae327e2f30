/* How a worker waits for the kernel's next request. A worker that sleeps on the queue costs each
 * request a wakeup on another core, which on a virtual machine is most of a 4 KiB read's time.
 * So a worker that has just answered polls the queue a while on its own descriptor, made
 * non-blocking, yielding its core between tries, before it sleeps on the queue: while reads
 * keep coming, a reader's next request is taken by a worker that runs. A yield hands the core
 * to any other task that wants it, so the polling takes no time from them; once POLL_TRIES
 * tries have found nothing (about a tenth of a millisecond on an idle core), the worker sleeps,
 * and an idle mount costs nothing. Measured with 8 random readers on 15 cores: twice the reads
 * of workers that sleep at once. */
#define _GNU_SOURCE

#include "knmount.h"

#include <sys/uio.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <errno.h>

#define POLL_TRIES 100

static int session_fd = -1;
static pthread_key_t polling_key; /* set while the worker's descriptor is non-blocking */

/* Switches the worker's own descriptor between polling and sleeping; answers whether it polls. */
static int set_polling(int fd, int on) {
    const int polling = pthread_getspecific(polling_key) != NULL;
    if (polling != on && fcntl(fd, F_SETFL, on ? O_NONBLOCK : 0) == 0 &&
        pthread_setspecific(polling_key, on ? &session_fd : NULL) == 0)
        return on;
    return polling;
}

static ssize_t receive(int fd, void *buffer, size_t size, void *data) {
    int i;
    (void)data;
    if (fd == session_fd) /* the first request, read before the workers start */
        return read(fd, buffer, size);
    for (i = 0; i < POLL_TRIES && set_polling(fd, 1); ++i) {
        const ssize_t got = read(fd, buffer, size);
        if (got >= 0 || errno != EAGAIN)
            return got;
        sched_yield();
    }
    set_polling(fd, 0);
    return read(fd, buffer, size);
}

static ssize_t send_answer(int fd, struct iovec *iov, int count, void *data) {
    (void)data;
    return writev(fd, iov, count);
}

static const struct fuse_custom_io polling_io = {.writev = send_answer, .read = receive};

int poll_for_requests(struct fuse_session *session) {
    session_fd = fuse_session_fd(session);
    if (pthread_key_create(&polling_key, NULL) != 0)
        return -1;
    return fuse_session_custom_io(session, &polling_io, session_fd) == 0 ? 0 : -1;
}
