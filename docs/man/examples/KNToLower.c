#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    char name[] = "Disk.E01";
    KNToLower(name); /* "disk.e01", in place */
    puts(name);
    KNToUpper(name); /* "DISK.E01" */
    puts(name);
    return 0;
}
