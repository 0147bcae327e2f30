/*
 * Compares the version compiled in from the header with the one the loaded library reports.
 */
#include <KN_Tool.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    printf("built against %s, running with %s\n", KN_TOOL_VERSION_STRING, KNGetVersion());
    if (strcmp(KNGetVersion(), KN_TOOL_VERSION_STRING) != 0)
        fprintf(stderr, "note: a later library than the build's\n");
    return 0;
}
