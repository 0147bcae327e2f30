#include <KN_Tool.h>
#include <stdio.h>

/* Makes each block durable before it is recorded as written. */
int main(void) {
    KNSetWriter *writer = KNSetWriterCreate("log.000", 65536, NULL);
    if (writer == NULL)
        return 2;
    static const char block[512];
    for (int i = 0; i < 4; ++i) {
        if (KNSetWriterWrite(writer, block, sizeof block) != 0 || KNSetWriterSync(writer) != 0)
            break;
        printf("%d blocks durable\n", i + 1);
    }
    return KNSetWriterClose(writer, NULL) == 0 ? 0 : 1;
}
