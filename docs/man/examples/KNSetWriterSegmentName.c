#include <KN_Tool.h>
#include <stdio.h>

/* Lists the names a set of 5 segments will take. */
int main(void) {
    KNSetWriter *writer = KNSetWriterCreate("disk.998", 1024, NULL);
    if (writer == NULL)
        return 2;
    for (int32_t i = 0; i < 5; ++i) {
        char *name = KNSetWriterSegmentName(writer, i);
        if (name == NULL)
            break;
        puts(name); /* disk.998, disk.999, disk.1000, disk.1001, disk.1002 */
        KNCallStdFree(name);
    }
    return KNSetWriterClose(writer, NULL) == 0 ? 0 : 1;
}
