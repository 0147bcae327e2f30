#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    unsigned char tail[512];
    /* The last 512 bytes: SEEK_END counts back from the end. */
    if (KNFileStreamSeek(stream, sizeof tail, SEEK_END) == 0) {
        uint32_t got = KNFileStreamRead(tail, 1, sizeof tail, stream);
        printf("%u bytes, last 0x%02x\n", got, got > 0 ? tail[got - 1] : 0);
    }
    KNFileStreamSeek(stream, 4096, SEEK_SET); /* absolute */
    /* forward; stops at the end */
    KNFileStreamSeek(stream, 512, SEEK_CUR);
    KNFileStreamClose(stream);
    return 0;
}
