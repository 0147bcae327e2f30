/*
 * Copies a whole set to standard output, then tells a read error from a plain end.
 */
#include <KN_Tool.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001", "disk.002"};
    FILES *stream = KNFileStreamOpen(parts, 3, "rb");
    if (stream == NULL)
        return 1;
    char buffer[65536];
    uint32_t got;
    /* bytes */
    while ((got = KNFileStreamRead(buffer, 1, sizeof buffer, stream)) > 0)
        fwrite(buffer, 1, got, stdout);
    /* The loop stops at 0 in both cases; the error must be fetched before the close ends the
       stream. */
    int32_t error = KNFileStreamError(stream);
    if (error != 0)
        fprintf(stderr, "read failed: %s\n", strerror(error));
    KNFileStreamClose(stream);
    return error != 0;
}
