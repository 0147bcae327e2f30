/*
 * Feeds standard input to the writer in 1 MiB blocks, so 1024 full blocks fill a segment; the exit
 * code comes from the close.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Copies standard input into a set of 1 GiB segments. */
int main(void) {
    KNSetWriter *writer = KNSetWriterCreate("stdin.001", 1073741824LL, NULL);
    if (writer == NULL)
        return 2;
    static char buffer[1 << 20];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        /* On failure the status gives the index of the segment concerned, which is turned into a
           name; the break still leads to the close. */
        if (KNSetWriterWrite(writer, buffer, (uint32_t)got) != 0) {
            KNSetWriterStatus status;
            KNSetWriterGetStatus(writer, &status);
            char *name = KNSetWriterSegmentName(writer, status.failedIndex);
            fprintf(stderr, "%s: %s\n", name != NULL ? name : "?", strerror(status.error));
            KNCallStdFree(name);
            break;
        }
    }
    return KNSetWriterClose(writer, NULL) == 0 ? 0 : 1;
}
