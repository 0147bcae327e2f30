#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    if (KNDeleteDir("scratch") != 0) {
        fprintf(stderr, "scratch: %s\n", strerror(errno));
        return 1;
    }
    /* 0 does not promise that all went: check when it matters. */
    if (KNIsFileOrDirExists("scratch"))
        fprintf(stderr, "scratch: not everything could be removed\n");
    return 0;
}
