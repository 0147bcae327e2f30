/* --info: the list of a set's segments, their starts and sizes. Each segment is opened alone, as
 * the stream opens it, measured and closed again, so that a set of any size is listed under any
 * limit of open files, and a segment that could not be opened is named as the opening would
 * name it. The list reads nothing: a regular file's size is its status, a block device's its
 * end. The partition table under it is read from the set opened as one stream. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include "common/escape.h"
#include "common/open.h"
#include "common/partitions.h"

#include <sys/resource.h>
#include <pthread.h>
#include <time.h>

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

static int measure(char *path, int64_t *size) {
    const char *const paths[] = {path};
    FILES *segment = KNFileStreamOpen2(paths, 1, "rb", NULL);
    if (segment == NULL)
        return errno == ENOMEM ? kn_fail("out of memory") : kn_cannot_open_segment(path, errno);
    *size = segment->fileSizes[0];
    KNFileStreamClose(segment);
    return KN_GO_ON;
}

int measure_set(const struct kn_set *set, int64_t **sizes) {
    int32_t i;
    int status = KN_GO_ON;
    *sizes = malloc(sizeof **sizes * (size_t)set->count);
    if (*sizes == NULL)
        return kn_fail("out of memory");
    for (i = 0; i < set->count && status == KN_GO_ON; ++i)
        status = measure(set->paths[i], &(*sizes)[i]);
    return status;
}

void print_info(const struct kn_set *set, const int64_t *sizes) {
    int64_t start = 0;
    int32_t i;
    printf("segment %15s %15s  path\n", "start", "size");
    for (i = 0; i < set->count; ++i) {
        printf("%7" PRId32 " %15" PRId64 " %15" PRId64 "  ", i, start, sizes[i]);
        kn_put_escaped(stdout, set->paths[i]);
        putchar('\n');
        start += sizes[i];
    }
    printf("  total %15s %15" PRId64 "\n", "", start);
}

/* ---- the partition table ---- */

/* --info holds no segment open for the list; the table needs them all open at once, which a set
 * beyond the hard limit of open files cannot have: it is then listed without its table. */
static int fits_hard_limit(int32_t count) {
    struct rlimit limit;
    return getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY ||
           limit.rlim_max >= (rlim_t)count + 64;
}

/* "0" or "0-2": the segments that hold the partition's bytes within the set. */
static void print_span(const FILES *stream, const struct kn_partition *p) {
    const int64_t end =
        p->offset + p->size < stream->totalSize ? p->offset + p->size : stream->totalSize;
    char span[32];
    int32_t first, last;
    int64_t within;
    if (p->size == 0 || p->offset >= stream->totalSize) {
        printf("  %-9s", "-");
        return;
    }
    if (KNFileStreamLocate(stream, p->offset, &first, &within) != 0 ||
        KNFileStreamLocate(stream, end - 1, &last, &within) != 0) {
        printf("  %-9s", "?");
        return;
    }
    if (first == last)
        snprintf(span, sizeof span, "%" PRId32, first);
    else
        snprintf(span, sizeof span, "%" PRId32 "-%" PRId32, first, last);
    printf("  %-9s", span);
}

static void print_table(const FILES *stream, const struct kn_partition_table *table) {
    int i;
    printf("\n%s, %" PRId64 "-byte sectors\n", table->type, table->sector_size);
    printf("partition %15s %15s %15s  %-9s  description\n", "start", "end", "length", "segments");
    for (i = 0; i < table->count; ++i) {
        const struct kn_partition *p = &table->entries[i];
        printf("%9d %15" PRId64 " %15" PRId64 " %15" PRId64, p->number, p->start,
               p->start + p->length - 1, p->length);
        print_span(stream, p);
        fputs("  ", stdout);
        kn_put_escaped(stdout, p->description);
        putchar('\n');
    }
    for (i = 0; i < table->count; ++i)
        if (table->entries[i].past_end)
            printf("partition %d runs past the end of the set: it ends at sector %" PRId64
                   ", but the set ends at sector %" PRId64 "\n",
                   table->entries[i].number, table->entries[i].start + table->entries[i].length - 1,
                   table->sectors - 1);
}

/* The table is read beside the main thread, which waits for it a while: the list above reads
 * no data, and a segment whose reads hang (a dead network server, a disk that stopped) must not
 * keep knview from ending with it. A read left waiting ends with the process. */
#define TABLE_SECONDS 5

struct table_read {
    char **paths; /* a copy of the set's: a read still waiting outlives the set */
    int32_t count;
    int64_t sector_size;
    FILES *stream;
    struct kn_partition_table table;
    int status, done;
    pthread_mutex_t lock;
    pthread_cond_t ended;
};

static void *read_table(void *data) {
    struct table_read *r = data;
    int status = kn_open_set(r->paths, r->count, 0, &r->stream);
    if (status == KN_GO_ON)
        status = kn_read_partitions(r->stream, r->paths, r->sector_size, &r->table);
    pthread_mutex_lock(&r->lock);
    r->status = status;
    r->done = 1;
    pthread_cond_signal(&r->ended);
    pthread_mutex_unlock(&r->lock);
    return NULL;
}

static void free_paths(struct table_read *r) {
    int32_t i;
    for (i = 0; i < r->count; ++i)
        free(r->paths[i]);
    free(r->paths);
    r->paths = NULL;
    r->count = 0;
}

static int copy_paths(const struct kn_set *set, struct table_read *r) {
    r->paths = calloc((size_t)set->count, sizeof *r->paths);
    if (r->paths == NULL)
        return -1;
    for (r->count = 0; r->count < set->count; ++r->count) {
        r->paths[r->count] = strdup(set->paths[r->count]);
        if (r->paths[r->count] == NULL) {
            free_paths(r);
            return -1;
        }
    }
    return 0;
}

/* Waits for the read until the deadline: 1 when it has ended. */
static int wait_for_table(struct table_read *r) {
    struct timespec deadline;
    int waited = 0, done;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += TABLE_SECONDS;
    pthread_mutex_lock(&r->lock);
    while (!r->done && waited != ETIMEDOUT)
        waited = pthread_cond_timedwait(&r->ended, &r->lock, &deadline);
    done = r->done;
    pthread_mutex_unlock(&r->lock);
    return done;
}

int print_partitions(const struct kn_set *set, int64_t sector_size) {
    /* Static: a read still waiting when knview ends keeps using it. */
    static struct table_read r = {NULL,
                                  0,
                                  0,
                                  NULL,
                                  KN_PARTITION_TABLE_INIT,
                                  KN_GO_ON,
                                  0,
                                  PTHREAD_MUTEX_INITIALIZER,
                                  PTHREAD_COND_INITIALIZER};
    pthread_t reader;
    if (!fits_hard_limit(set->count))
        return KN_GO_ON;
    if (copy_paths(set, &r) != 0)
        return kn_fail("out of memory");
    r.sector_size = sector_size;
    fflush(stdout); /* the list stands, whatever the table's read does */
    if (pthread_create(&reader, NULL, read_table, &r) != 0) {
        free_paths(&r);
        return kn_fail("cannot start a thread to read the partition table");
    }
    if (!wait_for_table(&r)) {
        pthread_detach(reader);
        kn_warn("the partition table is not listed: its read did not end within %d seconds",
                TABLE_SECONDS);
        return KN_GO_ON;
    }
    pthread_join(reader, NULL);
    if (r.status == KN_GO_ON && r.table.type != NULL)
        print_table(r.stream, &r.table);
    kn_release_partitions(&r.table);
    KNFileStreamClose(r.stream);
    free_paths(&r);
    return r.status;
}
