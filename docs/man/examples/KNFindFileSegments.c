/*
 * Finds the parts that belong to a first name, opens them as one stream and prints their count and
 * total size.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int32_t count = 0;
    /* disk.000, disk.001, ... */
    char **paths = KNFindFileSegments("disk.000", &count);
    if (paths == NULL) {
        fprintf(stderr, "disk.000: %s\n", strerror(errno));
        return 1;
    }
    FILES *stream = KNFileStreamOpen((const char *const *)paths, count, "rb");
    /* Each path and then the array are freed before stream is tested, so a failed open leaks
       nothing. */
    for (int32_t i = 0; i < count; ++i)
        KNCallStdFree(paths[i]);
    KNCallStdFree(paths);
    if (stream == NULL)
        return 1;
    printf("%d segments, %lld bytes\n", (int)stream->fileCount, (long long)stream->totalSize);
    KNFileStreamClose(stream);
    return 0;
}
