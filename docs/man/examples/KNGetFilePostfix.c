/*
 * Prints a name's last suffix, or a placeholder when it is NULL.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    char *postfix = KNGetFilePostfix("image.raw.000"); /* ".000" */
    printf("%s\n", postfix != NULL ? postfix : "(none)");
    KNCallStdFree(postfix);
    return 0;
}
