/*
 * Writes more than two segments can hold and reads the writer's counters while it is still open.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    KNSetWriter *writer = KNSetWriterCreate("disk.001", 4096, NULL);
    if (writer == NULL)
        return 2;
    static const char block[10000];
    /* Segments of 4096 bytes split this into 4096, 4096 and 1808. */
    KNSetWriterWrite(writer, block, sizeof block);
    KNSetWriterStatus status;
    KNSetWriterGetStatus(writer, &status);
    /* 10000 bytes taken in 3 segments; durable only once synced */
    printf("%lld taken, %lld durable, %d segments\n", (long long)status.written,
           (long long)status.durable, (int)status.segmentCount);
    return KNSetWriterClose(writer, NULL) == 0 ? 0 : 1;
}
