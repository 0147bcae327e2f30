/* The mounted file's name, taken from the first segment's name. */
#include "mount_name.h"

#include <stdlib.h>
#include <string.h>

/* Plain ASCII range tests, unlike isdigit, do not depend on the locale and accept a negative char. */
static int is_digit(char c) {
    return c >= '0' && c <= '9';
}

static int is_lower(char c) {
    return c >= 'a' && c <= 'z';
}

static int is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

static int is_separator(char c) {
    return c == '.' || c == '_' || c == '-';
}

/* The length of the name before its counter: `length` when it has none. */
static size_t counter_start(const char *name, size_t length, int letters_count) {
    /* Stays at length, meaning no counter, unless one of the branches below moves it back. */
    size_t start = length;
    if (length == 0)
        return 0;
    if (is_digit(name[length - 1])) {
        while (start > 0 && is_digit(name[start - 1]))
            --start;
    } else if (letters_count && (is_lower(name[length - 1]) || is_upper(name[length - 1]))) {
        /* The last letter picks the test, so the run stops where the case changes: "IMGab" gives
           3, leaving "IMG". */
        int (*const same_case)(char) = is_lower(name[length - 1]) ? is_lower : is_upper;
        while (start > 0 && same_case(name[start - 1]))
            --start;
    }
    return start;
}

char *knmount_file_name(const char *first_path, int segment_count) {
    const char *slash = strrchr(first_path, '/');
    const char *name = slash != NULL ? slash + 1 : first_path;
    const size_t length = strlen(name);
    size_t keep = counter_start(name, length, segment_count > 1);
    char *result;
    /* keep < length means a counter was found; without one, a name such as "disk_" keeps its final
       separator. */
    if (keep < length && keep > 0 && is_separator(name[keep - 1]))
        --keep;
    /* Runs after the separator is dropped: "..001" goes from 2 to 1, leaving ".", so the whole
       name is restored. */
    if (keep == 0 || (keep == 1 && name[0] == '.') || (keep == 2 && strncmp(name, "..", 2) == 0))
        keep = length;
    result = malloc(keep + 1);
    if (result != NULL) {
        memcpy(result, name, keep);
        result[keep] = '\0';
    }
    return result;
}
