/*
 * Reads a two-segment stream to the end, discarding the data, then tells a shrunken segment from
 * other read errors.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    static char buffer[1 << 20];
    while (KNFileStreamRead(buffer, 1, sizeof buffer, stream) > 0)
        ;
    /* The loop ends on 0 at the end and on failure alike, so the error is queried afterwards. */
    int32_t error = KNFileStreamError(stream);
    if (error == ENODATA)
        fprintf(stderr, "a segment shrank while open\n");
    else if (error != 0)
        fprintf(stderr, "read failed: %s\n", strerror(error));
    KNFileStreamClose(stream);
    return error != 0;
}
