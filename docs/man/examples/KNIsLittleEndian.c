/*
 * Prints the byte order of the host it runs on.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    printf("%s-endian host\n", KNIsLittleEndian() ? "little" : "big");
    return 0;
}
