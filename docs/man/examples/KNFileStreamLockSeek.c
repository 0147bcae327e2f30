/*
 * Reads four 64-byte records that follow a header, with the header's end stored as the start
 * offset for the Lock calls.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    unsigned char record[64];
    KNFileStreamSeek(stream, 512, SEEK_SET);
    /* records start after a 512-byte header */
    KNFileStreamLockStartOffset(stream);
    /* Record r begins at 512 + r * 64 in the set, so record 3 is at 704; a short read prints
       nothing. */
    for (int64_t r = 0; r < 4; ++r)
        if (KNFileStreamLockSeek(stream, r * 64, SEEK_SET) == 0 &&
            KNFileStreamLockRead(record, sizeof record, 1, stream) == sizeof record)
            printf("record %lld: 0x%02x\n", (long long)r, record[0]);
    /* back before the start offset: 0 */
    KNFileStreamLockSeek(stream, -512, SEEK_SET);
    KNFileStreamClose(stream);
    return 0;
}
