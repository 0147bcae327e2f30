#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int64_t size = KNGetFileSize2("disk.000");   /* needs no read permission */
    if (size < 0) {
        fprintf(stderr, "disk.000: %s\n", strerror(errno));
        return 1;
    }
    printf("%lld bytes\n", (long long)size);
    return 0;
}
