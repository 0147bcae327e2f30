/*
 * Adds up the bytes of a two-part set by reading it in 4096-byte blocks until its end.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    char buffer[4096];
    unsigned long long total = 0;
    while (!KNFileStreamEOF(stream)) {
        uint32_t got = KNFileStreamRead(buffer, 1, sizeof buffer, stream);
        /* Without this, a read that gives nothing short of the end would loop forever. */
        if (got == 0)
            break;
        total += got;
    }
    printf("%llu bytes\n", total);
    KNFileStreamClose(stream);
    return 0;
}
