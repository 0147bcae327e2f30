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

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>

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

int print_partitions(const struct kn_set *set, int64_t sector_size) {
    struct kn_partition_table table = KN_PARTITION_TABLE_INIT;
    FILES *stream = NULL;
    int status;
    if (!fits_hard_limit(set->count))
        return KN_GO_ON;
    status = kn_open_set(set->paths, set->count, 0, &stream);
    if (status == KN_GO_ON)
        status = kn_read_partitions(stream, set->paths, sector_size, &table);
    if (status == KN_GO_ON && table.type != NULL)
        print_table(stream, &table);
    kn_release_partitions(&table);
    KNFileStreamClose(stream);
    return status;
}
