/* --info: the list of a set's segments, their starts and sizes. Each segment is opened alone, as
 * the stream opens it, measured and closed again, so that a set of any size is listed under any
 * limit of open files, and a segment that could not be opened is named as the opening would
 * name it. Nothing is read: a regular file's size is its status, a block device's its end. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include "common/escape.h"
#include "common/open.h"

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
