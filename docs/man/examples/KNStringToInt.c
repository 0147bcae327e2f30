#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *name = "disk.042";
    /* Exactly three digits from the counter; no terminator needed, no checks made. */
    printf("%lld\n", (long long)KNStringToInt(name + 5, 3));   /* 42 */
    return 0;
}
