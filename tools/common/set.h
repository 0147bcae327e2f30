/* The segment set a host works on: the names it is given (FILE..., or a --from list), or the set
 * that one FILE begins (KNFindFileSegments), and the set check (KNCheckSegments) with its
 * messages, under the options every host takes:
 *   --single       use the one FILE alone
 *   --from LIST    the names are the lines of the file LIST ('-' for standard input)
 *   -0             the names in LIST are separated by NUL bytes (find -print0)
 *   --allow-gaps   a gap is a warning: the parts before the missing one are used
 *   --allow-short  a short part in a set found from its first name is a warning: it is read as
 *                  it is
 *   --strict       every warning stops the host, before anything is read
 *
 *   struct kn_set_request request = KN_SET_REQUEST_INIT;
 *   ... kn_scan_next loop: if (kn_set_option(&request, id, value)) continue; operands go to
 *       kn_set_add_file ...
 *   status = kn_set_validate(&request);                      // usage errors
 *   status = kn_set_find(&request, &set);                     // the names
 *   status = kn_open_set(set.paths, set.count, 0, &stream);   // open.h
 *   status = kn_set_check(&request, &set, stream->fileSizes); // gap: exit 1; warnings
 *   ...
 *   kn_set_release(&set); kn_set_request_release(&request);
 *
 * The check's lines, one each on standard error, are the library's (KNSegmentProblemText), escaped
 * whole, with the hint of the option that lets the host go on:
 *   errors:   a gap:  "the set has a gap: 'disk.005' is missing, and 24 parts follow it
 *                     (--allow-gaps uses the 5 before it)", or, where the names give the total,
 *                     "the set is incomplete: 'name.3of5' is missing (--allow-gaps uses ...)"
 *             a short part in the set one FILE begins: "'disk.010' is shorter than the first
 *                     part: 5242880 bytes (5 MiB), not 10485760 bytes (10 MiB) (--allow-short
 *                     reads it as it is)"
 *             a name given twice: "'a' is given twice, as segments 0 and 2"
 *   warnings: "warning: " and the line: a gap with --allow-gaps ("...; using the 5 parts before
 *             it"), a short part with --allow-short or in names given by hand (no hint), the
 *             first name that is not the first part, names out of order, a stray, a container.
 * When there are errors, no warning comes. After 5 errors one line "N more errors about the set"
 * follows, after 5 warnings "warning: N more warnings about the set"; with --strict, after the
 * warnings, "stopped by --strict: N warnings about the set". */
#ifndef KN_COMMON_SET_H
#define KN_COMMON_SET_H

#include "common/options.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ids of the set's options; a host's own ids stay below 1000. */
enum {
    KN_OPT_SINGLE = 1000,
    KN_OPT_FROM,
    KN_OPT_NUL,
    KN_OPT_ALLOW_GAPS,
    KN_OPT_ALLOW_SHORT,
    KN_OPT_STRICT
};

/* The set's entries for a host's option table. */
/* clang-format off */
#define KN_SET_OPTIONS                              \
    {"--single", KN_FLAG, KN_OPT_SINGLE},           \
    {"--from", KN_VALUE, KN_OPT_FROM},              \
    {"-0", KN_FLAG, KN_OPT_NUL},                    \
    {"--allow-gaps", KN_FLAG, KN_OPT_ALLOW_GAPS},   \
    {"--allow-short", KN_FLAG, KN_OPT_ALLOW_SHORT}, \
    {"--strict", KN_FLAG, KN_OPT_STRICT}
/* clang-format on */

/* Their lines for a host's --help, "use" standing for what the host does with the segments. */
#define KN_SET_HELP                                                                                \
    "  --single     use the one FILE alone, not the set it begins\n"                               \
    "  --from LIST  take the segment names from the file LIST, one a line, in order ('-' for\n"    \
    "               standard input), instead of FILE...\n"                                         \
    "  -0           the names in LIST are separated by NUL bytes, as find -print0 writes them\n"   \
    "  --allow-gaps when a part of the set is missing, use the parts before it, with a warning\n"  \
    "               (by default a gap is an error)\n"                                              \
    "  --allow-short\n"                                                                            \
    "               read a part shorter than the first one (other than the last) as it is,\n"      \
    "               with a warning (by default, in the set one FILE begins, it is an error)\n"     \
    "  --strict     stop with status 1 at any warning about the set, before anything is read\n"

struct kn_set_request {
    char **files; /* the FILE operands (the pointers are the caller's argv's) */
    int32_t file_count;
    const char *from; /* --from, or NULL */
    int nul, single, allow_gaps, allow_short, strict;
};

#define KN_SET_REQUEST_INIT                                                                        \
    { NULL, 0, NULL, 0, 0, 0, 0, 0 }

/* Takes the set's option id with its value into request: answers 1 when id was one of them,
 * else 0. */
int kn_set_option(struct kn_set_request *request, int id, const char *value);

/* Adds a FILE operand. Returns KN_GO_ON, or KN_EXIT_FAILURE when memory runs out (message
 * written). */
int kn_set_add_file(struct kn_set_request *request, char *file);

/* The usage errors of a request: "no FILE given", "--from takes the place of FILE...",
 * "-0 applies only with --from", "--single takes one FILE". KN_GO_ON or KN_EXIT_USAGE. */
int kn_set_validate(const struct kn_set_request *request);

void kn_set_request_release(struct kn_set_request *request);

struct kn_set {
    char **paths; /* the segments in order */
    int32_t count;
    int32_t first_part; /* the set's first part, which names it: 0 unless the check finds strays
                         * before it (a glob took in disk.log before disk.raw.000) */
    /* private */
    int found;        /* paths came from KNFindFileSegments */
    char *names_text; /* the --from list's text, which paths point into */
};

#define KN_SET_INIT                                                                                \
    { NULL, 0, 0, 0, NULL }

/* Finds the segments: the --from list, the FILEs as given, or for one FILE without --single the
 * set it begins (KNFindFileSegments2: a device or a FIFO is a set of one, and opening then says
 * what is wrong with it). When discovery fails, the message names the path whose look-up failed,
 * the FILE or a later part: "cannot open 'PATH': REASON". Returns KN_GO_ON, or KN_EXIT_FAILURE
 * once the reason is written. */
int kn_set_find(const struct kn_set_request *request, struct kn_set *set);

/* Checks the set (KNCheckSegments) with the segments' sizes (NULL to have them read), writes
 * its lines and sets set->first_part. Returns KN_GO_ON, or KN_EXIT_FAILURE for an error (a gap without --allow-gaps, a
 * short part of a found set without --allow-short, a name given twice), for any
 * warning with --strict, or when the check cannot run. */
int kn_set_check(const struct kn_set_request *request, struct kn_set *set, const int64_t *sizes);

void kn_set_release(struct kn_set *set);

#ifdef __cplusplus
}
#endif

#endif
