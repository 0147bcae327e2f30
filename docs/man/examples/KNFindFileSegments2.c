/*
 * Lists the parts found from a first name and reports which path stopped the search.
 */
#include <KN_Tool.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int32_t count = 0;
    char *failed = NULL;
    char **paths = KNFindFileSegments2("disk.000", &count, &failed);
    /* failed may still be NULL here, hence the fallback name; when set, it is a string the caller
       frees. */
    if (paths == NULL) {
        /* disk.000 itself, or the later part whose look-up failed */
        fprintf(stderr, "cannot open '%s': %s\n", failed != NULL ? failed : "disk.000",
                strerror(errno));
        KNCallStdFree(failed);
        return 1;
    }
    printf("%d segments\n", (int)count);
    for (int32_t i = 0; i < count; ++i)
        KNCallStdFree(paths[i]);
    KNCallStdFree(paths);
    return 0;
}
