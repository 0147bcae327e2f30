/*
 * Makes a partition's first byte the zero point for locked seeks, then prints the absolute
 * position: 1,048,576 + 1024.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    /* A partition at byte 1,048,576: offsets count from there. */
    if (KNFileStreamSeek(stream, 1048576, SEEK_SET) == 0) {
        /* Done only after the seek succeeded, as it fixes whatever position the stream has. */
        KNFileStreamLockStartOffset(stream);
        /* position 1,049,600 */
        KNFileStreamLockSeek(stream, 1024, SEEK_SET);
        printf("at %lld\n", (long long)KNFileStreamTell(stream));
        KNFileStreamUnlockStartOffset(stream);
    }
    KNFileStreamClose(stream);
    return 0;
}
