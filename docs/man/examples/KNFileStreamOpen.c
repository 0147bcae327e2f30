/*
 * Opens three parts as one stream, prints how many there are and their total size, then closes it.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001", "disk.002"};
    FILES *stream = KNFileStreamOpen(parts, 3, "rb");
    if (stream == NULL) {
        /* errno is read at once, before another call can change it. */
        fprintf(stderr, "cannot open the set: %s\n", strerror(errno));
        return 1;
    }
    printf("%d segments, %lld bytes\n", (int)stream->fileCount, (long long)stream->totalSize);
    KNFileStreamClose(stream);
    return 0;
}
