#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    char line[] = "tool -o \"my file\" -v "; /* cut in place */
    /* room for one entry per separator */
    char *args[8];
    /* tool, -o, my file, -v */
    int32_t argc = KNSplitForArgv(line, args, 0);
    for (int32_t i = 0; i < argc; ++i)
        printf("[%s]\n", args[i]);
    return 0;
}
