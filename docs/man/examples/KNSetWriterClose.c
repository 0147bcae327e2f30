/*
 * Writes one zero-filled block to a new set and closes it, taking the final counts from the close.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    KNSetWriter *writer = KNSetWriterCreate("disk.aa", 1048576, NULL);
    if (writer == NULL)
        return 2;
    static const char block[65536];
    KNSetWriterWrite(writer, block, sizeof block);
    KNSetWriterStatus status;
    /* Close fills status on failure as well, so the durable count can still be reported. */
    if (KNSetWriterClose(writer, &status) != 0) {
        fprintf(stderr, "%s after %lld durable bytes\n", strerror(errno),
                (long long)status.durable);
        return 1;
    }
    printf("%d segment(s), %lld bytes\n", (int)status.segmentCount, (long long)status.written);
    return 0;
}
