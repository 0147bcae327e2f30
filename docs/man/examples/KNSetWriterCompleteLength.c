#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Resumes a set after a crash: at the durable count the log holds, or further when the set on
 * disk has complete segments past it. */
int main(void) {
    const int64_t size = 1073741824LL, logged = 3221225472LL;
    int64_t at = KNSetWriterCompleteLength("disk.raw.000", size);
    if (at < 0) {
        perror("disk.raw.000");
        return 2;
    }
    if (at < logged)
        at = logged;
    KNSetWriter *writer = KNSetWriterResume("disk.raw.000", size, at, NULL);
    if (writer == NULL) {
        fprintf(stderr, "cannot resume at %lld: %s\n", (long long)at, strerror(errno));
        return 2;
    }
    /* ... read the source from `at` on and write it ... */
    return KNSetWriterClose(writer, NULL) == 0 ? 0 : 1;
}
