/*
 * Joins two strings into a new block that the caller frees.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    char *name = KNConcatStr("disk", ".000"); /* "disk.000" */
    if (name == NULL)
        return 1;
    puts(name);
    KNCallStdFree(name);
    return 0;
}
