/*
 * Formats time zero in the local zone, telling a failed call from text over the limit.
 */
#include <KN_Tool.h>
#include <stdio.h>
#include <time.h>

int main(void) {
    char *text = KNGetLocalFormatTime((time_t)0, "%Y-%m-%d %H:%M:%S %Z", 64);
    if (text == NULL)
        return 1;
    printf("the epoch here: %s\n", text[0] != '\0' ? text : "(does not fit)");
    KNCallStdFree(text);
    return 0;
}
