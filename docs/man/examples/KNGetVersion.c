#include <KN_Tool.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    printf("built against %s, running with %s\n", KN_TOOL_VERSION_STRING, KNGetVersion());
    if (strcmp(KNGetVersion(), KN_TOOL_VERSION_STRING) != 0)
        fprintf(stderr, "note: the loaded library is not the one this host was built with\n");
    return 0;
}
