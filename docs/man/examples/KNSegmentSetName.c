#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    /* "disk.raw": the name a mount gives the whole image */
    char *name = KNSegmentSetName("evidence/disk.raw.000");
    if (name == NULL)
        return 1;
    printf("%s\n", name);
    KNCallStdFree(name);
    return 0;
}
