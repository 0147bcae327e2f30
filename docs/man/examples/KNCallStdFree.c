#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    char *joined = KNConcatStr("split", ".img");
    if (joined == NULL)
        return 1;
    puts(joined);
    /* once, and never with free() from another C library */
    KNCallStdFree(joined);
    return 0;
}
