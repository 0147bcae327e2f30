/* The set: its names, its discovery, its check and the check's lines. */
#define _POSIX_C_SOURCE 200809L

#include "common/set.h"

#include "common/escape.h"
#include "common/host.h"
#include "common/numbers.h"

#include "KN_Tool.h"

#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Errors and warnings each: the rest are counted in one line. */
#define MAX_WARNINGS_SHOWN 5

int kn_set_option(struct kn_set_request *request, int id, const char *value) {
    switch (id) {
    case KN_OPT_SINGLE:
        request->single = 1;
        return 1;
    case KN_OPT_FROM:
        request->from = value;
        return 1;
    case KN_OPT_NUL:
        request->nul = 1;
        return 1;
    case KN_OPT_ALLOW_GAPS:
        request->allow_gaps = 1;
        return 1;
    case KN_OPT_STRICT:
        request->strict = 1;
        return 1;
    case KN_OPT_ALLOW_SHORT:
        request->allow_short = 1;
        return 1;
    default:
        return 0;
    }
}

int kn_set_add_file(struct kn_set_request *request, char *file) {
    char **grown;
    if ((request->file_count & (request->file_count - 1)) == 0) { /* 0, 1, 2, 4, ...: full */
        const size_t room = request->file_count == 0 ? 1 : 2 * (size_t)request->file_count;
        if (request->file_count >= INT32_MAX / 2)
            return kn_fail("out of memory");
        grown = realloc(request->files, room * sizeof *grown);
        if (grown == NULL)
            return kn_fail("out of memory");
        request->files = grown;
    }
    request->files[request->file_count++] = file;
    return KN_GO_ON;
}

int kn_set_validate(const struct kn_set_request *request) {
    if (request->from != NULL && request->file_count > 0)
        return kn_usage_error("--from takes the place of FILE...");
    if (request->nul && request->from == NULL)
        return kn_usage_error("-0 applies only with --from");
    if (request->from == NULL && request->file_count == 0)
        return kn_usage_error("no FILE given");
    if (request->single && (request->from != NULL || request->file_count > 1))
        return kn_usage_error("--single takes one FILE");
    return KN_GO_ON;
}

void kn_set_request_release(struct kn_set_request *request) {
    free(request->files);
    request->files = NULL;
    request->file_count = 0;
}

/* ---- --from ---------------------------------------------------------------------------------- */

/* The whole of fd as a new NUL-terminated text in *text, its length in *length; 0 or errno. */
static int read_all(int fd, char **text, size_t *length) {
    size_t used = 0, size = 4096;
    char *buffer = malloc(size);
    if (buffer == NULL)
        return ENOMEM;
    for (;;) {
        ssize_t got;
        if (size - used < 2) {
            char *grown = size > ((size_t)-1) / 2 ? NULL : realloc(buffer, size * 2);
            if (grown == NULL) {
                free(buffer);
                return ENOMEM;
            }
            buffer = grown;
            size *= 2;
        }
        got = read(fd, buffer + used, size - used - 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int failure = errno;
            free(buffer);
            return failure;
        }
        if (got == 0)
            break;
        used += (size_t)got;
    }
    buffer[used] = '\0';
    *text = buffer;
    *length = used;
    return 0;
}

/* The lines of a newline-separated list: a CR before the newline is dropped (a list written on
 * Windows), and a NUL inside a line is refused, since it would cut the line into two names
 * without a word. Each line ends in NUL in place. 0, or the number of the line with a NUL. */
static size_t split_lines(char *text, size_t length) {
    size_t at, start = 0, line = 1;
    for (at = 0; at <= length; ++at) {
        if (at < length && text[at] != '\n') {
            if (text[at] == '\0')
                return line;
            continue;
        }
        if (at < length && at > start && text[at - 1] == '\r')
            text[at - 1] = '\0';
        text[at] = '\0';
        start = at + 1;
        ++line;
    }
    return 0;
}

/* The names of the --from list: its lines (or NUL-separated pieces), empty ones skipped. */
static int read_names(const struct kn_set_request *request, struct kn_set *set) {
    const int standard_input = strcmp(request->from, "-") == 0;
    const char *shown = standard_input ? "standard input" : request->from;
    size_t length = 0, count = 0, start, bad_line = 0;
    int fd, failure;
    char *text = NULL;
    if (standard_input) {
        fd = STDIN_FILENO;
    } else {
        do
            fd = open(request->from, O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return kn_fail("cannot read the names in '%s': %s", kn_shown(shown), strerror(errno));
    }
    failure = read_all(fd, &text, &length);
    if (!standard_input)
        close(fd);
    if (failure != 0)
        return kn_fail("cannot read the names in '%s': %s", kn_shown(shown), strerror(failure));
    if (!request->nul)
        bad_line = split_lines(text, length);
    if (bad_line > 0) {
        free(text);
        return kn_fail("line %zu of '%s' holds a NUL byte; a list separated by NUL bytes takes -0",
                       bad_line, kn_shown(shown));
    }
    for (start = 0; start < length; start += strlen(text + start) + 1)
        count += text[start] != '\0';
    if (count == 0) {
        free(text);
        return kn_fail("no segment names in '%s'", kn_shown(shown));
    }
    if (count > INT32_MAX || (set->paths = malloc(count * sizeof *set->paths)) == NULL) {
        free(text);
        return kn_fail("out of memory");
    }
    set->names_text = text;
    for (start = 0; start < length; start += strlen(text + start) + 1)
        if (text[start] != '\0')
            set->paths[set->count++] = text + start;
    return KN_GO_ON;
}

/* ---- Discovery ------------------------------------------------------------------------------- */

/* The counter of the classic rule at the end of a file name: its run of digits, or failing that
 * its run of letters of one case. Finds the later name that failed discovery. */
static int find_counter(const char *path, size_t *start, int *digits) {
    const char *slash = strrchr(path, '/');
    const size_t base = slash != NULL ? (size_t)(slash - path) + 1 : 0;
    const size_t end = strlen(path);
    int class_of;
    for (class_of = 0; class_of < 3; ++class_of) {
        size_t at = end;
        while (at > base && (class_of == 0   ? path[at - 1] >= '0' && path[at - 1] <= '9'
                             : class_of == 1 ? path[at - 1] >= 'a' && path[at - 1] <= 'z'
                                             : path[at - 1] >= 'A' && path[at - 1] <= 'Z'))
            --at;
        if (at < end) {
            *start = at;
            *digits = class_of == 0;
            return 1;
        }
    }
    return 0;
}

/* Steps the counter of name (room for one more byte) in place; 0 when letters run out. */
static int step_counter(char *name, size_t start, int digits) {
    const size_t length = strlen(name);
    const char last = digits ? '9' : name[start] >= 'a' ? 'z' : 'Z';
    const char first = digits ? '0' : (char)(last - 25);
    size_t k = length;
    while (k-- > start) {
        if (name[k] != last) {
            ++name[k];
            return 1;
        }
        name[k] = first;
    }
    if (!digits)
        return 0;
    memmove(name + start + 1, name + start, length - start + 1); /* "99" grows to "100" */
    name[start] = '1';
    return 1;
}

/* Discovery stopped at a later name with `failure`: it is found by stepping the counter of the
 * first name until a name fails the same way. NULL when the rule that found the set is not the
 * digits-or-letters one. */
static char *failing_name(const char *first, int failure) {
    const size_t length = strlen(first);
    size_t start;
    int digits;
    long steps;
    char *name;
    if (!find_counter(first, &start, &digits) || (name = malloc(length + 64)) == NULL)
        return NULL;
    memcpy(name, first, length + 1);
    for (steps = 0; steps < (1L << 24) && strlen(name) < length + 60; ++steps) {
        struct stat status;
        if (!step_counter(name, start, digits))
            break;
        if (stat(name, &status) == 0)
            continue;
        if (errno == failure)
            return name;
        break;
    }
    free(name);
    return NULL;
}

static size_t common_prefix(const char *a, const char *b) {
    size_t n = 0;
    while (a[n] != '\0' && a[n] == b[n])
        ++n;
    return n;
}

/* As failing_name, for any naming scheme: of the entries in the first name's directory that stat
 * fails on with `failure` while lstat finds them (links that lead where they cannot be
 * followed), the one whose name shares the longest head with the first name. NULL when there is
 * none, or two share it. */
static char *failing_entry(const char *first, int failure) {
    const char *slash = strrchr(first, '/');
    const size_t prefix = slash != NULL ? (size_t)(slash - first) + 1 : 0;
    char *directory = malloc(prefix + 2), *found = NULL;
    size_t best = 0;
    int tied = 0;
    struct dirent *entry;
    DIR *listing;
    if (directory == NULL)
        return NULL;
    memcpy(directory, first, prefix);
    strcpy(directory + prefix, prefix == 0 ? "." : "");
    listing = opendir(directory);
    free(directory);
    if (listing == NULL)
        return NULL;
    while ((entry = readdir(listing)) != NULL) {
        const size_t length = strlen(entry->d_name);
        const size_t shared = common_prefix(entry->d_name, first + prefix);
        struct stat status;
        char *path;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
            (found != NULL && shared < best) || (path = malloc(prefix + length + 1)) == NULL)
            continue;
        memcpy(path, first, prefix);
        memcpy(path + prefix, entry->d_name, length + 1);
        if (stat(path, &status) == 0 || errno != failure || lstat(path, &status) != 0) {
            free(path);
        } else if (found != NULL && shared == best) {
            tied = 1;
            free(path);
        } else {
            free(found);
            found = path;
            best = shared;
            tied = 0;
        }
    }
    closedir(listing);
    if (!tied)
        return found;
    free(found);
    return NULL;
}

static int explain_discovery_failure(const char *first, int failure) {
    struct stat status;
    char *culprit;
    if (failure == ENOMEM)
        return kn_fail("out of memory");
    if (stat(first, &status) != 0)
        return kn_fail("cannot open '%s': %s", kn_shown(first), strerror(errno));
    culprit = failing_name(first, failure);
    if (culprit == NULL)
        culprit = failing_entry(first, failure);
    if (culprit == NULL)
        return kn_fail("cannot find the set that '%s' begins: a later part: %s", kn_shown(first),
                       strerror(failure));
    kn_fail("cannot open '%s': %s", kn_shown(culprit), strerror(failure));
    free(culprit);
    return KN_EXIT_FAILURE;
}

int kn_set_find(const struct kn_set_request *request, struct kn_set *set) {
    struct stat status;
    const char *first;
    set->paths = NULL;
    set->count = 0;
    set->found = 0;
    set->names_text = NULL;
    if (request->from != NULL)
        return read_names(request, set);
    set->paths = request->files;
    set->count = request->file_count;
    first = request->files[0];
    if (request->file_count > 1 || request->single || stat(first, &status) != 0 ||
        !S_ISREG(status.st_mode))
        return KN_GO_ON;
    set->paths = KNFindFileSegments(first, &set->count);
    if (set->paths == NULL) {
        const int failure = errno;
        set->count = 0;
        return explain_discovery_failure(first, failure);
    }
    set->found = 1;
    return KN_GO_ON;
}

void kn_set_release(struct kn_set *set) {
    int32_t i;
    if (set->found) {
        for (i = 0; i < set->count; ++i)
            KNCallStdFree(set->paths[i]);
        KNCallStdFree(set->paths);
    } else if (set->names_text != NULL) {
        free(set->paths);
        free(set->names_text);
    }
    set->paths = NULL;
    set->count = 0;
    set->found = 0;
    set->names_text = NULL;
}

/* ---- The check ------------------------------------------------------------------------------- */

static const char *parts(int64_t count) {
    return count == 1 ? "part" : "parts";
}

/* The gap's words: "the set has a gap: 'NAME' is missing, and 24 parts follow it", or where no
 * later part exists (a set whose names give its total) "the set is incomplete: 'NAME' is
 * missing". */
static void describe_gap(const KNSegmentProblem *gap, char *text, size_t size) {
    if (gap->count > 0)
        snprintf(text, size, "the set has a gap: '%s' is missing, and %" PRId64 " %s follow%s it",
                 kn_shown(gap->name), gap->count, parts(gap->count), gap->count == 1 ? "s" : "");
    else
        snprintf(text, size, "the set is incomplete: '%s' is missing", kn_shown(gap->name));
}

static int report_gap(const KNSegmentProblem *gap, const struct kn_set *set, int fatal) {
    const size_t size = 4 * strlen(gap->name) + 128;
    char *text = malloc(size);
    if (text == NULL)
        return kn_fail("out of memory");
    describe_gap(gap, text, size);
    if (fatal)
        kn_fail("%s (--allow-gaps uses the %" PRId32 " before it)", text, set->count);
    else
        kn_warn("%s; using the %" PRId32 " %s before it", text, set->count, parts(set->count));
    free(text);
    return KN_EXIT_FAILURE;
}

static void warn_about(const KNSegmentProblem *problem, const struct kn_set *set) {
    char size[64], expected[64];
    const char *name = kn_shown(problem->name);
    switch (problem->kind) {
    case KN_SEGMENT_GAP:
        report_gap(problem, set, 0);
        break;
    case KN_SEGMENT_NOT_FIRST:
        kn_warn("'%s' is not the first part of its set: %" PRId64 " %s come%s before it, from '%s'",
                kn_shown(set->paths[0]), problem->count, parts(problem->count),
                problem->count == 1 ? "s" : "", name);
        break;
    case KN_SEGMENT_SHORT:
        kn_warn("'%s' is shorter than the first part: %s, not %s", name,
                kn_format_size(size, sizeof size, problem->count),
                kn_format_size(expected, sizeof expected, problem->expected));
        break;
    case KN_SEGMENT_ORDER:
        if (problem->count >= 0)
            kn_warn("'%s' is given twice, as segments %" PRId64 " and %" PRId32, name,
                    problem->count, problem->index);
        else if (problem->index > 0 && problem->index < set->count)
            kn_warn("'%s' does not follow '%s'; the files are used in the order given", name,
                    kn_shown(set->paths[problem->index - 1]));
        else
            kn_warn("'%s' is out of order; the files are used in the order given", name);
        break;
    case KN_SEGMENT_CONTAINER:
        kn_warn("'%s' begins as %s %s file, whose parts are not raw slices of the image: its bytes "
                "are used as they are",
                name,
                problem->format != NULL && strchr("AEIOU", problem->format[0]) != NULL ? "an" : "a",
                kn_shown(problem->format));
        break;
    default:
        kn_warn("'%s': a problem of kind %" PRId32 " with the set", name, problem->kind);
        break;
    }
}

/* Whether a problem stops the host: a gap (unless --allow-gaps), a short part in a set found
 * from its first name, where every later byte would be shifted (unless --allow-short), and a
 * name given twice, whose bytes would be read twice. The others are warnings. */
static int is_fatal(const KNSegmentProblem *problem, const struct kn_set_request *request,
                    const struct kn_set *set) {
    switch (problem->kind) {
    case KN_SEGMENT_GAP:
        return !request->allow_gaps;
    case KN_SEGMENT_SHORT:
        return set->found && !request->allow_short;
    case KN_SEGMENT_ORDER:
        return problem->count >= 0;
    default:
        return 0;
    }
}

static void report_error(const KNSegmentProblem *problem, const struct kn_set *set) {
    char size[64], expected[64];
    switch (problem->kind) {
    case KN_SEGMENT_GAP:
        report_gap(problem, set, 1);
        break;
    case KN_SEGMENT_SHORT:
        kn_fail("'%s' is shorter than the first part: %s, not %s (--allow-short reads it as it is)",
                kn_shown(problem->name), kn_format_size(size, sizeof size, problem->count),
                kn_format_size(expected, sizeof expected, problem->expected));
        break;
    default:
        kn_fail("'%s' is given twice, as segments %" PRId64 " and %" PRId32,
                kn_shown(problem->name), problem->count, problem->index);
        break;
    }
}

int kn_set_check(const struct kn_set_request *request, const struct kn_set *set,
                 const int64_t *sizes) {
    KNSegmentProblem *problems = NULL;
    int32_t count = 0, i, warnings = 0, errors = 0;
    if (KNCheckSegments((const char *const *)set->paths, set->count, sizes, &problems, &count) !=
        0) {
        if (errno == ENOMEM)
            return kn_fail("out of memory");
        return kn_fail("cannot check the set: %s", strerror(errno));
    }
    for (i = 0; i < count; ++i)
        if (is_fatal(&problems[i], request, set) && ++errors <= MAX_WARNINGS_SHOWN)
            report_error(&problems[i], set);
    for (i = 0; i < count && errors == 0; ++i)
        if (++warnings <= MAX_WARNINGS_SHOWN)
            warn_about(&problems[i], set);
    KNCallStdFree(problems);
    if (errors > MAX_WARNINGS_SHOWN)
        kn_fail("%" PRId32 " more errors about the set", errors - MAX_WARNINGS_SHOWN);
    if (errors > 0)
        return KN_EXIT_FAILURE;
    if (warnings > MAX_WARNINGS_SHOWN)
        kn_warn("%" PRId32 " more warnings about the set", warnings - MAX_WARNINGS_SHOWN);
    if (request->strict && warnings > 0)
        return kn_fail("stopped by --strict: %" PRId32 " warning%s about the set", warnings,
                       warnings == 1 ? "" : "s");
    return KN_GO_ON;
}
