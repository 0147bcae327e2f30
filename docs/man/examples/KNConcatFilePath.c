/*
 * Joins a directory and a name twice: data/in gets a slash before the name, data does not.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    /* "data/in/x.bin" */
    char *a = KNConcatFilePath("data/in", "x.bin");
    /* "datax.bin": no inner "/" */
    char *b = KNConcatFilePath("data", "x.bin");
    if (a == NULL || b == NULL)
        return 1;
    printf("%s\n%s\n", a, b);
    KNCallStdFree(a);
    KNCallStdFree(b);
    return 0;
}
