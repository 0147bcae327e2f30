/*
 * Turns a position in the whole set into a part and an offset within that part.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001", "disk.002"};
    FILES *stream = KNFileStreamOpen(parts, 3, "rb");
    if (stream == NULL)
        return 1;
    /* Where sector 2048 of the set lies on disk. */
    int32_t index = 0;
    int64_t offset = 0;
    /* The cast makes the product 64-bit, so larger sector numbers do not overflow an int; here it
       is 1048576. */
    if (KNFileStreamLocate(stream, 2048 * (int64_t)512, &index, &offset) == 0)
        printf("sector 2048 is in %s at offset %lld\n", parts[index], (long long)offset);
    KNFileStreamClose(stream);
    return 0;
}
