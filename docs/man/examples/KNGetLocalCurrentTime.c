#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    char *stamp = KNGetLocalCurrentTime("%Y%m%d-%H%M%S", 16);   /* 15 characters and NUL */
    if (stamp == NULL)
        return 1;
    printf("log-%s.txt\n", stamp);
    KNCallStdFree(stamp);
    return 0;
}
