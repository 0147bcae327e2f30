/* The report on standard output: the digests in one of three formats, the verdict of each
 * check, and the windows that differ from a window log. */
#define _POSIX_C_SOURCE 200809L

#include "knverify.h"
#include "common/windows.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

/* "NAME (N segments, BYTES bytes)", or "(N segments, bytes A to B)" for a range of the stream;
 * "(standard input, ...)" for standard input. */
static void put_subject(const struct subject *s) {
    /* The name comes from the command line or the file system and may hold control characters, so
       it goes through the escaping writer. */
    kn_put_escaped(stdout, s->name);
    /* A count of 0 segments is the mark of standard input. Both branches leave the parenthesis
       open, and the size or range below closes it. */
    if (s->segments > 0)
        printf(" (%" PRId32 " segments, ", s->segments);
    else
        fputs(" (standard input, ", stdout);
    if (s->partition)
        printf("partition %d, ", s->partition);
    /* The end is exclusive, as in the window logs: offset 512 with length 1024 gives "bytes 512 to
       1536". */
    if (s->whole)
        printf("%" PRId64 " bytes)", s->length);
    else
        printf("bytes %" PRId64 " to %" PRId64 ")", s->offset, s->offset + s->length);
}

/* The image's name as md5sum writes a file's: a name with a backslash, a newline or a carriage
 * return is written with those escaped, and its line then begins with a backslash. */
static int needs_escape(const char *name) {
    /* These three characters must be the same ones that put_sum_name rewrites. The backslash at
       the head of the line tells md5sum to undo the escapes, so a mismatch would make it look for
       a file of another name. */
    return strpbrk(name, "\\\n\r") != NULL;
}

/* Writes a name so that it stays on one line: a newline becomes a backslash and the letter n, and
   a backslash is doubled. Other bytes go out unchanged, unlike with kn_put_escaped, because md5sum
   -c opens the file by this very name. */
static void put_sum_name(const char *name) {
    for (; *name != '\0'; ++name) {
        if (*name == '\\')
            fputs("\\\\", stdout);
        else if (*name == '\n')
            fputs("\\n", stdout);
        else if (*name == '\r')
            fputs("\\r", stdout);
        else
            putchar(*name);
    }
}

/* --format=sum: "HEX  IMAGE" for the one digest listed, which md5sum -c and sha256sum -c read;
 * a range's name says it, "IMAGE (bytes A to B)", so that no check of the whole image takes it. */
static void write_sum_line(const struct report *r) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    /* The digests and the computed values are parallel arrays, so the position of the listed
       digest is what finds its value. A listed digest that is not among them writes no line. */
    for (i = 0; i < r->digest_count && r->digests[i] != r->listed; ++i) {
    }
    if (i == r->digest_count)
        return;
    to_hex(r->computed[i], r->digests[i]->size, hex);
    /* The mark stands before the hex and not before the name, which is where md5sum expects it. */
    if (needs_escape(r->subject.image))
        putchar('\\');
    printf("%s  ", hex);
    put_sum_name(r->subject.image);
    if (!r->subject.whole)
        printf(" (bytes %" PRId64 " to %" PRId64 ")", r->subject.offset,
               r->subject.offset + r->subject.length);
    putchar('\n');
}

static void write_digest_lines(const struct report *r) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    if (r->format == FORMAT_SUM) {
        write_sum_line(r);
        return;
    }
    /* computed[i] holds the value of digests[i] and may be longer than that digest, so the size
       comes from the algorithm. */
    for (i = 0; i < r->digest_count; ++i) {
        to_hex(r->computed[i], r->digests[i]->size, hex);
        printf("%s  %s  ", r->digests[i]->name, hex);
        put_subject(&r->subject);
        putchar('\n');
    }
}

/* Writes one verdict line. An expectation's segment is either WHOLE_RANGE or an index into
   r->paths, and it must be tested before it is used as an index. */
static void write_verdict(const struct report *r, const struct check_result *c) {
    char hex[DIGEST_MAX_HEX];
    /* "md5: OK" for the range digested, "disk.raw.003: md5 OK" for a segment. */
    if (c->expected->segment != WHOLE_RANGE) {
        kn_put_escaped(stdout, r->paths[c->expected->segment]);
        printf(": %s", c->expected->algorithm->name);
    } else {
        printf("%s:", c->expected->algorithm->name);
    }
    if (c->match) {
        puts(" OK");
        return;
    }
    /* Just the expected digest and where it came from are given here; the digest computed for the
       whole range stands in the digest lines, which write_report puts first. */
    to_hex(c->expected->digest, c->expected->algorithm->size, hex);
    printf(" FAILED, expected %s (", hex);
    kn_put_escaped(stdout, c->expected->source);
    puts(")");
}

/* Tells whether a check exists for this digest and segment, not whether it matched. The segment
   may be WHOLE_RANGE, which asks for a line on the whole data. Algorithms are compared by pointer,
   so the checks and r->digests must refer to the same table. */
static int has_line(const struct report *r, const struct algorithm *algorithm, int32_t segment) {
    size_t i;
    for (i = 0; i < r->check_count; ++i)
        if (r->checks[i].expected->algorithm == algorithm &&
            r->checks[i].expected->segment == segment)
            return 1;
    return 0;
}

/* Separates a digest that is checked segment by segment from one that has a line for the whole
   data or none. Without this, a list holding one md5 of the whole image would report every segment
   as missing. */
static int has_line_for_segments(const struct report *r, const struct algorithm *algorithm) {
    size_t i;
    for (i = 0; i < r->check_count; ++i)
        if (r->checks[i].expected->algorithm == algorithm &&
            r->checks[i].expected->segment != WHOLE_RANGE)
            return 1;
    return 0;
}

/* Counts the segments that a digest's segment lines pass over: with 6 segments and md5 lines for 0
   to 3 the result is 2. It is 0 when the digest has no segment line, and for standard input, which
   has no segments to go through. */
static int32_t count_segments_without_line(const struct report *r,
                                           const struct algorithm *algorithm) {
    int32_t k, missing = 0;
    if (!has_line_for_segments(r, algorithm))
        return 0;
    for (k = 0; k < r->subject.segments; ++k)
        missing += !has_line(r, algorithm, k);
    return missing;
}

/* Takes the largest count and not the sum, since two digests may leave out the same segment. If
   sha1 lines miss 2 of 6 segments and md5 lines miss 3, the result is 3; a line for the whole data
   under md5 takes md5 out and leaves 2. */
int32_t count_unchecked_segments(const struct report *r) {
    int32_t most = 0;
    size_t a;
    for (a = 0; a < r->digest_count; ++a) {
        const int32_t missing = count_segments_without_line(r, r->digests[a]);
        if (!has_line(r, r->digests[a], WHOLE_RANGE) && missing > most)
            most = missing;
    }
    return most;
}

/* For each digest that some segment's line gives, the segments that have no line, in one line:
 * "md5: no line in 'parts.md5' for 'disk.raw.004', 'disk.raw.005' (2 of 6 segments)". */
static void write_segments_without_line(const struct report *r) {
    size_t a;
    int32_t k;
    for (a = 0; a < r->digest_count; ++a) {
        const struct algorithm *algorithm = r->digests[a];
        const int32_t missing = count_segments_without_line(r, algorithm);
        int32_t shown = 0;
        /* Skipping here also keeps r->check_file, which may be NULL, from being used when no
           segment line exists. Unlike count_unchecked_segments, a line for the whole data does not
           silence the message. */
        if (missing == 0)
            continue;
        printf("%s: no line in '", algorithm->name);
        kn_put_escaped(stdout, r->check_file);
        fputs("' for ", stdout);
        /* At most 8 names are written so that the line stays readable in a large set. `shown`
           counts the names written, not the segments passed: with 12 missing, 8 are named and "and
           4 more" follows. */
        for (k = 0; k < r->subject.segments && shown < 8; ++k) {
            if (has_line(r, algorithm, k))
                continue;
            fputs(shown++ == 0 ? "'" : ", '", stdout);
            kn_put_escaped(stdout, r->paths[k]);
            putchar('\'');
        }
        if (missing > shown)
            printf(" and %" PRId32 " more", missing - shown);
        printf(" (%" PRId32 " of %" PRId32 " segments)\n", missing, r->subject.segments);
    }
}

static void write_unchecked(const struct report *r) {
    size_t i;
    for (i = 0; i < r->unchecked_count; ++i) {
        printf("%s: not checked, '", r->unchecked[i]->name);
        kn_put_escaped(stdout, r->check_file);
        printf("' holds no %s digest of this data\n", r->unchecked[i]->name);
    }
}

/* A differing window decides first, and windows past the end of the data come second. With 100
   windows compared, none differing and 5 beyond, the line says FAILED although all 100 match, or
   OK when beyond_allowed is set. */
static void write_windows_verdict(const struct report *r) {
    if (r->windows_differing > 0)
        printf("windows: FAILED, %" PRId64 " of %" PRId64 " differ from '", r->windows_differing,
               r->windows_compared);
    else if (r->windows_beyond > 0)
        printf("windows: %s, all %" PRId64 " compared match '", r->beyond_allowed ? "OK" : "FAILED",
               r->windows_compared);
    else
        printf("windows: OK, all %" PRId64 " match '", r->windows_compared);
    kn_put_escaped(stdout, r->window_log);
    putchar('\'');
    /* This part follows a FAILED for differing windows too, so that a short read of the data is
       visible beside the damage. */
    if (r->windows_beyond > 0)
        printf("; %" PRId64 " more of the log lie past the end of the data", r->windows_beyond);
    putchar('\n');
}

static void write_verdicts(const struct report *r) {
    size_t i;
    /* Two passes put the verdicts on the whole range before those on segments, and each group
       keeps the order of r->checks. */
    for (i = 0; i < r->check_count; ++i)
        if (r->checks[i].expected->segment == WHOLE_RANGE)
            write_verdict(r, &r->checks[i]);
    for (i = 0; i < r->check_count; ++i)
        if (r->checks[i].expected->segment != WHOLE_RANGE)
            write_verdict(r, &r->checks[i]);
    write_segments_without_line(r);
    write_unchecked(r);
    if (r->window_log != NULL)
        write_windows_verdict(r);
}

/* May run before the rest of the report is filled in, since it reads just the window columns,
   their count, the stream and the paths; those must be set before the first call. */
void write_window_difference(const struct report *r, const struct window_difference *d) {
    size_t j;
    const char *comma = "";
    /* One entry stands for a whole run of windows that the data does not reach: index 10 with 5
       missing gives "windows 10 to 14". Its start and end span the run, and the other fields are
       not read. */
    if (d->missing_from_data > 0) {
        printf("windows %" PRId64 " to %" PRId64 " of the log (bytes %" PRId64 " to %" PRId64
               ") lie past the end of the data\n",
               d->index, d->index + d->missing_from_data - 1, d->start, d->end);
        return;
    }
    printf("window %" PRId64 " (bytes %" PRId64 " to %" PRId64 ") ", d->index, d->start, d->end);
    /* The -1 of a window that the log lacks must be tested first, or it would pass for a different
       end and print as one. When the ends differ no digest is named, because digests over
       different byte ranges cannot be compared. */
    if (d->log_end < 0) {
        fputs("is not in the log", stdout);
    } else if (d->log_end != d->end) {
        printf("ends at %" PRId64 " in the log", d->log_end);
    } else {
        fputs("differs in ", stdout);
        for (j = 0; j < r->window_column_count; ++j) {
            /* Bit j belongs to column j of the log: with columns md5, sha1 and sha256, the value 5
               has bits 0 and 2 set and prints "md5, sha256". The columns must therefore fit into
               the bits of an unsigned. */
            if (d->digests & (1u << j)) {
                printf("%s%s", comma, r->window_columns[j]->name);
                comma = ", ";
            }
        }
    }
    /* Without a stream there are no segments to place the window in, and the line ends after the
       byte range. */
    if (r->stream != NULL) {
        fputs(": ", stdout);
        describe_span(stdout, r->stream, r->paths, d->start, d->end);
    }
    putchar('\n');
}

/* ---- JSON ---- */

static void write_json_windows(const struct report *r) {
    /* Continues the object that write_json has opened: it begins with a comma and leaves none at
       its end, so it can stand last or be followed by another key. */
    size_t i, j;
    printf(",\n  \"windows\": {\"log\": ");
    kn_put_json_string(stdout, r->window_log);
    printf(", \"compared\": %" PRId64 ", \"differing\": %" PRId64 ", \"beyond_the_data\": %" PRId64
           ", \"differences\": [",
           r->windows_compared, r->windows_differing, r->windows_beyond);
    for (i = 0; i < r->difference_count; ++i) {
        const struct window_difference *d = &r->differences[i];
        const char *comma = "";
        printf("%s\n    {\"index\": %" PRId64 ", \"start\": %" PRId64 ", \"end\": %" PRId64,
               i == 0 ? "" : ",", d->index, d->start, d->end);
        /* A run past the data closes its object early and has neither "log_end" nor "digests"; a
           reader of the JSON must expect both shapes in the list. */
        if (d->missing_from_data > 0) {
            printf(", \"past_the_data\": %" PRId64 "}", d->missing_from_data);
            continue;
        }
        /* "in_log" appears just when it is false, and "log_end" just when the ends differ. The
           "digests" list is written in either case, from the bits alone, whereas the text line
           names digests only when the ends agree. */
        if (d->log_end < 0)
            printf(", \"in_log\": false");
        else if (d->log_end != d->end)
            printf(", \"log_end\": %" PRId64, d->log_end);
        printf(", \"digests\": [");
        for (j = 0; j < r->window_column_count; ++j) {
            if (d->digests & (1u << j)) {
                printf("%s\"%s\"", comma, r->window_columns[j]->name);
                comma = ", ";
            }
        }
        printf("]}");
    }
    /* The line break before the bracket is left out for an empty list, which then reads "[]". */
    printf("%s]}", r->difference_count > 0 ? "\n  " : "");
}

/* The segments that the text's "no line in" names, for a --check file: each digest that some
 * segment's line gives, with the segments that have no line. */
static void write_json_segments_without_line(const struct report *r) {
    /* The comma lives outside both loops because the objects of different digests share one array.
       It also records whether anything was written, which the closing bracket uses. */
    const char *comma = "";
    size_t a;
    int32_t k;
    printf(",\n  \"segments_not_checked\": [");
    for (a = 0; a < r->digest_count; ++a) {
        /* has_line alone would list every segment of a digest that has no segment line, so such
           digests are skipped first. All the missing segments are listed here, without the text's
           limit of 8. */
        if (count_segments_without_line(r, r->digests[a]) == 0)
            continue;
        for (k = 0; k < r->subject.segments; ++k) {
            if (has_line(r, r->digests[a], k))
                continue;
            printf("%s\n    {\"digest\": \"%s\", \"segment\": %" PRId32 ", \"file\": ", comma,
                   r->digests[a]->name, k);
            kn_put_json_string(stdout, r->paths[k]);
            putchar('}');
            comma = ",";
        }
    }
    printf("%s]", *comma != '\0' ? "\n  " : "");
}

static void write_json_checks(const struct report *r) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    printf(",\n  \"checks\": [");
    /* The checks keep the order of r->checks, unlike the text, which puts the whole range first.
       An object without "segment" and "file" is a check of the whole range. */
    for (i = 0; i < r->check_count; ++i) {
        const struct check_result *c = &r->checks[i];
        to_hex(c->expected->digest, c->expected->algorithm->size, hex);
        printf("%s\n    {\"digest\": \"%s\", ", i == 0 ? "" : ",", c->expected->algorithm->name);
        if (c->expected->segment != WHOLE_RANGE) {
            printf("\"segment\": %" PRId32 ", \"file\": ", c->expected->segment);
            kn_put_json_string(stdout, r->paths[c->expected->segment]);
            fputs(", ", stdout);
        }
        printf("\"expected\": \"%s\", \"source\": ", hex);
        kn_put_json_string(stdout, c->expected->source);
        printf(", \"match\": %s}", c->match ? "true" : "false");
    }
    printf("%s]", r->check_count > 0 ? "\n  " : "");
    printf(",\n  \"not_checked\": [");
    for (i = 0; i < r->unchecked_count; ++i)
        printf("%s\"%s\"", i == 0 ? "" : ", ", r->unchecked[i]->name);
    putchar(']');
    /* The key is left out without a --check file, so its absence differs from an empty list, which
       means that no segment was passed over. */
    if (r->check_file != NULL)
        write_json_segments_without_line(r);
}

static void write_json(const struct report *r) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    /* Starts as a match and is lowered by each failed check. It reaches the output only when
       something was checked, so this initial value is not reported as a success by itself. */
    int match = 1;
    printf("{\n  \"name\": ");
    kn_put_json_string(stdout, r->subject.name);
    printf(",\n  \"image\": ");
    kn_put_json_string(stdout, r->subject.image);
    printf(",\n  \"segments\": %" PRId32 ",\n  \"offset\": %" PRId64 ",\n  \"bytes\": %" PRId64,
           r->subject.segments, r->subject.offset, r->subject.length);
    if (r->subject.partition)
        printf(",\n  \"partition\": %d", r->subject.partition);
    if (r->subject.whole)
        printf(",\n  \"range\": null");
    else
        printf(",\n  \"range\": \"bytes %" PRId64 " to %" PRId64 "\"", r->subject.offset,
               r->subject.offset + r->subject.length);
    printf(",\n  \"digests\": {");
    for (i = 0; i < r->digest_count; ++i) {
        to_hex(r->computed[i], r->digests[i]->size, hex);
        printf("%s\"%s\": \"%s\"", i == 0 ? "" : ", ", r->digests[i]->name, hex);
    }
    putchar('}');
    write_json_checks(r);
    /* Only checks that were made count here. A digest or a segment without a line leaves "match"
       true and shows in "not_checked" or "segments_not_checked" instead. */
    for (i = 0; i < r->check_count; ++i)
        match = match && r->checks[i].match;
    if (r->window_log != NULL) {
        write_json_windows(r);
        /* The same rule as the text's verdict: no window differs, and the log ends with the data
           unless beyond_allowed is set. */
        match = match && r->windows_differing == 0 && (r->windows_beyond == 0 || r->beyond_allowed);
    }
    /* null says that nothing was compared, which a reader must not take for false. */
    if (r->check_count > 0 || r->window_log != NULL)
        printf(",\n  \"match\": %s", match ? "true" : "false");
    else
        printf(",\n  \"match\": null");
    printf("\n}\n");
}

/* JSON returns early because its output must be a single object, which the text lines would break.
   The sum format goes on to the verdicts as text does, so its digest line may be followed by check
   lines. */
void write_report(const struct report *r) {
    if (r->format == FORMAT_JSON) {
        write_json(r);
        return;
    }
    write_digest_lines(r);
    write_verdicts(r);
}
