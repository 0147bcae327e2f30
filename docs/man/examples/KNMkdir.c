#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>

int main(void) {
    if (KNMkdir("cases") != 0 && errno != EEXIST) {
        perror("cases");
        return 1;
    }
    if (KNMkdir("cases/2026") != 0 && errno != EEXIST) {   /* one level at a time */
        perror("cases/2026");
        return 1;
    }
    return 0;
}
