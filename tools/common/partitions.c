/* The partition table, read by libtsk's volume layer through an image of libtsk's whose reads
 * are the stream's positional reads (KNFileStreamReadAt): the table comes from the set's bytes as
 * the hosts read them, without a second way to open the segments. */
#define _POSIX_C_SOURCE 200809L

#include "common/partitions.h"

#include "common/escape.h"
#include "common/host.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

int kn_parse_partition_number(const char *text, int *number) {
    long value = 0;
    const char *digit = text;
    while (*digit >= '0' && *digit <= '9' && value <= 1000000)
        value = value * 10 + (*digit++ - '0');
    if (digit == text || *digit != '\0' || value < 1 || value > 1000000)
        return kn_usage_error("--partition: '%s' is not a partition number (1, 2, ... as --info "
                              "lists them)",
                              kn_shown(text));
    *number = (int)value;
    return KN_GO_ON;
}

void kn_release_partitions(struct kn_partition_table *table) {
    int i;
    for (i = 0; i < table->count; ++i)
        free(table->entries[i].description);
    free(table->entries);
    table->entries = NULL;
    table->count = 0;
    table->type = NULL;
}

/* ---- the refusals ---- */

/* "1: Linux (0x83), 2: ..." into a new string, or NULL when memory runs out. */
static char *list_entries(const struct kn_partition_table *table) {
    size_t size = 1, used = 0;
    char *text;
    int i;
    for (i = 0; i < table->count; ++i)
        size += 32 + strlen(kn_shown(table->entries[i].description));
    text = malloc(size);
    if (text == NULL)
        return NULL;
    text[0] = '\0';
    for (i = 0; i < table->count; ++i)
        used += (size_t)snprintf(text + used, size - used, "%s%d: %s%s", i > 0 ? ", " : "",
                                 table->entries[i].number, kn_shown(table->entries[i].description),
                                 table->entries[i].past_end ? " (past the end)" : "");
    return text;
}

/* "its DOS Partition Table holds 1: ..., 2: ..." or "... holds no partition". */
static int refuse(const struct kn_partition_table *table, const char *what) {
    char *entries;
    int status;
    if (table->type == NULL)
        return kn_fail("%s: the set has no partition table (DOS, GPT, BSD, Sun or Mac)", what);
    if (table->count == 0)
        return kn_fail("%s: the set's %s holds no partition", what, table->type);
    entries = list_entries(table);
    status = kn_fail("%s; its %s holds %s", what, table->type, entries ? entries : "(?)");
    free(entries);
    return status;
}

int kn_find_partition(const struct kn_partition_table *table, int number,
                      const struct kn_partition **entry) {
    char what[160];
    int i;
    for (i = 0; i < table->count && table->entries[i].number != number; ++i) {
    }
    if (i == table->count) {
        snprintf(what, sizeof what, "no partition %d in the set", number);
        return refuse(table, what);
    }
    if (table->entries[i].past_end) {
        const struct kn_partition *p = &table->entries[i];
        snprintf(what, sizeof what,
                 "partition %d runs past the end of the set: it ends at sector %" PRId64
                 ", but the set ends at sector %" PRId64,
                 number, p->start + p->length - 1, table->sectors - 1);
        return refuse(table, what);
    }
    *entry = &table->entries[i];
    return KN_GO_ON;
}

int kn_partition_range(const FILES *stream, char *const *paths, int64_t sector_size, int number,
                       int64_t *offset, int64_t *size) {
    struct kn_partition_table table = KN_PARTITION_TABLE_INIT;
    const struct kn_partition *entry = NULL;
    int status = kn_read_partitions(stream, paths, sector_size, &table);
    if (status == KN_GO_ON)
        status = kn_find_partition(&table, number, &entry);
    if (status == KN_GO_ON) {
        *offset = entry->offset;
        *size = entry->size;
    }
    kn_release_partitions(&table);
    return status;
}

#if KN_HAVE_LIBTSK

#include <tsk/libtsk.h>

int kn_partitions_supported(void) {
    return 1;
}

#if defined(__SANITIZE_ADDRESS__)
/* libtsk 4.11 keeps blocks of its GPT reader when the table is closed (a program that opens and
 * closes one through libtsk alone shows them): LeakSanitizer is told that leaks whose stack runs
 * through libtsk are its own, so that the hosts' own stay reported. */
const char *__lsan_default_suppressions(void);
const char *__lsan_default_suppressions(void) {
    return "leak:libtsk.so\n";
}

/* ...without a word about it on standard error, which the hosts' tests read. */
const char *__lsan_default_options(void);
const char *__lsan_default_options(void) {
    return "print_suppressions=0";
}
#endif

/* ---- the image libtsk reads: the stream ---- */

struct stream_image {
    TSK_IMG_INFO info; /* first, so that libtsk's pointer is the image's */
    const FILES *stream;
    int failure; /* the errno of the first read that failed, and where */
    int64_t failed_at;
};

/* libtsk takes a short count only at the end of the image: a read that fails before it answers
 * -1, with the reason kept for the message. */
static ssize_t read_image(TSK_IMG_INFO *info, TSK_OFF_T offset, char *buffer, size_t length) {
    struct stream_image *image = (struct stream_image *)info;
    const uint32_t wanted = length > (1u << 30) ? 1u << 30 : (uint32_t)length;
    int64_t got = KNFileStreamReadAt(image->stream, offset, buffer, wanted);
    if (got >= 0 && (got == (int64_t)wanted || offset + got >= image->stream->totalSize))
        return (ssize_t)got;
    if (got > 0) /* the bytes before the failure came: ask again where it failed, for errno */
        got = KNFileStreamReadAt(image->stream, offset + got, buffer, 1);
    if (image->failure == 0) {
        image->failure = got < 0 ? errno : EIO;
        image->failed_at = offset + (got > 0 ? got : 0);
    }
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("%s", strerror(image->failure));
    return -1;
}

static void close_image(TSK_IMG_INFO *info) {
    free(info);
}

/* What libtsk's image statistics say of it (img_stat's, never asked for here). */
static void describe_image(TSK_IMG_INFO *info, FILE *out) {
    fprintf(out, "a segment set read as one stream, %" PRId64 " bytes\n", (int64_t)info->size);
}

static struct stream_image *open_image(const FILES *stream, int64_t sector_size) {
    struct stream_image *image = calloc(1, sizeof *image); /* libtsk's cache starts empty */
    if (image == NULL)
        return NULL;
    image->stream = stream;
    if (tsk_img_open_external(image, stream->totalSize, (unsigned)sector_size, read_image,
                              close_image, describe_image) == NULL) {
        free(image);
        return NULL;
    }
    return image;
}

/* ---- the numbers ---- */

static int is_logical(const TSK_VS_INFO *volumes, const TSK_VS_PART_INFO *part) {
    return volumes->vstype == TSK_VS_TYPE_DOS && part->table_num > 0;
}

/* A DOS table's logical partitions follow its four primary slots, in the order of their chain
 * (each extended table holds the next); every other table numbers its entries from 1. */
static int number_of(const TSK_VS_INFO *volumes, const TSK_VS_PART_INFO *part) {
    const TSK_VS_PART_INFO *other;
    int before = 0;
    if (!is_logical(volumes, part))
        return part->slot_num + 1;
    for (other = volumes->part_list; other != NULL; other = other->next)
        if ((other->flags & TSK_VS_PART_FLAG_ALLOC) && is_logical(volumes, other) &&
            (other->table_num < part->table_num ||
             (other->table_num == part->table_num && other->slot_num < part->slot_num)))
            ++before;
    return 5 + before;
}

static int take_entries(const TSK_VS_INFO *volumes, const FILES *stream,
                        struct kn_partition_table *table) {
    const TSK_VS_PART_INFO *part;
    int count = 0;
    for (part = volumes->part_list; part != NULL; part = part->next)
        count += (part->flags & TSK_VS_PART_FLAG_ALLOC) != 0;
    table->entries = calloc(count > 0 ? (size_t)count : 1, sizeof *table->entries);
    if (table->entries == NULL)
        return kn_fail("out of memory");
    for (part = volumes->part_list; part != NULL; part = part->next) {
        struct kn_partition *entry = &table->entries[table->count];
        if (!(part->flags & TSK_VS_PART_FLAG_ALLOC))
            continue;
        entry->number = number_of(volumes, part);
        entry->start = (int64_t)part->start;
        entry->length = (int64_t)part->len;
        entry->offset = (int64_t)volumes->offset + entry->start * table->sector_size;
        entry->size = entry->length * table->sector_size;
        entry->past_end = entry->offset + entry->size > stream->totalSize;
        entry->description = strdup(part->desc != NULL ? part->desc : "");
        if (entry->description == NULL)
            return kn_fail("out of memory");
        ++table->count;
    }
    return KN_GO_ON;
}

/* ---- GPT's backup ---- */

static uint64_t little_endian_64(const unsigned char *bytes) {
    uint64_t value = 0;
    int i;
    for (i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

/* libtsk reads GPT from its primary header alone: the backup, at the sector the primary names,
 * is looked at here, so that a damaged or cut disk says so. */
static void check_gpt_backup(const TSK_VS_INFO *volumes, const FILES *stream, int64_t sector_size) {
    unsigned char header[92];
    const int64_t primary = (int64_t)volumes->offset + sector_size;
    uint64_t backup;
    if (volumes->is_backup) {
        kn_warn("the GPT's primary header is damaged: the backup one is used");
        return;
    }
    if (KNFileStreamReadAt(stream, primary, header, sizeof header) != (int64_t)sizeof header ||
        memcmp(header, "EFI PART", 8) != 0)
        return;
    backup = little_endian_64(header + 32);
    if (backup < (uint64_t)stream->totalSize / (uint64_t)sector_size &&
        KNFileStreamReadAt(stream, (int64_t)backup * sector_size, header, 8) == 8 &&
        memcmp(header, "EFI PART", 8) == 0)
        return;
    kn_warn("the GPT's backup header at sector %" PRIu64 " is missing: the primary one is used",
            backup);
}

/* ---- reading the table ---- */

/* A DOS table whose entry of type 0xee guards a GPT: the GPT is what the disk holds. */
static int guards_a_gpt(const FILES *stream) {
    unsigned char mbr[512];
    int i;
    if (KNFileStreamReadAt(stream, 0, mbr, sizeof mbr) != (int64_t)sizeof mbr || mbr[510] != 0x55 ||
        mbr[511] != 0xaa)
        return 0;
    for (i = 0; i < 4; ++i)
        if (mbr[446 + 16 * i + 4] == 0xee)
            return 1;
    return 0;
}

/* Finds the table as libtsk detects it. Where that is the DOS table that guards a GPT, libtsk
 * found no GPT header at sector 1 (a damaged primary): the GPT read from its backup is taken
 * instead, when libtsk finds it there. */
static TSK_VS_INFO *open_volumes(struct stream_image *image) {
    TSK_VS_INFO *volumes = tsk_vs_open(&image->info, 0, TSK_VS_TYPE_DETECT), *gpt;
    if (volumes == NULL || volumes->vstype != TSK_VS_TYPE_DOS || !guards_a_gpt(image->stream))
        return volumes;
    gpt = tsk_vs_open(&image->info, 0, TSK_VS_TYPE_GPT);
    if (gpt == NULL) {
        tsk_error_reset();
        return volumes;
    }
    tsk_vs_close(volumes);
    return gpt;
}

int kn_read_partitions(const FILES *stream, char *const *paths, int64_t sector_size,
                       struct kn_partition_table *table) {
    struct stream_image *image = open_image(stream, sector_size);
    TSK_VS_INFO *volumes;
    int status = KN_GO_ON;
    table->sector_size = sector_size;
    table->sectors = stream->totalSize / sector_size;
    if (image == NULL)
        return kn_fail("cannot read the partition table: %s", tsk_error_get());
    tsk_error_reset();
    volumes = open_volumes(image);
    /* libtsk goes on past an extended table it could not read, with the partitions it holds
     * missing: a table read in part is no table. */
    if (volumes != NULL && image->failure != 0) {
        tsk_vs_close(volumes);
        volumes = NULL;
    }
    if (volumes != NULL) {
        table->type = tsk_vs_type_todesc(volumes->vstype);
        status = take_entries(volumes, stream, table);
        if (status == KN_GO_ON && volumes->vstype == TSK_VS_TYPE_GPT)
            check_gpt_backup(volumes, stream, sector_size);
        tsk_vs_close(volumes);
    } else if (image->failure != 0) {
        int32_t segment = 0;
        int64_t within;
        (void)KNFileStreamLocate(stream, image->failed_at, &segment, &within);
        status = kn_fail("cannot read the partition table: %s: read failed near stream position "
                         "%" PRId64 ": %s",
                         kn_shown(paths[segment]), image->failed_at,
                         image->failure == ENODATA ? "the file is shorter than when it was opened"
                                                   : strerror(image->failure));
    } else if (tsk_error_get_errno() != 0 &&
               (tsk_error_get_errno() != TSK_ERR_VS_UNKTYPE || *tsk_error_get_errstr() != '\0')) {
        /* No table found is no failure: libtsk answers it with no error at all, or an unknown
         * type said no more of. Anything else is a table it could not make sense of, or two
         * tables it cannot choose between (an unknown type that names them). */
        const char *reason = tsk_error_get();
        status = kn_fail("cannot read the partition table: %s",
                         reason != NULL ? reason : "libtsk gives no reason");
    }
    tsk_img_close(&image->info);
    if (status != KN_GO_ON)
        kn_release_partitions(table);
    return status;
}

#else

int kn_partitions_supported(void) {
    return 0;
}

int kn_read_partitions(const FILES *stream, char *const *paths, int64_t sector_size,
                       struct kn_partition_table *table) {
    (void)stream;
    (void)paths;
    (void)sector_size;
    (void)table;
    return kn_fail("--partition needs The Sleuth Kit's libtsk, which this %s was built without "
                   "(install libtsk-dev and build again)",
                   kn_host_name());
}

#endif
