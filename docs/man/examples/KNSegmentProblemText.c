/*
 * Turns each problem found in a set into a line of text for standard error.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    const char *paths[] = {"disk.000", "disk.001", "disk.002"};
    KNSegmentProblem *problems = NULL;
    int32_t count = 0;
    if (KNCheckSegments(paths, 3, NULL, &problems, &count) != 0)
        return 1;
    for (int32_t i = 0; i < count; ++i) {
        char *line = KNSegmentProblemText(&problems[i]);
        fprintf(stderr, "warning: %s\n", line != NULL ? line : "(out of memory)");
        /* Each line is its own block, freed per pass, while problems is freed once afterwards. */
        KNCallStdFree(line);
    }
    KNCallStdFree(problems);
    return count != 0;
}
