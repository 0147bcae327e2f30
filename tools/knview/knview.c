/* knview: reads a byte range of a list of files taken as one stream, through KN_Tool's file
 * stream, and writes it to standard output raw or as a hex dump. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include "common/escape.h"
#include "common/open.h"
#include "common/partitions.h"
#include "common/same_file.h"

#include <unistd.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A negative value counts back from the end; the position it names, or -1 outside the stream. */
static int64_t resolve(int64_t value, int64_t total) {
    if (value > total || value < -total)
        return -1;
    return value < 0 ? total + value : value;
}

static int cannot_move(int64_t position) {
    return kn_fail("cannot move to position %" PRId64, position);
}

static int move_plain(FILES *stream, const struct options *o) {
    const int64_t total = o->area_size;
    const int64_t at = resolve(o->offset, total);
    if (at < 0 && o->partition)
        return kn_fail("offset %" PRId64 " lies outside partition %d (%" PRId64
                       " bytes: offsets run from %" PRId64 " to %" PRId64 ")",
                       o->offset, o->partition, total, -total, total);
    if (at < 0)
        return kn_fail("offset %" PRId64 " lies outside the stream (%" PRId64
                       " bytes: offsets run from %" PRId64 " to %" PRId64 ")",
                       o->offset, total, -total, total);
    /* A stream just opened stands at 0 already: a move there would rewind every segment, a
     * call for each. SEEK_END takes the distance back as a positive number. */
    if (o->area_start + at == 0)
        return KN_GO_ON;
    if ((o->offset < 0 && !o->partition
             ? KNFileStreamSeek(stream, -o->offset, SEEK_END)
             : KNFileStreamSeek(stream, o->area_start + at, SEEK_SET)) != 0)
        return cannot_move(o->area_start + at);
    return KN_GO_ON;
}

/* With --partition, --offset and --length count within the partition's bytes. */
static int choose_area(FILES *stream, const struct kn_set *set, struct options *o) {
    o->area_start = 0;
    o->area_size = stream->totalSize;
    if (!o->partition)
        return KN_GO_ON;
    return kn_partition_range(stream, set->paths, o->sector_size, o->partition, &o->area_start,
                              &o->area_size);
}

/* With --lock: a move to the start offset, which is then saved, and a move counted from it. */
static int move_locked(FILES *stream, const struct options *o) {
    const int64_t total = stream->totalSize;
    const int64_t start = resolve(o->start, total);
    if (start < 0)
        return kn_fail("start offset %" PRId64 " lies outside the stream (%" PRId64
                       " bytes: start offsets run from %" PRId64 " to %" PRId64 ")",
                       o->start, total, -total, total);
    if (o->offset < -start || o->offset > total - start)
        return kn_fail("offset %" PRId64 " from the start offset %" PRId64
                       " lies outside the stream (offsets run from %" PRId64 " to %" PRId64 ")",
                       o->offset, start, -start, total - start);
    if (KNFileStreamSeek(stream, start, SEEK_SET) != 0)
        return cannot_move(start);
    KNFileStreamLockStartOffset(stream);
    if (KNFileStreamLockSeek(stream, o->offset, SEEK_SET) != 0)
        return cannot_move(start + o->offset);
    return KN_GO_ON;
}

/* Standard output must never be one of the segments (knview disk.000 >> disk.001): writing
 * there would change the data being read. */
static int refuse_output_over_data(const struct kn_set *set, const FILES *stream) {
    const int32_t segment = kn_segment_of_descriptor(set, stream, STDOUT_FILENO);
    if (segment < 0)
        return KN_GO_ON;
    return kn_fail("standard output is segment %" PRId32 " of the set ('%s'); knview never "
                   "writes over the data it reads",
                   segment, kn_shown(set->paths[segment]));
}

/* --info: the set measured, checked and listed, without opening it. */
static int list_set(const struct options *o, struct kn_set *set) {
    int64_t *sizes = NULL;
    int status = refuse_output_over_data(set, NULL);
    if (status == KN_GO_ON)
        status = measure_set(set, &sizes);
    if (status == KN_GO_ON)
        status = kn_set_check(&o->set, set, sizes);
    if (status == KN_GO_ON)
        print_info(set, sizes);
    if (status == KN_GO_ON && kn_partitions_supported())
        status = print_partitions(set, o->sector_size);
    free(sizes);
    return status;
}

int main(int argc, char **argv) {
    struct options o;
    struct kn_set set = KN_SET_INIT;
    FILES *stream = NULL;
    int status = kn_host_start("knview");
    memset(&o, 0, sizeof o);
    if (status == KN_GO_ON)
        status = parse_options(argc, argv, &o);
    if (status == KN_GO_ON)
        status = kn_set_find(&o.set, &set);
    if (status == KN_GO_ON && o.info) {
        status = list_set(&o, &set);
    } else if (status == KN_GO_ON) {
        status = kn_open_set(set.paths, set.count, 0, &stream);
        if (status == KN_GO_ON)
            status = refuse_output_over_data(&set, stream);
        if (status == KN_GO_ON)
            status = kn_set_check(&o.set, &set, stream->fileSizes);
        if (status == KN_GO_ON)
            status = choose_area(stream, &set, &o);
        if (status == KN_GO_ON &&
            (status = o.lock ? move_locked(stream, &o) : move_plain(stream, &o)) == KN_GO_ON)
            status = copy_range(stream, &o, &set);
    }
    KNFileStreamClose(stream);
    kn_set_release(&set);
    kn_set_request_release(&o.set);
    return kn_host_finish(status);
}
