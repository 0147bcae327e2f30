/*
 * Reads the first 16 bytes twice with a rewind in between, so the position ends at 16 and not at
 * 32.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    unsigned char first[16], again[16];
    KNFileStreamRead(first, 1, sizeof first, stream);
    /* back to 0, error indicator cleared */
    KNFileStreamRewind(stream);
    KNFileStreamRead(again, 1, sizeof again, stream);
    /* 16 */
    printf("now at %lld\n", (long long)KNFileStreamTell(stream));
    KNFileStreamClose(stream);
    return 0;
}
