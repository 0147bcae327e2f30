/*
 * Checks a list whose numbering jumps from 001 to 003, prints a line per reported problem and
 * exits nonzero if there was one.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *paths[] = {"disk.000", "disk.001", "disk.003"};
    KNSegmentProblem *problems = NULL;
    int32_t count = 0;
    /* A nonzero result means the check itself failed; problems found are counted in count. */
    if (KNCheckSegments(paths, 3, NULL, &problems, &count) != 0)
        return 1;
    for (int32_t i = 0; i < count; ++i) {
        if (problems[i].kind == KN_SEGMENT_ORDER)
            printf("%s is out of order\n", problems[i].name);
        else
            printf("problem %d at segment %d: %s\n", (int)problems[i].kind, (int)problems[i].index,
                   problems[i].name);
    }
    /* one block: the array and its strings */
    KNCallStdFree(problems);
    return count != 0;
}
