/*
 * Moves to byte 1000 of the set and prints that position beside the total size, if the seek
 * succeeds.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    if (KNFileStreamSeek(stream, 1000, SEEK_SET) == 0)
        printf("at %lld of %lld\n", (long long)KNFileStreamTell(stream),
               (long long)stream->totalSize);
    KNFileStreamClose(stream);
    return 0;
}
