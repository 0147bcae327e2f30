/*
 * Decodes a four-byte big-endian field, where 0x02 counts 256 times.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    /* big-endian 512 */
    const unsigned char field[4] = {0x00, 0x00, 0x02, 0x00};
    printf("%d\n", (int)KNCharArrayToInt(field, 4));
    return 0;
}
