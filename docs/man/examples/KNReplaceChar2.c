#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    char path[] = "C:\\cases\\disk.000";
    /* the new byte first: "C:/cases/disk.000" */
    KNReplaceChar2(path, '/', '\\');
    puts(path);
    return 0;
}
