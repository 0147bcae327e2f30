/*
 * Guards a getenv result, which is NULL for an unset variable.
 */
#include <KN_Tool.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    const char *home = getenv("HOME");
    printf("HOME is %s\n", KNIsStrNullOrEmpty(home) ? "unset or empty" : home);
    return 0;
}
