#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    char *a = KNConcatFilePath("data/in", "x.bin");   /* "data/in/x.bin" */
    char *b = KNConcatFilePath("data", "x.bin");      /* "datax.bin": no inner "/" */
    if (a == NULL || b == NULL)
        return 1;
    printf("%s\n%s\n", a, b);
    KNCallStdFree(a);
    KNCallStdFree(b);
    return 0;
}
