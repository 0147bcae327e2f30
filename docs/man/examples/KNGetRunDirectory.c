#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    char *dir = KNGetRunDirectory("/opt/app/bin/tool");             /* "/opt/app/bin/" */
    char *conf = dir != NULL ? KNConcatFilePath(dir, "tool.conf") : NULL;
    char *none = KNGetRunDirectory("tool");                           /* "." */
    if (conf == NULL || none == NULL)
        return 1;
    printf("%s\n%s\n", conf, none);                                   /* /opt/app/bin/tool.conf */
    KNCallStdFree(none);
    KNCallStdFree(conf);
    KNCallStdFree(dir);
    return 0;
}
