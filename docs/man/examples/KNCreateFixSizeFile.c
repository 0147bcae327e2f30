#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const uint64_t size = 4096;
    /* Check the size as well: a full disk leaves the file shorter. */
    if (KNCreateFixSizeFile("fill.bin", size) != 0 ||
        (uint64_t)KNGetFileSize2("fill.bin") != size) {
        fprintf(stderr, "fill.bin: not written in full\n");
        return 1;
    }
    return 0;
}
