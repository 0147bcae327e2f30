/*
 * Splits a string at commas; the empty field between two adjacent commas is dropped, leaving two.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    int32_t count = 0;
    /* "name=kn", "version=1" */
    char **fields = KNSplit("name=kn,,version=1", ",", &count);
    for (int32_t i = 0; i < count; ++i) {
        printf("%s\n", fields[i]);
        KNCallStdFree(fields[i]);
    }
    KNCallStdFree(fields); /* NULL when count is 0 */
    return 0;
}
