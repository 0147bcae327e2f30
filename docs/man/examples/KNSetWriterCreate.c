/*
 * Creates a set with 2 GiB segments, writes one block and reports the error and durable byte count
 * if anything failed.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char *failed = NULL;
    KNSetWriter *writer = KNSetWriterCreate("disk.raw.000", 2147483648LL, &failed);
    if (writer == NULL) {
        fprintf(stderr, "%s: %s\n", failed != NULL ? failed : "disk.raw.000", strerror(errno));
        KNCallStdFree(failed);
        return 2;
    }
    static const char block[4096];
    int32_t result = KNSetWriterWrite(writer, block, sizeof block);
    KNSetWriterStatus status;
    /* Close stands first in the test so that it runs and fills status even when the write has
       already failed. */
    if (KNSetWriterClose(writer, &status) != 0 || result != 0) {
        fprintf(stderr, "stopped: %s, %lld bytes durable\n", strerror(status.error),
                (long long)status.durable);
        return 1;
    }
    return 0;
}
