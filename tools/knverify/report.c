/* The report on standard output: the digests in one of three formats, the verdict of each
 * check, and the windows that differ from a window log. */
#define _POSIX_C_SOURCE 200809L

#include "knverify.h"
#include "common/windows.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

/* "NAME (N segments, BYTES bytes)": the range's offset, when there is one, is the caller's own
 * --offset, and --json reports it. */
static void put_subject(const struct subject *s) {
    kn_put_escaped(stdout, s->name);
    if (s->partition)
        printf(" (%" PRId32 " segments, partition %d, %" PRId64 " bytes)", s->segments,
               s->partition, s->length);
    else
        printf(" (%" PRId32 " segments, %" PRId64 " bytes)", s->segments, s->length);
}

static void write_digest_lines(const struct report *r) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    for (i = 0; i < r->digest_count; ++i) {
        to_hex(r->computed[i], r->digests[i]->size, hex);
        if (r->format == FORMAT_SUM) {
            printf("%s  ", hex);
            kn_put_escaped(stdout, r->subject.name);
        } else {
            printf("%s  %s  ", r->digests[i]->name, hex);
            put_subject(&r->subject);
        }
        putchar('\n');
    }
}

static void write_verdicts(const struct report *r) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    for (i = 0; i < r->check_count; ++i) {
        const struct check_result *c = &r->checks[i];
        if (c->match) {
            printf("%s: OK\n", c->expected->algorithm->name);
            continue;
        }
        to_hex(c->expected->digest, c->expected->algorithm->size, hex);
        printf("%s: FAILED, expected %s (", c->expected->algorithm->name, hex);
        kn_put_escaped(stdout, c->expected->source);
        puts(")");
    }
    if (r->window_log == NULL)
        return;
    if (r->windows_differing == 0)
        printf("windows: OK, all %" PRId64 " match '", r->windows_compared);
    else
        printf("windows: FAILED, %" PRId64 " of %" PRId64 " differ from '", r->windows_differing,
               r->windows_compared);
    kn_put_escaped(stdout, r->window_log);
    puts("'");
}

void write_window_difference(const struct report *r, const struct window_difference *d) {
    size_t j;
    const char *comma = "";
    if (d->missing_from_data > 0) {
        printf("windows %" PRId64 " to %" PRId64 " of the log (bytes %" PRId64 " to %" PRId64
               ") lie past the end of the data\n",
               d->index, d->index + d->missing_from_data - 1, d->start, d->end);
        return;
    }
    printf("window %" PRId64 " (bytes %" PRId64 " to %" PRId64 ") ", d->index, d->start, d->end);
    if (d->log_end < 0) {
        fputs("is not in the log", stdout);
    } else if (d->log_end != d->end) {
        printf("ends at %" PRId64 " in the log", d->log_end);
    } else {
        fputs("differs in ", stdout);
        for (j = 0; j < r->window_column_count; ++j) {
            if (d->digests & (1u << j)) {
                printf("%s%s", comma, r->window_columns[j]->name);
                comma = ", ";
            }
        }
    }
    fputs(": ", stdout);
    describe_span(stdout, r->stream, r->paths, d->start, d->end);
    putchar('\n');
}

/* ---- JSON ---- */

/* The length of the valid UTF-8 sequence at text, or 0. */
static size_t utf8_length(const unsigned char *text) {
    size_t n, i;
    if (text[0] < 0xc2 || text[0] > 0xf4)
        return 0;
    n = text[0] < 0xe0 ? 2 : text[0] < 0xf0 ? 3 : 4;
    for (i = 1; i < n; ++i)
        if ((text[i] & 0xc0) != 0x80)
            return 0;
    if ((text[0] == 0xe0 && text[1] < 0xa0) || (text[0] == 0xed && text[1] > 0x9f) ||
        (text[0] == 0xf0 && text[1] < 0x90) || (text[0] == 0xf4 && text[1] > 0x8f))
        return 0;
    return n;
}

/* A JSON string. A byte that is no part of valid UTF-8 shows as the code point of its value. */
static void put_json_string(const char *text) {
    const unsigned char *c = (const unsigned char *)text;
    putchar('"');
    while (*c != '\0') {
        const size_t n = *c >= 0x80 ? utf8_length(c) : 1;
        if (*c == '"' || *c == '\\') {
            printf("\\%c", *c);
        } else if (*c < 0x20 || *c == 0x7f || n == 0) {
            printf("\\u%04x", *c);
        } else {
            fwrite(c, 1, n, stdout);
            c += n - 1;
        }
        ++c;
    }
    putchar('"');
}

static void write_json_windows(const struct report *r) {
    size_t i, j;
    printf(",\n  \"windows\": {\"log\": ");
    put_json_string(r->window_log);
    printf(", \"compared\": %" PRId64 ", \"differing\": %" PRId64 ", \"differences\": [",
           r->windows_compared, r->windows_differing);
    for (i = 0; i < r->difference_count; ++i) {
        const struct window_difference *d = &r->differences[i];
        const char *comma = "";
        printf("%s\n    {\"index\": %" PRId64 ", \"start\": %" PRId64 ", \"end\": %" PRId64,
               i == 0 ? "" : ",", d->index, d->start, d->end);
        if (d->missing_from_data > 0) {
            printf(", \"past_the_data\": %" PRId64 "}", d->missing_from_data);
            continue;
        }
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
    printf("%s]}", r->difference_count > 0 ? "\n  " : "");
}

static void write_json(const struct report *r) {
    char hex[DIGEST_MAX_HEX];
    size_t i;
    int match = 1;
    printf("{\n  \"name\": ");
    put_json_string(r->subject.name);
    printf(",\n  \"segments\": %" PRId32, r->subject.segments);
    if (r->subject.partition)
        printf(",\n  \"partition\": %d", r->subject.partition);
    printf(",\n  \"offset\": %" PRId64 ",\n  \"bytes\": %" PRId64 ",\n  \"digests\": {",
           r->subject.offset, r->subject.length);
    for (i = 0; i < r->digest_count; ++i) {
        to_hex(r->computed[i], r->digests[i]->size, hex);
        printf("%s\"%s\": \"%s\"", i == 0 ? "" : ", ", r->digests[i]->name, hex);
    }
    printf("},\n  \"checks\": [");
    for (i = 0; i < r->check_count; ++i) {
        const struct check_result *c = &r->checks[i];
        to_hex(c->expected->digest, c->expected->algorithm->size, hex);
        printf("%s\n    {\"digest\": \"%s\", \"expected\": \"%s\", \"source\": ", i == 0 ? "" : ",",
               c->expected->algorithm->name, hex);
        put_json_string(c->expected->source);
        printf(", \"match\": %s}", c->match ? "true" : "false");
        match = match && c->match;
    }
    printf("%s]", r->check_count > 0 ? "\n  " : "");
    if (r->window_log != NULL) {
        write_json_windows(r);
        match = match && r->windows_differing == 0;
    }
    if (r->check_count > 0 || r->window_log != NULL)
        printf(",\n  \"match\": %s", match ? "true" : "false");
    else
        printf(",\n  \"match\": null");
    printf("\n}\n");
}

void write_report(const struct report *r) {
    if (r->format == FORMAT_JSON) {
        write_json(r);
        return;
    }
    write_digest_lines(r);
    write_verdicts(r);
}
