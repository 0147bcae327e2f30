/*
 * Opens a set and, on failure, names the part that caused it.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001", "disk.002"};
    int32_t failed = -1;
    FILES *stream = KNFileStreamOpen2(parts, 3, "rb", &failed);
    if (stream == NULL) {
        /* The index starts at -1, so a failure tied to no part never indexes parts. */
        if (failed >= 0)
            fprintf(stderr, "cannot open '%s': %s\n", parts[failed], strerror(errno));
        else
            fprintf(stderr, "cannot open the set: %s\n", strerror(errno));
        return 1;
    }
    printf("%lld bytes\n", (long long)stream->totalSize);
    KNFileStreamClose(stream);
    return 0;
}
