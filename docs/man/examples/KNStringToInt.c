#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *name = "disk.042";
    /* Exactly three digits; no terminator needed, nothing checked. */
    /* 42 */
    printf("%lld\n", (long long)KNStringToInt(name + 5, 3));
    return 0;
}
