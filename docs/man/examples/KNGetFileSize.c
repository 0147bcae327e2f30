#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    /* a size leaves errno as it was: 0 then means an empty file */
    errno = 0;
    int64_t size = KNGetFileSize("disk.000");
    if (size == 0 && errno != 0) {
        fprintf(stderr, "disk.000: %s\n", strerror(errno));
        return 1;
    }
    printf("%lld bytes\n", (long long)size);
    return 0;
}
