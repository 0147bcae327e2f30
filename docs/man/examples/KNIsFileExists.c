/*
 * Reports for each argument whether it is readable; if not, errno holds the reason and is read
 * straight after the call.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (KNIsFileExists(argv[i]))
            printf("%s: readable\n", argv[i]);
        else
            /* ENOENT, EACCES, ... */
            printf("%s: %s\n", argv[i], strerror(errno));
    }
    return 0;
}
