/* The partition files: each partition of the image's table as a file of its own beside the
 * image, so that a loop device takes it without an offset. The table is read when the root is
 * first listed or a name other than the image's is first looked up, not before the mount: a
 * segment whose reads hang then holds up that request alone, never the mount or the image. */
#define _GNU_SOURCE

#include "knmount.h"

#include "common/escape.h"
#include "common/host.h"
#include "common/partitions.h"

#include <pthread.h>

#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int add_file(struct mount *m, const struct kn_partition *p) {
    struct partition_file *file = &m->partitions[m->partition_count];
    const size_t size = strlen(m->name) + 16;
    file->name = malloc(size);
    if (file->name == NULL)
        return kn_fail("out of memory");
    snprintf(file->name, size, "%s.p%d", m->name, p->number);
    if (strlen(file->name) > NAME_MAX) {
        kn_warn("partition %d is not shown: '%s' is too long a file name", p->number,
                kn_shown(file->name));
        free(file->name);
        return KN_GO_ON;
    }
    file->start = p->offset;
    file->attr = m->file;
    file->attr.st_ino = (ino_t)(FILE_INODE + 1 + m->partition_count);
    file->attr.st_size = (off_t)p->size;
    file->attr.st_blocks = (blkcnt_t)((p->size + 511) / 512);
    ++m->partition_count;
    return KN_GO_ON;
}

/* A partition that runs past the end of a cut image would show as a shorter file than its
 * table says, which a file system reader takes for its own damage: it is left out, saying so. */
static int add_files(struct mount *m, const struct kn_partition_table *table) {
    int i, status = KN_GO_ON;
    m->partitions = calloc(table->count > 0 ? (size_t)table->count : 1, sizeof *m->partitions);
    if (m->partitions == NULL)
        return kn_fail("out of memory");
    for (i = 0; i < table->count && status == KN_GO_ON; ++i) {
        const struct kn_partition *p = &table->entries[i];
        if (p->past_end)
            kn_warn("partition %d is not shown: it runs past the end of the set (it ends at "
                    "sector %" PRId64 ", but the set ends at sector %" PRId64 ")",
                    p->number, p->start + p->length - 1, table->sectors - 1);
        else
            status = add_file(m, p);
    }
    return status;
}

static pthread_mutex_t reading = PTHREAD_MUTEX_INITIALIZER;

void read_partition_files(struct mount *m) {
    struct kn_partition_table table = KN_PARTITION_TABLE_INIT;
    if (partition_files_ready(m))
        return;
    pthread_mutex_lock(&reading);
    if (!partition_files_ready(m)) {
        /* A table that cannot be read keeps no one from the image itself. */
        if (m->with_partitions && kn_read_partitions(m->stream, m->paths, 512, &table) != KN_GO_ON)
            kn_warn("the image is shown without its partitions");
        else if (m->with_partitions && add_files(m, &table) != KN_GO_ON)
            release_partition_files(m);
        kn_release_partitions(&table);
        __atomic_store_n(&m->partitions_ready, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&reading);
}

int partition_files_ready(const struct mount *m) {
    return __atomic_load_n(&m->partitions_ready, __ATOMIC_ACQUIRE);
}

void release_partition_files(struct mount *m) {
    int i;
    for (i = 0; i < m->partition_count; ++i)
        free(m->partitions[i].name);
    free(m->partitions);
    m->partitions = NULL;
    m->partition_count = 0;
}
