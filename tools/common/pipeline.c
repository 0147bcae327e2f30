/* The reader, the digest threads and the ring of buffers between them. One mutex guards the
 * ring's bookkeeping; a buffer's bytes are written by the reader before it is published and
 * only read afterwards, so the digests read them without the lock. */
#define _POSIX_C_SOURCE 200809L

#include "common/pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

struct slot {
    unsigned char *data;
    int64_t position;
    uint32_t length;
    int pending;            /* threads still to finish it, the calling thread last */
    unsigned char *windows; /* [end within the buffer][windowed digest][DIGEST_MAX_SIZE] */
    int last; /* the range ends with it: a range of unknown length ends its last window here */
};

struct ring {
    pthread_mutex_t lock;
    pthread_cond_t filled;   /* a buffer was published, or the reader ended */
    pthread_cond_t digested; /* a buffer waits only for the calling thread */
    pthread_cond_t drained;  /* a buffer is free again */
    struct slot slots[PIPELINE_BUFFER_COUNT];
    uint64_t published;
    int reader_done, stop;
    int consumers; /* digest threads */
    size_t windowed_count;
    /* Set once, by the first failure. */
    enum pipeline_failure failure;
    int64_t failed_at;
    int failed_errno;
};

struct reader {
    struct ring *ring;
    const FILES *stream;
    pipeline_reader read;
    void *context;
    int64_t start, end; /* end: INT64_MAX for a range of unknown length */
    uint32_t chunk;
    int64_t read_end; /* where the reading ended */
};

struct consumer {
    struct ring *ring;
    struct digest *digest;
    size_t column;           /* for a windowed one: its place among the windowed digests */
    int64_t window;          /* 0 for the whole range */
    int64_t window_end, end; /* end: INT64_MAX for a range of unknown length */
    unsigned char *whole;
    /* for a segmented one: the ends of the pieces, the next one to end, and their digests */
    const int64_t *cuts;
    size_t cut_count, next_cut;
    unsigned char *pieces;
    int64_t start;
    /* for the sink: no digest */
    pipeline_sink sink;
    void *sink_context;
};

/* Keeps the first failure only: a later one is what the first caused. The lock is held. */
static void record_failure(struct ring *ring, enum pipeline_failure failure, int64_t at,
                           int error) {
    if (ring->failure == PIPELINE_OK) {
        ring->failure = failure;
        ring->failed_at = at;
        ring->failed_errno = error;
    }
}

static void fail(struct ring *ring, enum pipeline_failure failure, int64_t at, int error) {
    pthread_mutex_lock(&ring->lock);
    record_failure(ring, failure, at, error);
    ring->stop = 1;
    pthread_cond_broadcast(&ring->filled);
    pthread_cond_broadcast(&ring->digested);
    pthread_cond_broadcast(&ring->drained);
    pthread_mutex_unlock(&ring->lock);
}

/* Publishes the slot, filled, to every digest thread. */
static void publish(struct ring *ring, struct slot *slot, int64_t position, uint32_t length,
                    int last) {
    pthread_mutex_lock(&ring->lock);
    slot->position = position;
    slot->length = length;
    slot->last = last;
    slot->pending = ring->consumers + 1;
    ++ring->published;
    pthread_cond_broadcast(&ring->filled);
    pthread_mutex_unlock(&ring->lock);
}

/* A read that delivered `got` of `wanted` bytes at `position`. The bytes it did deliver are
 * published, so that the windows they complete are still handed on; then the reader ends with
 * the position of the first byte missing and the reason, which a second read there reports. */
static void read_failed(struct reader *reader, struct slot *slot, int64_t position, int64_t got,
                        uint32_t wanted) {
    struct ring *ring = reader->ring;
    int error = errno;
    int64_t at = position;
    if (got > 0) {
        /* The buffer's tail is free: the second read lands there. Should it deliver, the
         * first one met a passing fault, still a failure of the read. */
        const int64_t again = KNFileStreamReadAt(reader->stream, position + got, slot->data + got,
                                                 wanted - (uint32_t)got);
        error = again < 0 ? errno : again == 0 ? ENODATA : EIO;
        at = position + got;
        publish(ring, slot, position, (uint32_t)got, 0);
    } else if (got == 0) {
        error = ENODATA;
    }
    pthread_mutex_lock(&ring->lock);
    record_failure(ring, PIPELINE_READ_FAILED, at, error);
    ring->reader_done = 1;
    pthread_cond_broadcast(&ring->filled);
    pthread_mutex_unlock(&ring->lock);
}

/* One read of the caller's reader into the slot, published: answers 1 when the reader failed
 * and the reading ends. A short read ends a range of unknown length; in a known one it is the
 * reader's mistake, taken as a source that ended early. */
static int read_by_callback(struct reader *reader, struct slot *slot, int64_t position,
                            uint32_t wanted) {
    struct ring *ring = reader->ring;
    const int64_t got = reader->read(reader->context, position, slot->data, wanted);
    const int open_ended = reader->end == INT64_MAX;
    if (got < 0 || got > (int64_t)wanted || (got < (int64_t)wanted && !open_ended)) {
        const int error = got < 0 ? errno : ENODATA;
        pthread_mutex_lock(&ring->lock);
        if (ring->failure == PIPELINE_OK) {
            ring->failure = PIPELINE_READ_FAILED;
            ring->failed_at = got < 0 || got > (int64_t)wanted ? position : position + got;
            ring->failed_errno = error;
        }
        ring->reader_done = 1;
        pthread_cond_broadcast(&ring->filled);
        pthread_mutex_unlock(&ring->lock);
        return 1;
    }
    publish(ring, slot, position, (uint32_t)got,
            got < (int64_t)wanted || position + got == reader->end);
    return 0;
}

static void *read_all(void *argument) {
    struct reader *reader = argument;
    struct ring *ring = reader->ring;
    int64_t position = reader->start;
    uint64_t sequence;
    for (sequence = 0; position < reader->end; ++sequence) {
        struct slot *slot = &ring->slots[sequence % PIPELINE_BUFFER_COUNT];
        const int64_t left = reader->end - position;
        const uint32_t wanted = left < reader->chunk ? (uint32_t)left : reader->chunk;
        int64_t got;
        pthread_mutex_lock(&ring->lock);
        while (slot->pending > 0 && !ring->stop)
            pthread_cond_wait(&ring->drained, &ring->lock);
        if (ring->stop) {
            pthread_mutex_unlock(&ring->lock);
            return NULL;
        }
        pthread_mutex_unlock(&ring->lock);
        if (reader->read != NULL) {
            if (read_by_callback(reader, slot, position, wanted))
                return NULL;
            position += slot->length;
            if (slot->last)
                break;
            continue;
        }
        got = KNFileStreamReadAt(reader->stream, position, slot->data, wanted);
        if (got != (int64_t)wanted) {
            read_failed(reader, slot, position, got, wanted);
            return NULL;
        }
        publish(ring, slot, position, wanted, position + wanted == reader->end);
        position += wanted;
    }
    reader->read_end = position;
    pthread_mutex_lock(&ring->lock);
    ring->reader_done = 1;
    pthread_cond_broadcast(&ring->filled);
    pthread_mutex_unlock(&ring->lock);
    return NULL;
}

/* The next published buffer, or NULL once there is none or the pipeline stops. */
static struct slot *next_filled(struct ring *ring, uint64_t sequence) {
    struct slot *slot = NULL;
    pthread_mutex_lock(&ring->lock);
    while (ring->published <= sequence && !ring->reader_done && !ring->stop)
        pthread_cond_wait(&ring->filled, &ring->lock);
    if (ring->published > sequence && !ring->stop)
        slot = &ring->slots[sequence % PIPELINE_BUFFER_COUNT];
    pthread_mutex_unlock(&ring->lock);
    return slot;
}

/* Feeds one buffer to a windowed digest, finishing each window that ends in it. */
static int digest_windows(struct consumer *c, const struct slot *slot) {
    const unsigned char *bytes = slot->data;
    int64_t position = slot->position;
    uint32_t left = slot->length;
    size_t ended = 0;
    while (left > 0) {
        const int64_t room = c->window_end - position;
        const uint32_t take = room < left ? (uint32_t)room : left;
        if (digest_update(c->digest, bytes, take) != 0)
            return -1;
        bytes += take;
        left -= take;
        position += take;
        if (position == c->window_end) {
            unsigned char *out =
                slot->windows + (ended * c->ring->windowed_count + c->column) * DIGEST_MAX_SIZE;
            if (digest_finish(c->digest, out) != 0 || digest_reset(c->digest) != 0)
                return -1;
            ++ended;
            c->window_end = c->end - c->window_end < c->window ? c->end : c->window_end + c->window;
        }
    }
    if (slot->last && c->end == INT64_MAX && position > c->window_end - c->window) {
        /* The source ended inside this window: it is the last, and short. */
        unsigned char *out =
            slot->windows + (ended * c->ring->windowed_count + c->column) * DIGEST_MAX_SIZE;
        if (digest_finish(c->digest, out) != 0 || digest_reset(c->digest) != 0)
            return -1;
    }
    return 0;
}

/* Finishes every piece that ends at `position`: the next, and the empty ones after it. */
static int finish_pieces(struct consumer *c, int64_t position) {
    while (c->next_cut < c->cut_count && c->cuts[c->next_cut] == position) {
        if (digest_finish(c->digest, c->pieces + c->next_cut * DIGEST_MAX_SIZE) != 0 ||
            digest_reset(c->digest) != 0)
            return -1;
        ++c->next_cut;
    }
    return 0;
}

/* Feeds one buffer to a segmented digest, finishing each piece that ends in it. */
static int digest_pieces(struct consumer *c, const struct slot *slot) {
    const unsigned char *bytes = slot->data;
    int64_t position = slot->position;
    uint32_t left = slot->length;
    while (left > 0) {
        const int64_t room = c->next_cut < c->cut_count ? c->cuts[c->next_cut] - position : left;
        const uint32_t take = room < left ? (uint32_t)room : left;
        if (digest_update(c->digest, bytes, take) != 0)
            return -1;
        bytes += take;
        left -= take;
        position += take;
        if (finish_pieces(c, position) != 0)
            return -1;
    }
    return 0;
}

static int digest_slot(struct consumer *c, const struct slot *slot) {
    if (c->window != 0)
        return digest_windows(c, slot);
    if (c->pieces != NULL)
        return digest_pieces(c, slot);
    return digest_update(c->digest, slot->data, slot->length);
}

/* The sink's thread: every buffer, in order, to the host. */
static void *drain(struct consumer *c) {
    struct ring *ring = c->ring;
    uint64_t sequence;
    struct slot *slot;
    for (sequence = 0; (slot = next_filled(ring, sequence)) != NULL; ++sequence) {
        if (c->sink(c->sink_context, slot->position, slot->data, slot->length) != 0) {
            fail(ring, PIPELINE_SINK_FAILED, slot->position, errno);
            return NULL;
        }
        pthread_mutex_lock(&ring->lock);
        if (--slot->pending == 1)
            pthread_cond_signal(&ring->digested);
        pthread_mutex_unlock(&ring->lock);
    }
    return NULL;
}

static void *consume(void *argument) {
    struct consumer *c = argument;
    struct ring *ring = c->ring;
    uint64_t sequence;
    struct slot *slot;
    if (c->sink != NULL)
        return drain(c);
    if (digest_reset(c->digest) != 0) {
        fail(ring, PIPELINE_DIGEST_FAILED, 0, 0);
        return NULL;
    }
    /* Pieces that are empty at the start of the range end before any byte is read. */
    if (c->pieces != NULL && finish_pieces(c, c->start) != 0) {
        fail(ring, PIPELINE_DIGEST_FAILED, 0, 0);
        return NULL;
    }
    for (sequence = 0; (slot = next_filled(ring, sequence)) != NULL; ++sequence) {
        if (digest_slot(c, slot) != 0) {
            fail(ring, PIPELINE_DIGEST_FAILED, 0, 0);
            return NULL;
        }
        pthread_mutex_lock(&ring->lock);
        if (--slot->pending == 1)
            pthread_cond_signal(&ring->digested);
        pthread_mutex_unlock(&ring->lock);
    }
    if (c->window == 0 && c->pieces == NULL && digest_finish(c->digest, c->whole) != 0)
        fail(ring, PIPELINE_DIGEST_FAILED, 0, 0);
    return NULL;
}

/* The calling thread's part: behind every digest thread, it hands on the windows and the
 * progress, then frees each buffer for the reader. */
static void follow(struct ring *ring, const struct pipeline_request *request) {
    const int64_t end = request->length < 0 ? INT64_MAX : request->start + request->length;
    int64_t window_start = request->start;
    const unsigned char *digests[ALGORITHM_COUNT];
    uint64_t sequence;
    struct slot *slot;
    for (sequence = 0; (slot = next_filled(ring, sequence)) != NULL; ++sequence) {
        const int64_t slot_end = slot->position + slot->length;
        size_t ended = 0, j;
        int stop = 0;
        pthread_mutex_lock(&ring->lock);
        while (slot->pending > 1 && !ring->stop)
            pthread_cond_wait(&ring->digested, &ring->lock);
        stop = ring->stop;
        pthread_mutex_unlock(&ring->lock);
        if (stop)
            return;
        while (request->window != 0 && window_start < slot_end) {
            int64_t window_end =
                end - window_start < request->window ? end : window_start + request->window;
            if (window_end > slot_end && slot->last && end == INT64_MAX)
                window_end = slot_end; /* the source ended inside the window */
            if (window_end > slot_end)
                break;
            for (j = 0; j < ring->windowed_count; ++j)
                digests[j] = slot->windows + (ended * ring->windowed_count + j) * DIGEST_MAX_SIZE;
            if (request->on_window != NULL &&
                request->on_window(request->context, window_start, window_end, digests) != 0) {
                fail(ring, PIPELINE_STOPPED, 0, 0);
                return;
            }
            ++ended;
            window_start = window_end;
        }
        if (request->on_progress != NULL)
            request->on_progress(request->context, slot_end - request->start);
        pthread_mutex_lock(&ring->lock);
        slot->pending = 0;
        pthread_cond_signal(&ring->drained);
        pthread_mutex_unlock(&ring->lock);
    }
}

/* The read size, and how many window ends one buffer can hold. Windows no larger than a buffer
 * are read whole, at most PIPELINE_WINDOWS_PER_BUFFER of them a read, so every buffer begins at a
 * window's start and holds at most that many ends, the last short window's among them. A window
 * larger than a buffer ends at most once in each, but the range's last, short window may end in
 * the same buffer as the full one before it: two ends. */
static uint32_t chunk_size(int64_t window, size_t *ends) {
    int64_t count;
    if (window == 0 || window > PIPELINE_BUFFER_SIZE) {
        *ends = window == 0 ? 1 : 2;
        return PIPELINE_BUFFER_SIZE;
    }
    count = PIPELINE_BUFFER_SIZE / window;
    if (count > PIPELINE_WINDOWS_PER_BUFFER)
        count = PIPELINE_WINDOWS_PER_BUFFER;
    *ends = (size_t)count;
    return (uint32_t)(count * window);
}

struct threads {
    pthread_t ids[3 * ALGORITHM_COUNT + 2];
    size_t count;
};

/* Starts a thread with every signal blocked: signals go to the calling thread, whose handlers
 * end the bar's line. */
static int start_thread(struct threads *threads, void *(*run)(void *), void *argument) {
    sigset_t all, previous;
    int error;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    error = pthread_create(&threads->ids[threads->count], NULL, run, argument);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (error == 0)
        ++threads->count;
    return error;
}

static int make_ring(struct ring *ring, uint32_t chunk, size_t ends, size_t consumers,
                     size_t windowed) {
    size_t i;
    memset(ring, 0, sizeof *ring);
    ring->consumers = (int)consumers;
    ring->windowed_count = windowed;
    pthread_mutex_init(&ring->lock, NULL);
    pthread_cond_init(&ring->filled, NULL);
    pthread_cond_init(&ring->digested, NULL);
    pthread_cond_init(&ring->drained, NULL);
    for (i = 0; i < PIPELINE_BUFFER_COUNT; ++i) {
        /* Page-aligned, as the kernel copies fastest to and from: a large malloc block starts
         * 16 bytes into its page, and reading a file into it took a tenth longer. */
        void *data = NULL;
        if (posix_memalign(&data, 4096, chunk) != 0)
            return -1;
        ring->slots[i].data = data;
        if (ring->windowed_count > 0) {
            ring->slots[i].windows = malloc(ends * ring->windowed_count * DIGEST_MAX_SIZE);
            if (ring->slots[i].windows == NULL)
                return -1;
        }
    }
    return 0;
}

static void free_ring(struct ring *ring) {
    size_t i;
    for (i = 0; i < PIPELINE_BUFFER_COUNT; ++i) {
        free(ring->slots[i].data);
        free(ring->slots[i].windows);
    }
    pthread_cond_destroy(&ring->drained);
    pthread_cond_destroy(&ring->digested);
    pthread_cond_destroy(&ring->filled);
    pthread_mutex_destroy(&ring->lock);
}

/* The next consumer, of the algorithm, over the range ending at `end`; NULL without memory. */
static struct consumer *add_consumer(struct consumer *consumers, size_t *count, struct ring *ring,
                                     const struct algorithm *algorithm, int64_t end) {
    struct consumer *c = &consumers[(*count)++];
    c->ring = ring;
    c->end = end;
    c->digest = digest_new(algorithm);
    return c->digest != NULL ? c : NULL;
}

/* One consumer per digest, then one per windowed digest, then one per segmented digest, then the
 * sink. */
static int make_consumers(const struct pipeline_request *request, struct ring *ring,
                          struct pipeline_result *result, struct consumer *consumers) {
    size_t i, count = 0, column = 0;
    const int64_t end = request->length < 0 ? INT64_MAX : request->start + request->length;
    struct consumer *c;
    for (i = 0; i < request->digest_count; ++i) {
        if ((c = add_consumer(consumers, &count, ring, request->digests[i], end)) == NULL)
            return -1;
        c->whole = result->whole[i];
    }
    for (i = 0; request->window != 0 && i < request->digest_count; ++i) {
        if (!request->windowed[i])
            continue;
        if ((c = add_consumer(consumers, &count, ring, request->digests[i], end)) == NULL)
            return -1;
        c->column = column++;
        c->window = request->window;
        c->window_end =
            end - request->start < request->window ? end : request->start + request->window;
    }
    for (i = 0; request->cut_count != 0 && i < request->digest_count; ++i) {
        if (!request->segmented[i])
            continue;
        if ((c = add_consumer(consumers, &count, ring, request->digests[i], end)) == NULL)
            return -1;
        c->start = request->start;
        c->cuts = request->cuts;
        c->cut_count = request->cut_count;
        c->pieces = result->pieces[i];
    }
    if (request->sink != NULL) {
        c = &consumers[count++];
        c->ring = ring;
        c->sink = request->sink;
        c->sink_context = request->sink_context;
    }
    return 0;
}

enum pipeline_failure pipeline_run(const struct pipeline_request *request,
                                   struct pipeline_result *result) {
    struct ring ring;
    struct reader reader;
    struct consumer consumers[3 * ALGORITHM_COUNT + 1];
    struct threads threads;
    size_t ends = 1, i, windowed = 0, consumer_count = request->digest_count;
    int error = 0;

    for (i = 0; i < request->digest_count; ++i) {
        windowed += request->window != 0 && request->windowed[i] != 0;
        consumer_count += request->cut_count != 0 && request->segmented[i] != 0;
    }
    consumer_count += windowed + (request->sink != NULL);
    memset(consumers, 0, sizeof consumers);
    threads.count = 0;
    reader.chunk = chunk_size(request->window, &ends);
    result->failure = PIPELINE_OK;
    result->length = 0;
    if (make_ring(&ring, reader.chunk, ends, consumer_count, windowed) != 0 ||
        make_consumers(request, &ring, result, consumers) != 0)
        result->failure = PIPELINE_NO_MEMORY;
    if (result->failure == PIPELINE_OK) {
        reader.ring = &ring;
        reader.stream = request->stream;
        reader.read = request->read;
        reader.context = request->read_context;
        reader.start = request->start;
        reader.end = request->length < 0 ? INT64_MAX : request->start + request->length;
        reader.read_end = reader.start;
        for (i = 0; i < consumer_count && error == 0; ++i)
            error = start_thread(&threads, consume, &consumers[i]);
        if (error == 0)
            error = start_thread(&threads, read_all, &reader);
        if (error != 0)
            fail(&ring, PIPELINE_NO_THREAD, 0, error);
        else
            follow(&ring, request);
        for (i = 0; i < threads.count; ++i)
            pthread_join(threads.ids[i], NULL);
        result->failure = ring.failure;
        result->failed_at = ring.failed_at;
        result->failed_errno = ring.failed_errno;
        result->length = reader.read_end - reader.start;
    }
    for (i = 0; i < consumer_count; ++i)
        digest_free(consumers[i].digest);
    free_ring(&ring);
    return result->failure;
}
