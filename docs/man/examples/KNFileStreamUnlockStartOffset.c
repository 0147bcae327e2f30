/*
 * Sets a start offset at 512 and drops it again, so that the locked seek to 100 lands at 100 and
 * not at 612.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    if (stream == NULL)
        return 1;
    KNFileStreamSeek(stream, 512, SEEK_SET);
    /* lockPosition 512 */
    KNFileStreamLockStartOffset(stream);
    /* lockPosition 0; still at 512 */
    KNFileStreamUnlockStartOffset(stream);
    /* counts from 0 again: position 100 */
    KNFileStreamLockSeek(stream, 100, SEEK_SET);
    printf("at %lld\n", (long long)KNFileStreamTell(stream));
    KNFileStreamClose(stream);
    return 0;
}
