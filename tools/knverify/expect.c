/* Expected digests: --expect, the line formats of --check files, and what each line describes. */
#define _POSIX_C_SOURCE 200809L

#include "expect.h"
#include "knverify.h"

#include "common/lines.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Builds the list of digests a set must match, from --expect texts and from the lines of check
   files. read_check_file() has collect() try the known formats on each line and keep the hits as
   candidates; choose() then settles on at most one digest per algorithm and push() adds it with
   its source. Line parsers report through a struct found, whose name still points into the line,
   so collect() copies it before reading on. The list owns its source strings, which are freed
   here, and is left empty and ready for reuse. */
void release_expectations(struct expectations *list) {
    size_t i;
    for (i = 0; i < list->count; ++i)
        free(list->items[i].source);
    free(list->items);
    list->items = NULL;
    list->count = list->capacity = 0;
}

static int push(struct expectations *list, const struct algorithm *algorithm,
                const unsigned char *digest, const char *source, int32_t segment) {
    struct expectation *item;
    if (list->count == list->capacity) {
        const size_t capacity = list->capacity == 0 ? 8 : 2 * list->capacity;
        struct expectation *items = realloc(list->items, capacity * sizeof *items);
        if (items == NULL)
            return -1;
        list->items = items;
        list->capacity = capacity;
    }
    item = &list->items[list->count];
    item->algorithm = algorithm;
    memcpy(item->digest, digest, algorithm->size);
    item->segment = segment;
    item->source = strdup(source);
    if (item->source == NULL)
        return -1;
    ++list->count;
    return 0;
}

int add_expectation(struct expectations *list, const char *text) {
    const char *colon = strchr(text, ':');
    const struct algorithm *algorithm =
        colon != NULL ? find_algorithm(text, (size_t)(colon - text)) : NULL;
    unsigned char digest[DIGEST_MAX_SIZE];
    if (algorithm == NULL)
        return kn_usage_error("--expect: '%s' is not ALGO:HEX with one of the digests of "
                              "--digest",
                              kn_shown(text));
    if (parse_hex(colon + 1, strlen(colon + 1), algorithm->size, digest) != 0)
        return kn_usage_error("--expect: %s takes %zu hex digits, not '%s'", algorithm->name,
                              2 * algorithm->size, kn_shown(colon + 1));
    if (push(list, algorithm, digest, "--expect", WHOLE_RANGE) != 0)
        return kn_fail("out of memory");
    return KN_GO_ON;
}

/* ---- the line formats ---- */

/* A digest found on a line, with the file name the line gives it (sum, tagged and knverify's
 * own lines); the name is a copy (unescaped where the line escapes it), or NULL. */
struct found {
    const struct algorithm *algorithm;
    unsigned char digest[DIGEST_MAX_SIZE];
    char *name;
    int64_t from, to;
    int32_t segments;
};

/* Names that logs and tagged lines give the algorithms. */
static const struct {
    const char *tag, *name;
} tags[] = {
    {"MD5", "md5"},           {"SHA1", "sha1"},           {"SHA-1", "sha1"},
    {"SHA224", "sha224"},     {"SHA2-224", "sha224"},     {"SHA-224", "sha224"},
    {"SHA256", "sha256"},     {"SHA2-256", "sha256"},     {"SHA-256", "sha256"},
    {"SHA384", "sha384"},     {"SHA2-384", "sha384"},     {"SHA-384", "sha384"},
    {"SHA512", "sha512"},     {"SHA2-512", "sha512"},     {"SHA-512", "sha512"},
    {"SHA3-256", "sha3-256"}, {"BLAKE2b", "blake2b-512"}, {"BLAKE2B-512", "blake2b-512"},
    {"XXH128", "xxh128"},
};

/* Tries the spellings of other tools first, then knverify's own names. Case is ignored, so one
   BLAKE2b row also serves "BLAKE2B". */
static const struct algorithm *tagged(const char *text, size_t length) {
    size_t i;
    for (i = 0; i < sizeof tags / sizeof tags[0]; ++i)
        if (strlen(tags[i].tag) == length && strncasecmp(tags[i].tag, text, length) == 0)
            return find_algorithm(tags[i].name, strlen(tags[i].name));
    return find_algorithm(text, length);
}

static size_t hex_run(const char *text) {
    size_t n = 0;
    while (hex_value(text[n]) >= 0)
        ++n;
    return n;
}

static const char *skip_blanks(const char *text) {
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

/* Whether text begins with prefix, ignoring case; *rest is what follows. */
static int starts_with(const char *text, const char *prefix, const char **rest) {
    /* *rest is written only on a match. Since text is passed by value, rest may point at the
       caller's own text pointer, as hex_to_end() does. */
    const size_t n = strlen(prefix);
    if (strncasecmp(text, prefix, n) != 0)
        return 0;
    *rest = text + n;
    return 1;
}

static void found_nameless(struct found *found, const struct algorithm *algorithm) {
    found->algorithm = algorithm;
    found->name = NULL;
    found->from = found->to = -1;
    found->segments = 0;
}

/* HEX that fills the rest of the line but for blanks and an optional tail (": verified"). */
static int hex_to_end(const char *text, const struct algorithm *algorithm, const char *tail,
                      struct found *found) {
    const size_t n = hex_run(text);
    const char *after = skip_blanks(text + n);
    if (algorithm == NULL || parse_hex(text, n, algorithm->size, found->digest) != 0)
        return 0;
    if (*after != '\0' &&
        (tail == NULL || !starts_with(after, tail, &after) || *skip_blanks(after) != '\0'))
        return 0;
    found_nameless(found, algorithm);
    return 1;
}

/* The hash lines of the acquisition and verification logs, which name no file:
 *   "MD5 checksum:    HEX" (FTK Imager; ": verified" after it in its verification part),
 *   "MD5 hash calculated over data:  HEX" (ewfacquire, ewfverify, ewfexport, smrawverify),
 *   "MD5 hash stored in file:  HEX" (ewfverify; "N/A" when the image stores none),
 *   "SHA1:  HEX" (ewfverify's "Additional hash values", ewfinfo's "Digest hash information"). */
static int log_line(const char *line, struct found *found) {
    const char *text = skip_blanks(line);
    const size_t tag = strcspn(text, " \t:");
    const char *rest;
    const struct algorithm *algorithm = tagged(text, tag);
    if (tag == 0 || algorithm == NULL)
        return 0;
    if (text[tag] == ':')
        return hex_to_end(skip_blanks(text + tag + 1), algorithm, NULL, found);
    if (starts_with(text + tag, " checksum:", &rest))
        return hex_to_end(skip_blanks(rest), algorithm, ": verified", found) ||
               hex_to_end(skip_blanks(rest), algorithm, ":", found);
    if (starts_with(text + tag, " hash calculated over data:", &rest) ||
        starts_with(text + tag, " hash stored in file:", &rest))
        return hex_to_end(skip_blanks(rest), algorithm, NULL, found);
    return 0;
}

/* dc3dd's results: "   HEX (md5)", one line per hash, indented; in the results of an output
 * file it verified, "   [ok] HEX (md5)". Its other marks (a mismatch) are passed over: the
 * input's lines hold the acquisition's digests. */
static int dc3dd_line(const char *line, struct found *found) {
    const char *text = skip_blanks(line);
    const char *open, *close;
    const struct algorithm *algorithm;
    size_t n;
    if (strncmp(text, "[ok] ", 5) == 0)
        text += 5;
    n = hex_run(text);
    open = text + n;
    if (n == 0 || open[0] != ' ' || open[1] != '(' || (close = strchr(open, ')')) == NULL ||
        *skip_blanks(close + 1) != '\0')
        return 0;
    algorithm = tagged(open + 2, (size_t)(close - open - 2));
    if (algorithm == NULL || parse_hex(text, n, algorithm->size, found->digest) != 0)
        return 0;
    found_nameless(found, algorithm);
    return 1;
}

/* A copy of text[0..length), with coreutils' escapes (\\, \n, \r) undone when `escaped`. */
static char *name_copy(const char *text, size_t length, int escaped) {
    char *copy = malloc(length + 1);
    size_t i, used = 0;
    if (copy == NULL)
        return NULL;
    for (i = 0; i < length; ++i) {
        if (escaped && text[i] == '\\' && i + 1 < length && strchr("\\nr", text[i + 1]) != NULL) {
            ++i;
            copy[used++] = text[i] == 'n' ? '\n' : text[i] == 'r' ? '\r' : '\\';
        } else {
            copy[used++] = text[i];
        }
    }
    copy[used] = '\0';
    return copy;
}

/* A decimal number at *text, which moves past it; -1 when there is none. */
static int64_t read_decimal(const char **text) {
    int64_t value = 0;
    const char *c = *text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        if (value > (INT64_MAX - (*c - '0')) / 10)
            return -1;
        value = value * 10 + (*c - '0');
    }
    if (c == *text)
        return -1;
    *text = c;
    return value;
}

/* "bytes A to B" at text, to its end or to `stop`; 0, or -1 when text is something else. */
static int read_range(const char *text, char stop, int64_t *from, int64_t *to) {
    const char *c = text;
    if (strncmp(c, "bytes ", 6) != 0)
        return -1;
    c += 6;
    if ((*from = read_decimal(&c)) < 0 || strncmp(c, " to ", 4) != 0)
        return -1;
    c += 4;
    if ((*to = read_decimal(&c)) < *from || *c != stop)
        return -1;
    return 0;
}

/* Splits a range off a name that ends with " (bytes A to B)", as knverify names a range; the
 * name's length is then what precedes it. */
static void split_range(const char *name, size_t *length, struct found *found) {
    const char *open = NULL, *c;
    for (c = name; (c = strstr(c, " (bytes ")) != NULL; ++c)
        open = c;
    found->from = found->to = -1;
    if (open == NULL || (size_t)(open - name) >= *length || name[*length - 1] != ')' ||
        open + strlen(open) != name + *length)
        return;
    if (read_range(open + 2, ')', &found->from, &found->to) == 0 &&
        open + 2 + strcspn(open + 2, ")") + 1 == name + *length)
        *length = (size_t)(open - name);
    else
        found->from = found->to = -1;
}

/* "SHA256 (NAME) = HEX" (sha256sum --tag, b2sum --tag, xxhsum --tag; a leading backslash marks
 * an escaped name) and "SHA2-256(NAME)= HEX" (openssl dgst). */
static int tagged_line(const char *line, struct found *found) {
    const int escaped = line[0] == '\\';
    const char *text = line + escaped;
    const char *open = strchr(text, '('), *equals = strrchr(text, '=');
    const char *close, *hex;
    size_t tag_length;
    const struct algorithm *algorithm;
    if (open == NULL || equals == NULL || equals < open)
        return 0;
    close = equals;
    while (close > open && close[-1] == ' ')
        --close;
    if (close == open || close[-1] != ')')
        return 0;
    --close;
    tag_length = (size_t)(open - text);
    while (tag_length > 0 && text[tag_length - 1] == ' ')
        --tag_length;
    hex = skip_blanks(equals + 1);
    algorithm = tagged(text, tag_length);
    if (algorithm == NULL || !hex_to_end(hex, algorithm, NULL, found))
        return 0;
    found->name = name_copy(open + 1, (size_t)(close - open - 1), escaped);
    return found->name != NULL ? 1 : -1;
}

/* knverify's own "ALGO  HEX  NAME (N segments, B bytes)", or "(N segments, bytes A to B)" for a
 * range, and "(standard input, ...)" (segments -1). The name is the first segment as knverify
 * showed it (escaped), or standard input's name. */
static int own_line(const char *line, struct found *found) {
    const char *gap = strstr(line, "  "), *name, *open = NULL, *c;
    const struct algorithm *algorithm;
    int64_t segments, bytes;
    size_t n;
    if (gap == NULL || (algorithm = find_algorithm(line, (size_t)(gap - line))) == NULL)
        return 0;
    n = hex_run(gap + 2);
    if (parse_hex(gap + 2, n, algorithm->size, found->digest) != 0 ||
        strncmp(gap + 2 + n, "  ", 2) != 0)
        return 0;
    name = gap + 4 + n;
    for (c = name; (c = strstr(c, " (")) != NULL; ++c)
        open = c;
    found_nameless(found, algorithm);
    if (open == NULL)
        return 0;
    c = open + 2;
    if (strncmp(c, "standard input, ", 16) == 0) {
        segments = -1;
        c += 16;
    } else if ((segments = read_decimal(&c)) < 0 || segments > INT32_MAX ||
               strncmp(c, " segments, ", 11) != 0) {
        return 0;
    } else {
        c += 11;
    }
    if (read_range(c, ')', &found->from, &found->to) == 0) {
        c += strcspn(c, ")");
    } else if ((bytes = read_decimal(&c)) < 0 || strncmp(c, " bytes", 6) != 0) {
        return 0;
    } else {
        c += 6;
    }
    if (strcmp(c, ")") != 0)
        return 0;
    found->segments = (int32_t)segments;
    found->name = name_copy(name, (size_t)(open - name), 0);
    return found->name != NULL ? 1 : -1;
}

/* The usual algorithm of each length of a bare sum line, and the other one of that length. */
static const struct {
    size_t size;
    const char *usual, *other;
} by_size[] = {
    {16, "md5", "xxh128"},      {20, "sha1", NULL},   {28, "sha224", NULL},
    {32, "sha256", "sha3-256"}, {48, "sha384", NULL}, {64, "sha512", "blake2b-512"},
};

/* Chooses by length, with the request as tie-breaker. For 64 digits the answer is sha256, unless
   sha3-256 is requested and sha256 is not. requested is indexed like algorithms[]. A length not in
   the table, 0 included, gives NULL. */
static const struct algorithm *by_length(size_t hex_digits, const int *requested) {
    size_t i;
    for (i = 0; i < sizeof by_size / sizeof by_size[0]; ++i) {
        const struct algorithm *usual, *other;
        if (2 * by_size[i].size != hex_digits)
            continue;
        /* The result is used without a test for NULL, so the names in by_size must also stand in
           algorithms[]. */
        usual = find_algorithm(by_size[i].usual, strlen(by_size[i].usual));
        other = by_size[i].other != NULL
                    ? find_algorithm(by_size[i].other, strlen(by_size[i].other))
                    : NULL;
        if (other != NULL && requested[other - algorithms] && !requested[usual - algorithms])
            return other;
        return usual;
    }
    return NULL;
}

/* "HEX  NAME" or "HEX *NAME" (md5sum, sha256sum, b2sum, xxhsum, and knverify's --format=sum,
 * whose name ends with " (bytes A to B)" for a range); a leading backslash marks a name with
 * coreutils' escapes. */
static int sum_line(const char *line, const int *requested, struct found *found) {
    const int escaped = line[0] == '\\';
    const char *text = line + escaped;
    const size_t n = hex_run(text);
    const struct algorithm *algorithm = by_length(n, requested);
    const char *name;
    size_t length;
    if (algorithm == NULL || text[n] != ' ' || (text[n + 1] != ' ' && text[n + 1] != '*') ||
        text[n + 2] == '\0' || parse_hex(text, n, algorithm->size, found->digest) != 0)
        return 0;
    found_nameless(found, algorithm);
    name = text + n + 2;
    length = strlen(name);
    split_range(name, &length, found);
    found->name = name_copy(name, length, escaped);
    return found->name != NULL ? 1 : -1;
}

/* 1 for a digest line, 0 for any other line, -1 when memory runs out. */
static int read_line(const char *line, const int *requested, struct found *found) {
    int got;
    if ((got = own_line(line, found)) != 0)
        return got;
    if (log_line(line, found) || dc3dd_line(line, found))
        return 1;
    if ((got = tagged_line(line, found)) != 0)
        return got;
    return sum_line(line, requested, found);
}

/* ---- knverify's JSON ---- */

/* A JSON string at text (after its opening quote) as a copy: \u00XX stands for the byte XX, as
 * knverify writes a byte that is no part of UTF-8. NULL when it is no string or memory runs
 * out. */
static char *json_string(const char *text) {
    char *copy = malloc(strlen(text) + 1);
    size_t used = 0;
    if (copy == NULL)
        return NULL;
    for (; *text != '"'; ++text) {
        unsigned char digest[2];
        if (*text == '\0')
            break;
        if (*text != '\\') {
            copy[used++] = *text;
            continue;
        }
        ++text;
        if (*text == 'u' && parse_hex(text + 1, 4, 2, digest) == 0 && digest[0] == 0) {
            copy[used++] = (char)digest[1];
            text += 4;
        } else if (*text == 'n' || *text == 't' || *text == 'r') {
            copy[used++] = *text == 'n' ? '\n' : *text == 't' ? '\t' : '\r';
        } else if (*text == '"' || *text == '\\' || *text == '/') {
            copy[used++] = *text;
        } else {
            break;
        }
    }
    if (*text != '"') {
        free(copy);
        return NULL;
    }
    copy[used] = '\0';
    return copy;
}

/* What knverify's JSON object says, gathered line by line. */
struct json_report {
    char *image;
    int64_t from, to;
    long digests_line;
    struct found found[ALGORITHM_COUNT];
    size_t found_count;
};

/* `"digests": {"md5": "HEX", ...}`: each digest found. */
static void json_digests(struct json_report *report, const char *text) {
    while ((text = strchr(text, '"')) != NULL && report->found_count < ALGORITHM_COUNT) {
        const char *end = strchr(text + 1, '"'), *hex;
        const struct algorithm *algorithm;
        struct found *found = &report->found[report->found_count];
        if (end == NULL)
            return;
        algorithm = find_algorithm(text + 1, (size_t)(end - text - 1));
        hex = strchr(end + 1, '"');
        if (algorithm == NULL || hex == NULL)
            return;
        if (parse_hex(hex + 1, hex_run(hex + 1), algorithm->size, found->digest) == 0 &&
            hex[1 + 2 * algorithm->size] == '"') {
            found_nameless(found, algorithm);
            ++report->found_count;
        }
        text = hex + 2 + 2 * algorithm->size;
        if (text > end + strlen(end))
            return;
    }
}

/* One line of a JSON report: 1 when it is one the report needs, 0 otherwise, -1 without
 * memory. */
static int json_line(struct json_report *report, const char *line, long number) {
    const char *text = skip_blanks(line);
    if (strncmp(text, "\"image\": \"", 10) == 0) {
        free(report->image);
        report->image = json_string(text + 10);
        return report->image != NULL ? 1 : -1;
    }
    if (strncmp(text, "\"range\": \"", 10) == 0)
        return read_range(text + 10, '"', &report->from, &report->to) == 0;
    if (strncmp(text, "\"digests\": {", 12) == 0) {
        json_digests(report, text + 12);
        report->digests_line = number;
        return 1;
    }
    return 0;
}

/* ---- reading ---- */

static int add_line(struct check_file *file, const struct found *found, long number) {
    struct check_line *line;
    if (file->count == file->capacity) {
        const size_t capacity = file->capacity == 0 ? 16 : 2 * file->capacity;
        struct check_line *more = realloc(file->lines, capacity * sizeof *more);
        if (more == NULL)
            return -1;
        file->lines = more;
        file->capacity = capacity;
    }
    line = &file->lines[file->count++];
    line->algorithm = found->algorithm;
    memcpy(line->digest, found->digest, found->algorithm->size);
    line->name = found->name;
    line->from = found->from;
    line->to = found->to;
    line->segments = found->segments;
    line->number = number;
    return 0;
}

/* The digests of knverify's JSON report, as lines that name the image. */
static int add_json_report(struct check_file *file, struct json_report *report) {
    size_t i;
    for (i = 0; i < report->found_count; ++i) {
        struct found *found = &report->found[i];
        found->from = report->from;
        found->to = report->to;
        found->name = report->image != NULL ? strdup(report->image) : NULL;
        if ((report->image != NULL && found->name == NULL) ||
            add_line(file, found, report->digests_line) != 0) {
            free(found->name);
            return -1;
        }
    }
    return 0;
}

/* Every digest line of the file (or of a JSON report, when its first line opens one). */
static int collect(struct check_file *file, FILE *stream, const int *requested) {
    struct kn_lines lines;
    struct json_report report;
    enum kn_line_status status;
    int json = 0, failed = 0;
    memset(&report, 0, sizeof report);
    report.from = report.to = -1;
    if (kn_lines_open(&lines, stream) != 0)
        return kn_fail("out of memory");
    while (!failed && (status = kn_lines_next(&lines)) == KN_LINE_READ) {
        struct found found;
        int got;
        if (lines.length != strlen(lines.text))
            continue; /* a NUL byte: no line of a list or a log */
        if (lines.number == 1 && strcmp(skip_blanks(lines.text), "{") == 0)
            json = 1;
        got = json ? json_line(&report, lines.text, lines.number)
                   : read_line(lines.text, requested, &found);
        if (got < 0 || (!json && got == 1 && add_line(file, &found, lines.number) != 0))
            failed = 1;
    }
    if (!failed && json && add_json_report(file, &report) != 0)
        failed = 1;
    free(report.image);
    kn_lines_close(&lines);
    if (failed)
        return kn_fail("out of memory");
    if (status == KN_LINE_FAILED)
        return kn_fail("cannot read '%s': %s", kn_shown(file->shown), strerror(errno));
    if (status == KN_LINE_TOO_LONG)
        return kn_usage_error("%s:%ld: a line of more than 64 KiB: not a digest list or a log",
                              kn_shown(file->shown), lines.number);
    return KN_GO_ON;
}

int read_check_file(struct check_file *file, const char *path, const int *requested) {
    const int from_input = strcmp(path, "-") == 0;
    FILE *stream = from_input ? stdin : fopen(path, "r");
    int status;
    memset(file, 0, sizeof *file);
    if (stream == NULL)
        return kn_fail("cannot read '%s': %s", kn_shown(path), strerror(errno));
    file->shown = strdup(from_input ? "standard input" : path);
    status = file->shown != NULL ? collect(file, stream, requested) : kn_fail("out of memory");
    if (!from_input)
        fclose(stream);
    if (status == KN_GO_ON && file->count == 0)
        return kn_usage_error("'%s' holds no digest line that knverify reads (md5sum or "
                              "sha256sum lines, tagged lines, knverify's own, or the hash lines "
                              "of FTK Imager, ewfacquire, ewfverify, ewfinfo, smrawverify or "
                              "dc3dd)",
                              kn_shown(file->shown));
    return status;
}

void release_check_file(struct check_file *file) {
    size_t i;
    for (i = 0; i < file->count; ++i)
        free(file->lines[i].name);
    free(file->lines);
    free(file->shown);
    memset(file, 0, sizeof *file);
}

/* ---- what each line describes ---- */

enum { DESCRIBES_OTHER = -2, DESCRIBES_BOTH = -3 };

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

/* Whether the line's name is the path: the same text, or the same file name; knverify's text
 * lines give the name as it showed it, escaped. */
static int names(const struct check_line *line, const char *path) {
    if (strcmp(line->name, path) == 0 || strcmp(base_name(line->name), base_name(path)) == 0)
        return 1;
    if (line->segments != 0) {
        const char *shown = kn_shown(path);
        return strcmp(line->name, shown) == 0 ||
               strcmp(base_name(line->name), base_name(shown)) == 0;
    }
    return 0;
}

/* The segment the line names, DESCRIBES_OTHER for none, DESCRIBES_BOTH when its file name is
 * that of several. A path that is a segment's as given wins over a file name alone. */
static int32_t named_segment(const struct check_line *line, const struct check_target *target) {
    int32_t i, found = DESCRIBES_OTHER;
    for (i = 0; i < target->count; ++i)
        if (strcmp(line->name, target->paths[i]) == 0)
            return i;
    for (i = 0; i < target->count; ++i) {
        if (!names(line, target->paths[i]))
            continue;
        if (found != DESCRIBES_OTHER)
            return DESCRIBES_BOTH;
        found = i;
    }
    return found;
}

/* What the line describes: WHOLE_RANGE (the image, or the range its name gives), a segment's
 * index, DESCRIBES_OTHER, or DESCRIBES_BOTH when it could be more than one of them. */
static int32_t describes(const struct check_line *line, const struct check_target *target) {
    int32_t segment;
    int image;
    if (line->name == NULL)
        return WHOLE_RANGE;
    image = target->image != NULL && names(line, target->image);
    if (line->segments < 0)
        return image ? WHOLE_RANGE : DESCRIBES_OTHER; /* knverify's line of standard input */
    if (line->segments > 0) {
        /* knverify's text line names the first segment of what it digested. */
        if (!image && (target->count == 0 || !names(line, target->paths[0])))
            return DESCRIBES_OTHER;
        if (line->segments == target->count || target->count == 0)
            return WHOLE_RANGE;
        return line->segments == 1 && line->from < 0 ? 0 : DESCRIBES_OTHER;
    }
    if (line->from >= 0)
        return image ? WHOLE_RANGE : DESCRIBES_OTHER;
    segment = named_segment(line, target);
    if (segment >= 0 && target->count == 1)
        return WHOLE_RANGE; /* the one segment is the image */
    if (segment >= 0 && image)
        return DESCRIBES_BOTH;
    return image ? WHOLE_RANGE : segment;
}

/* Whether a line of the image describes the range digested. */
static int in_range(const struct check_line *line, const struct check_target *target) {
    return line->from < 0 ? target->whole : line->from == target->start && line->to == target->end;
}

static void show_line(const struct check_file *file, const struct check_line *line) {
    char hex[DIGEST_MAX_HEX];
    to_hex(line->digest, line->algorithm->size, hex);
    if (line->name == NULL)
        kn_fail("  %s:%ld: %s %s", kn_shown(file->shown), line->number, line->algorithm->name, hex);
    else if (line->from >= 0)
        kn_fail("  %s:%ld: %s %s  %s (bytes %" PRId64 " to %" PRId64 ")", kn_shown(file->shown),
                line->number, line->algorithm->name, hex, kn_shown(line->name), line->from,
                line->to);
    else
        kn_fail("  %s:%ld: %s %s  %s", kn_shown(file->shown), line->number, line->algorithm->name,
                hex, kn_shown(line->name));
}

/* The lines of `algorithm` that describe `what`, each classified in kinds[]. */
static void show_lines(const struct check_file *file, const int32_t *kinds, int32_t what,
                       const struct algorithm *algorithm) {
    size_t i;
    for (i = 0; i < file->count; ++i)
        if (kinds[i] == what && (algorithm == NULL || file->lines[i].algorithm == algorithm))
            show_line(file, &file->lines[i]);
}

/* The first line of kind `what` and `algorithm`, and whether another gives a different digest. */
static const struct check_line *one_digest(const struct check_file *file, const int32_t *kinds,
                                           int32_t what, const struct algorithm *algorithm,
                                           int *different) {
    const struct check_line *first = NULL;
    size_t i;
    *different = 0;
    for (i = 0; i < file->count; ++i) {
        const struct check_line *line = &file->lines[i];
        if (kinds[i] != what || line->algorithm != algorithm)
            continue;
        if (first == NULL)
            first = line;
        else if (memcmp(first->digest, line->digest, algorithm->size) != 0)
            *different = 1;
    }
    return first;
}

static int push_line(struct expectations *list, const struct check_file *file,
                     const struct check_line *line, int32_t segment) {
    const size_t length = strlen(file->shown) + 24;
    char *source = malloc(length);
    int failed;
    if (source == NULL)
        return kn_fail("out of memory");
    snprintf(source, length, "%s:%ld", file->shown, line->number);
    failed = push(list, line->algorithm, line->digest, source, segment);
    free(source);
    return failed ? kn_fail("out of memory") : KN_GO_ON;
}

/* For each algorithm and each thing described (the image's range, each segment), its one
 * digest; several different ones stop, listing their lines. */
static int take_described(const struct check_file *file, const struct check_target *target,
                          const int32_t *kinds, struct expectations *list) {
    size_t a;
    int32_t what;
    for (what = WHOLE_RANGE; what < target->count; ++what) {
        for (a = 0; a < algorithm_count; ++a) {
            int different;
            const struct check_line *line =
                one_digest(file, kinds, what, &algorithms[a], &different);
            int status;
            if (line == NULL)
                continue;
            if (different) {
                if (what == WHOLE_RANGE)
                    kn_fail("'%s' gives the image different %s digests; give the one to check "
                            "with --expect:",
                            kn_shown(file->shown), algorithms[a].name);
                else
                    kn_fail("'%s' gives '%s' (segment %" PRId32 ") different %s digests; give "
                            "the one to check with --expect:",
                            kn_shown(file->shown), kn_shown(target->paths[what]), what,
                            algorithms[a].name);
                show_lines(file, kinds, what, &algorithms[a]);
                return KN_EXIT_USAGE;
            }
            if ((status = push_line(list, file, line, what)) != KN_GO_ON)
                return status;
        }
    }
    return KN_GO_ON;
}

/* No line names the image or a segment: an algorithm's one digest is the image's, as a list made
 * for the image under another name gives it; several different ones stop. */
static int take_unnamed(const struct check_file *file, const struct check_target *target,
                        int32_t *kinds, struct expectations *list) {
    size_t a, i;
    for (a = 0; a < algorithm_count; ++a) {
        int different;
        if (one_digest(file, kinds, DESCRIBES_OTHER, &algorithms[a], &different) == NULL ||
            !different)
            continue;
        kn_fail("'%s' holds different %s digests, and none names '%s' or one of its segments; "
                "give the one to check with --expect, or the image's name with --name:",
                kn_shown(file->shown), algorithms[a].name,
                kn_shown(target->image != NULL ? target->image : target->paths[0]));
        show_lines(file, kinds, DESCRIBES_OTHER, &algorithms[a]);
        return KN_EXIT_USAGE;
    }
    for (i = 0; i < file->count; ++i)
        if (kinds[i] == DESCRIBES_OTHER && file->lines[i].from < 0)
            kinds[i] = WHOLE_RANGE;
    return take_described(file, target, kinds, list);
}

/* A file whose lines describe the image or its segments, but not the range digested. */
static int other_range(const struct check_file *file, const struct check_line *line, int segment,
                       const struct check_target *target) {
    const int64_t from = line->from < 0 ? 0 : line->from;
    const int64_t to = line->from < 0 ? target->total : line->to;
    if (segment)
        kn_fail("'%s' holds the digests of segments, which are checked only when the whole set "
                "is digested: leave out --offset and --length:",
                kn_shown(file->shown));
    else
        kn_fail("'%s' holds the %s digest of bytes %" PRId64 " to %" PRId64
                " of the image; digest them with --offset %" PRId64 " --length %" PRId64 ":",
                kn_shown(file->shown), line->algorithm->name, from, to, from, to - from);
    show_line(file, line);
    return KN_EXIT_USAGE;
}

int match_check_file(const struct check_file *file, const struct check_target *target,
                     struct expectations *list) {
    int32_t *kinds = malloc((file->count > 0 ? file->count : 1) * sizeof *kinds);
    const struct check_line *elsewhere = NULL;
    int elsewhere_segment = 0;
    size_t i, described = 0, both = 0;
    int status;
    if (kinds == NULL)
        return kn_fail("out of memory");
    for (i = 0; i < file->count; ++i) {
        /* A segment's line when only a range is digested, or the image's of another range. */
        int skipped;
        kinds[i] = describes(&file->lines[i], target);
        skipped = kinds[i] >= 0 ? !target->whole
                                : kinds[i] == WHOLE_RANGE && !in_range(&file->lines[i], target);
        if (skipped) {
            if (elsewhere == NULL) {
                elsewhere = &file->lines[i];
                elsewhere_segment = kinds[i] >= 0;
            }
            kinds[i] = DESCRIBES_OTHER;
            continue;
        }
        described += kinds[i] != DESCRIBES_OTHER;
        both += kinds[i] == DESCRIBES_BOTH;
    }
    if (both > 0) {
        kn_fail("'%s' names a file that is both a segment and the image '%s'; give the image's "
                "name with --name, or the digest to check with --expect:",
                kn_shown(file->shown), kn_shown(target->image));
        show_lines(file, kinds, DESCRIBES_BOTH, NULL);
        status = KN_EXIT_USAGE;
    } else if (described > 0) {
        status = take_described(file, target, kinds, list);
    } else if (elsewhere != NULL) {
        status = other_range(file, elsewhere, elsewhere_segment, target);
    } else {
        status = take_unnamed(file, target, kinds, list);
    }
    free(kinds);
    return status;
}
