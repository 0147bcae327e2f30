/*
 * Derives the first segment's name from a base name and a numbering scheme.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *schemes[] = {"000", "001", "aa", "split"};
    for (int i = 0; i < 4; ++i) {
        /* Only "split" gets a base that already ends in a dot. */
        char *first = KNSetWriterFirstName(i < 3 ? "disk.raw" : "disk.raw.", schemes[i]);
        if (first == NULL)
            return 1;
        puts(first); /* disk.raw.000, disk.raw.001, disk.raw.aa, disk.raw.aa */
        KNCallStdFree(first);
    }
    return 0;
}
