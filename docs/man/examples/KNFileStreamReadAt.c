#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    /* Sector 2 of the set, wherever the stream stands; any number
       of threads may do this at once. */
    unsigned char sector[512];
    int64_t got = KNFileStreamReadAt(stream, 2 * 512, sector, sizeof sector);
    if (got < 0)
        fprintf(stderr, "read failed: %s\n", strerror(errno));
    else
        printf("%lld bytes, position still %lld\n", (long long)got,
               (long long)KNFileStreamTell(stream));
    KNFileStreamClose(stream);
    return got < 0;
}
