/*
 * Creates the output directory unless something by that name exists.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *dir = "output";
    if (!KNIsFileOrDirExists(dir) && KNMkdir(dir) != 0) {
        perror(dir);
        return 1;
    }
    return 0;
}
