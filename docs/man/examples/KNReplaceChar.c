#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *line = "a,b,c";
    /* "a b c"; line stays as it is */
    char *spaced = KNReplaceChar(line, ' ', ',');
    if (spaced == NULL)
        return 1;
    printf("%s -> %s\n", line, spaced);
    KNCallStdFree(spaced);
    return 0;
}
