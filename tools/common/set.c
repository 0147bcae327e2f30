/* The set: its names, its discovery, its check and the check's lines. */
#define _POSIX_C_SOURCE 200809L

#include "common/set.h"

#include "common/escape.h"
#include "common/host.h"

#include "KN_Tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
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

/* Frees the array but not the names in it, which were handed in as pointers. A set that borrowed
   the array is left with a dangling paths. */
void kn_set_request_release(struct kn_set_request *request) {
    free(request->files);
    request->files = NULL;
    request->file_count = 0;
}

/* ---- --from ---------------------------------------------------------------------------------- */

/* How a --from list is read: names end at a newline (or at a NUL with -0), and each is judged
 * as it arrives, so that a file that is no list (an image given by mistake, /dev/zero) is
 * refused at its first bad line rather than read whole into memory. */
struct list_reader {
    char separator;    /* '\n', or '\0' with -0 */
    char *text;        /* the names kept, each ending in NUL */
    size_t used, size; /* bytes of text used and allocated */
    size_t line;       /* the number of the line (or name) being read, from 1 */
    size_t line_start; /* where it begins in text */
    size_t names;      /* the names kept */
};

enum list_fault { LIST_OK, LIST_NUL_IN_LINE, LIST_LINE_TOO_LONG, LIST_EMPTY_NAME };

static int reserve(struct list_reader *reader, size_t more) {
    char *grown;
    size_t size = reader->size;
    while (size - reader->used < more) {
        if (size > ((size_t)-1) / 2)
            return ENOMEM;
        size *= 2;
    }
    if (size == reader->size)
        return 0;
    grown = realloc(reader->text, size);
    if (grown == NULL)
        return ENOMEM;
    reader->text = grown;
    reader->size = size;
    return 0;
}

/* The line that ends here: a CR before a newline is dropped (a list written on Windows), an
 * empty line is dropped, and the others are kept with a NUL at their end. */
static void end_line(struct list_reader *reader) {
    if (reader->separator == '\n' && reader->used > reader->line_start &&
        reader->text[reader->used - 1] == '\r')
        --reader->used;
    if (reader->used > reader->line_start) {
        reader->text[reader->used++] = '\0';
        ++reader->names;
    }
    reader->line_start = reader->used;
    ++reader->line;
}

/* Takes in count bytes just read. A NUL inside a newline-separated line would cut it into two
 * names without a word, and no name the system takes is PATH_MAX bytes long or more (a CR
 * aside): either stops the list at that line. A NUL-separated list holds no empty name (find
 * -print0 writes none, and coreutils refuses one), so that /dev/zero is no endless list. */
static enum list_fault take_bytes(struct list_reader *reader, const char *bytes, size_t count) {
    size_t at;
    for (at = 0; at < count; ++at) {
        if (bytes[at] == reader->separator) {
            if (reader->separator == '\0' && reader->used == reader->line_start)
                return LIST_EMPTY_NAME;
            end_line(reader);
            continue;
        }
        if (bytes[at] == '\0')
            return LIST_NUL_IN_LINE;
        if (reader->used - reader->line_start >= PATH_MAX)
            return LIST_LINE_TOO_LONG;
        reader->text[reader->used++] = bytes[at];
    }
    return LIST_OK;
}

/* Reads the list from fd into reader: 0, an errno, or -1 with *fault set. */
static int read_list(int fd, struct list_reader *reader, enum list_fault *fault) {
    char chunk[65536];
    *fault = LIST_OK;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            break;
        /* Each byte read adds at most one to text, and a line's end one NUL more. */
        if (reserve(reader, (size_t)got + 1) != 0)
            return ENOMEM;
        *fault = take_bytes(reader, chunk, (size_t)got);
        if (*fault != LIST_OK)
            return -1;
    }
    if (reserve(reader, 1) != 0)
        return ENOMEM;
    end_line(reader);
    return 0;
}

static int list_fault(const struct list_reader *reader, enum list_fault fault, const char *shown) {
    const char *what = reader->separator == '\n' ? "line" : "name";
    if (fault == LIST_NUL_IN_LINE)
        return kn_fail("line %zu of '%s' holds a NUL byte; a list separated by NUL bytes takes -0",
                       reader->line, kn_shown(shown));
    if (fault == LIST_EMPTY_NAME)
        return kn_fail("name %zu of '%s' is empty", reader->line, kn_shown(shown));
    return kn_fail("%s %zu of '%s' is longer than any path (%d bytes): not a list of names", what,
                   reader->line, kn_shown(shown), PATH_MAX);
}

/* The names of the --from list: its lines, empty ones skipped, or its NUL-separated names. */
static int read_names(const struct kn_set_request *request, struct kn_set *set) {
    const int standard_input = strcmp(request->from, "-") == 0;
    const char *shown = standard_input ? "standard input" : request->from;
    struct list_reader reader = {request->nul ? '\0' : '\n', NULL, 0, 4096, 1, 0, 0};
    enum list_fault fault;
    size_t start;
    int fd, failure;
    if (standard_input) {
        fd = STDIN_FILENO;
    } else {
        do
            fd = open(request->from, O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return kn_fail("cannot read the names in '%s': %s", kn_shown(shown), strerror(errno));
    }
    reader.text = malloc(reader.size);
    failure = reader.text == NULL ? ENOMEM : read_list(fd, &reader, &fault);
    if (!standard_input)
        close(fd);
    if (failure != 0) {
        free(reader.text);
        if (failure < 0)
            return list_fault(&reader, fault, shown);
        return kn_fail("cannot read the names in '%s': %s", kn_shown(shown), strerror(failure));
    }
    if (reader.names == 0) {
        free(reader.text);
        return kn_fail("no segment names in '%s'", kn_shown(shown));
    }
    if (reader.names > INT32_MAX ||
        (set->paths = malloc(reader.names * sizeof *set->paths)) == NULL) {
        free(reader.text);
        return kn_fail("out of memory");
    }
    set->names_text = reader.text;
    for (start = 0; start < reader.used; start += strlen(reader.text + start) + 1)
        set->paths[set->count++] = reader.text + start;
    return KN_GO_ON;
}

/* ---- Discovery ------------------------------------------------------------------------------- */

/* Discovery failed with `failure`: the library names the path whose look-up failed, the first
 * one or a later part. */
static int report_discovery_failure(const char *first, const char *failed, int failure) {
    if (failed != NULL)
        return kn_fail("cannot open '%s': %s", kn_shown(failed), strerror(failure));
    if (failure == ENOMEM)
        return kn_fail("out of memory");
    return kn_fail("cannot find the set that '%s' begins: %s", kn_shown(first), strerror(failure));
}

int kn_set_find(const struct kn_set_request *request, struct kn_set *set) {
    char *failed = NULL;
    set->paths = NULL;
    set->count = 0;
    set->found = 0;
    set->names_text = NULL;
    if (request->from != NULL)
        return read_names(request, set);
    set->paths = request->files;
    set->count = request->file_count;
    if (request->file_count > 1 || request->single)
        return KN_GO_ON;
    set->paths = KNFindFileSegments2(request->files[0], &set->count, &failed);
    if (set->paths == NULL) {
        const int failure = errno;
        const int status = report_discovery_failure(request->files[0], failed, failure);
        KNCallStdFree(failed);
        set->count = 0;
        return status;
    }
    set->found = 1;
    return KN_GO_ON;
}

void kn_set_release(struct kn_set *set) {
    int32_t i;
    /* Three owners are told apart: the library's names are freed one by one, the names of a list
       go with their single text, and an array borrowed from the request is left alone. */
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

/* The library's line for the problem, escaped whole for the terminal, with what the host adds:
 * for an error the option that would let it go on, for a gap it goes on past the parts it
 * uses. */
static void report(const KNSegmentProblem *problem, const struct kn_set *set, int fatal) {
    char *text = KNSegmentProblemText(problem);
    const char *shown;
    if (text == NULL) {
        kn_fail("out of memory");
        return;
    }
    shown = kn_shown(text);
    if (problem->kind == KN_SEGMENT_GAP && fatal)
        kn_fail("%s (--allow-gaps uses the %" PRId32 " before it)", shown, set->count);
    else if (problem->kind == KN_SEGMENT_GAP)
        kn_warn("%s; using the %" PRId32 " %s before it", shown, set->count, parts(set->count));
    else if (problem->kind == KN_SEGMENT_SHORT && fatal)
        kn_fail("%s (--allow-short reads it as it is)", shown);
    else if (fatal)
        kn_fail("%s", shown);
    else
        kn_warn("%s", shown);
    KNCallStdFree(text);
}

/* The first part of the set: the first name that is no stray (problems come sorted by index). */
static int32_t first_part(const KNSegmentProblem *problems, int32_t count) {
    int32_t i, first = 0;
    for (i = 0; i < count && problems[i].index <= first; ++i)
        if (problems[i].kind == KN_SEGMENT_STRAY && problems[i].index == first)
            ++first;
    return first;
}

int kn_set_check(const struct kn_set_request *request, struct kn_set *set, const int64_t *sizes) {
    KNSegmentProblem *problems = NULL;
    int32_t count = 0, i, warnings = 0, errors = 0;
    if (KNCheckSegments((const char *const *)set->paths, set->count, sizes, &problems, &count) !=
        0) {
        if (errno == ENOMEM)
            return kn_fail("out of memory");
        return kn_fail("cannot check the set: %s", strerror(errno));
    }
    set->first_part = first_part(problems, count);
    if (set->first_part >= set->count)
        set->first_part = 0;
    for (i = 0; i < count; ++i)
        if (is_fatal(&problems[i], request, set) && ++errors <= MAX_WARNINGS_SHOWN)
            report(&problems[i], set, 1);
    for (i = 0; i < count && errors == 0; ++i)
        if (++warnings <= MAX_WARNINGS_SHOWN)
            report(&problems[i], set, 0);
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
