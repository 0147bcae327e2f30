#include <KN_Tool.h>

int main(void) {
    const char *parts[] = {"disk.000", "disk.001"};
    FILES *stream = KNFileStreamOpen(parts, 2, "rb");
    /* ... read ... */
    /* every segment closed; NULL would do nothing */
    KNFileStreamClose(stream);
    return 0;
}
