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
