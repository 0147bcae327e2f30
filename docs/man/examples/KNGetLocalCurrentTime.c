/*
 * Builds a log name from the local time: 8 + 1 + 6 characters.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    /* 15 characters and NUL */
    char *stamp = KNGetLocalCurrentTime("%Y%m%d-%H%M%S", 16);
    if (stamp == NULL)
        return 1;
    printf("log-%s.txt\n", stamp);
    KNCallStdFree(stamp);
    return 0;
}
