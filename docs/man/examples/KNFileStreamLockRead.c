/*
 * Reads 16 bytes through the Lock calls, which count positions from a stored start offset and not
 * from the set's first byte.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    unsigned char header[16];
    KNFileStreamSeek(stream, 4096, SEEK_SET);
    /* Takes the current position as the start, so the seek to 4096 must come first. */
    KNFileStreamLockStartOffset(stream);
    /* position 4096 */
    KNFileStreamLockSeek(stream, 0, SEEK_SET);
    /* bytes */
    uint32_t got = KNFileStreamLockRead(header, 1, sizeof header, stream);
    printf("%u bytes at 4096\n", got);
    KNFileStreamClose(stream);
    return 0;
}
