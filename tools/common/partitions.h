/* The partition table of a set, read through The Sleuth Kit's volume layer (libtsk) from the
 * stream itself: DOS/MBR with its extended and logical partitions, GPT, BSD, Sun and Mac.
 *
 *   struct kn_partition_table table = KN_PARTITION_TABLE_INIT;
 *   const struct kn_partition *p;
 *   status = kn_read_partitions(stream, set.paths, 512, &table); // warnings written
 *   if (status == KN_GO_ON)
 *       status = kn_find_partition(&table, number, &p);        // p->offset, p->size in bytes
 *   kn_release_partitions(&table);
 *
 * Numbers: a partition has the number the disk's own tools give it (fdisk, sfdisk, parted, the
 * kernel's disk1 and loop0p1): 1 to 4 for the primary slots of a DOS table, 5 on for its
 * logical partitions in the order of their chain, and for every other table the place of the
 * entry in it, from 1 (GPT entry 1 is partition 1 however many entries are empty). The table
 * lists the partitions that hold data, in the order they lie on the disk, with their starts,
 * lengths and descriptions as mmls shows them; the tables themselves, the extended containers
 * and the unallocated space between are not partitions.
 *
 * The refusals, each one line that names the table's partitions:
 *   "no partition 3 in the set: its DOS Partition Table holds 1: Linux (0x83), 2: ..."
 *   "partition 8 runs past the end of the set: it ends at sector 16383, but the set ends at
 *    sector 12287; its DOS Partition Table holds ..."
 *   "the set has no partition table (DOS, GPT, BSD, Sun or Mac)"
 * and a GPT whose backup header is missing is read from its primary with the warning
 *   "warning: the GPT's backup header at sector 16383 is missing: the primary one is used".
 *
 * Built without libtsk (KN_HAVE_LIBTSK 0), every read fails with
 *   "--partition needs The Sleuth Kit's libtsk, which this knview was built without (install
 *    libtsk-dev and build again)". */
#ifndef KN_COMMON_PARTITIONS_H
#define KN_COMMON_PARTITIONS_H

#include "KN_Tool.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kn_partition {
    int number;            /* as the hosts print it (see above) */
    int64_t start, length; /* in sectors of the table's sector size */
    int64_t offset, size;  /* the same in bytes */
    char *description;     /* the table's type or name for it, UTF-8 as the table gives it */
    int past_end;          /* it ends beyond the end of the set (a truncated image) */
};

struct kn_partition_table {
    const char *type; /* "DOS Partition Table", "GUID Partition Table (EFI)", ...; NULL: none */
    int64_t sector_size;
    int64_t sectors; /* the set's whole sectors */
    struct kn_partition *entries;
    int count;
};

#define KN_PARTITION_TABLE_INIT                                                                    \
    { NULL, 0, 0, NULL, 0 }

/* 1 when the hosts were built with libtsk, else 0. */
int kn_partitions_supported(void);

/* Reads the partition table of the stream, whose segments are paths (named when a read fails),
 * with sectors of sector_size bytes. KN_GO_ON with the
 * table filled, also when the set has none (table->type NULL, count 0); KN_EXIT_FAILURE once the
 * reason is written: a read that failed, a table libtsk cannot make sense of, or a build
 * without libtsk. Warnings about the table are written. */
int kn_read_partitions(const FILES *stream, char *const *paths, int64_t sector_size,
                       struct kn_partition_table *table);

/* The partition of that number, for a host to read: KN_GO_ON with *entry, or KN_EXIT_FAILURE
 * once one of the refusals above is written. */
int kn_find_partition(const struct kn_partition_table *table, int number,
                      const struct kn_partition **entry);

/* Reads the table and finds the partition of that number in it: *offset and *size are its byte
 * range in the stream. KN_GO_ON, or KN_EXIT_FAILURE once the reason is written. */
int kn_partition_range(const FILES *stream, char *const *paths, int64_t sector_size, int number,
                       int64_t *offset, int64_t *size);

/* Reads the value of --partition: a decimal number from 1 on. KN_GO_ON, or KN_EXIT_USAGE once
 * "--partition: 'TEXT' is not a partition number (1, 2, ... as --info lists them)" is written. */
int kn_parse_partition_number(const char *text, int *number);

void kn_release_partitions(struct kn_partition_table *table);

#ifdef __cplusplus
}
#endif

#endif
