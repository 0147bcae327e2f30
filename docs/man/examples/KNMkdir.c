/*
 * Creates a directory and then its child; EEXIST is accepted, so a second run succeeds too.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>

int main(void) {
    if (KNMkdir("cases") != 0 && errno != EEXIST) {
        perror("cases");
        return 1;
    }
    /* one level at a time */
    if (KNMkdir("cases/2026") != 0 && errno != EEXIST) {
        perror("cases/2026");
        return 1;
    }
    return 0;
}
