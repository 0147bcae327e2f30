/*
 * Takes the directory from a program path and joins a file name to it.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    /* "/opt/app/bin/" */
    char *dir = KNGetRunDirectory("/opt/app/bin/tool");
    /* A NULL dir leaves conf NULL too, so one test below covers both. */
    char *conf = dir != NULL ? KNConcatFilePath(dir, "tool.conf") : NULL;
    /* "." */
    char *none = KNGetRunDirectory("tool");
    if (conf == NULL || none == NULL)
        return 1;
    /* /opt/app/bin/tool.conf */
    printf("%s\n%s\n", conf, none);
    KNCallStdFree(none);
    KNCallStdFree(conf);
    KNCallStdFree(dir);
    return 0;
}
