#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Goes on with a set that stopped after `durable` bytes, as the log of the run recorded. */
int main(void) {
    const int64_t durable = 5368709120LL;
    char *failed = NULL;
    KNSetWriter *writer = KNSetWriterResume("disk.raw.000", 2147483648LL, durable, &failed);
    if (writer == NULL) {
        fprintf(stderr, "cannot resume at %s: %s\n", failed != NULL ? failed : "disk.raw.000",
                strerror(errno));
        KNCallStdFree(failed);
        return 2;
    }
    /* ... write the source from byte `durable` on ... */
    return KNSetWriterClose(writer, NULL) == 0 ? 0 : 1;
}
