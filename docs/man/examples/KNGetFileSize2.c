/*
 * Prints a file's size; failure is a negative result, which leaves 0 free for an empty file.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    /* needs no read permission */
    int64_t size = KNGetFileSize2("disk.000");
    if (size < 0) {
        fprintf(stderr, "disk.000: %s\n", strerror(errno));
        return 1;
    }
    printf("%lld bytes\n", (long long)size);
    return 0;
}
