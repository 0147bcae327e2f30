/* The check that a list of segments given by hand counts on. */
#define _POSIX_C_SOURCE 200809L

#include "knview.h"

#include "common/escape.h"

#include <stdlib.h>
#include <string.h>

/* The counter at the end of a file name: its run of digits, or failing that its run of
 * letters, all lower or all upper case. The directory part never counts. */
struct counter {
    size_t start, length;
    int digits;
};

static int in_class(char c, int class_of) {
    switch (class_of) {
    case 0:
        return c >= '0' && c <= '9';
    case 1:
        return c >= 'a' && c <= 'z';
    default:
        return c >= 'A' && c <= 'Z';
    }
}

static int find_counter(const char *path, struct counter *counter) {
    const char *slash = strrchr(path, '/');
    const size_t base = slash != NULL ? (size_t)(slash - path) + 1 : 0;
    const size_t end = strlen(path);
    int class_of;
    for (class_of = 0; class_of < 3; ++class_of) {
        size_t start = end;
        while (start > base && in_class(path[start - 1], class_of))
            --start;
        if (start < end) {
            counter->start = start;
            counter->length = end - start;
            counter->digits = class_of == 0;
            return 1;
        }
    }
    return 0;
}

/* The name after path in its set, as a new string; NULL when the letters are all at their last
 * value (the set ends there) or memory runs out. */
static char *next_name(const char *path, const struct counter *counter) {
    const size_t length = strlen(path);
    const char last = counter->digits ? '9' : path[counter->start] >= 'a' ? 'z' : 'Z';
    const char first = counter->digits ? '0' : last - 25;
    char *next = malloc(length + 2);
    size_t k = counter->start + counter->length;
    if (next == NULL)
        return NULL;
    memcpy(next, path, length + 1);
    while (k-- > counter->start) {
        if (next[k] != last) {
            ++next[k];
            return next;
        }
        next[k] = first;
    }
    if (!counter->digits) {
        free(next);
        return NULL;
    }
    /* All nines: the counter grows by one digit, "9" to "10", "999" to "1000". */
    memmove(next + counter->start + 1, next + counter->start, length - counter->start + 1);
    next[counter->start] = '1';
    return next;
}

/* Letters count only behind other text in the file name: names made of letters alone, such as
 * "one" and "two", are no set. */
static int letters_count(const char *path, const struct counter *counter) {
    return counter->start > 0 && path[counter->start - 1] != '/';
}

/* Checks one pair: only names whose counters are of one kind, behind the same text, and for
 * letters of the same width, belong to one set. */
static void check_pair(const char *previous, const char *next, int *warnings) {
    struct counter a, b;
    char *expected;
    if (!find_counter(previous, &a) || !find_counter(next, &b) || a.digits != b.digits ||
        a.start != b.start || strncmp(previous, next, a.start) != 0 ||
        (!a.digits && (a.length != b.length || !letters_count(previous, &a))))
        return;
    expected = next_name(previous, &a);
    if (expected != NULL && strcmp(expected, next) != 0 && ++*warnings <= 5)
        kn_warn("'%s' does not follow '%s' (the next would be '%s'); the files are read in the "
                "order given",
                kn_shown(next), kn_shown(previous), kn_shown(expected));
    free(expected);
}

void warn_about_order(char *const *paths, int32_t count) {
    int32_t i;
    int warnings = 0;
    for (i = 1; i < count; ++i)
        check_pair(paths[i - 1], paths[i], &warnings);
    if (warnings > 5)
        kn_warn("%d more names out of order", warnings - 5);
}
