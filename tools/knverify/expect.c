/* Expected digests: --expect, and the line formats of --check files. */
#define _POSIX_C_SOURCE 200809L

#include "expect.h"
#include "knverify.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

void release_expectations(struct expectations *list) {
    size_t i;
    for (i = 0; i < list->count; ++i)
        free(list->items[i].source);
    free(list->items);
    list->items = NULL;
    list->count = list->capacity = 0;
}

static int push(struct expectations *list, const struct algorithm *algorithm,
                const unsigned char *digest, const char *source) {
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
    if (push(list, algorithm, digest, "--expect") != 0)
        return kn_fail("out of memory");
    return KN_GO_ON;
}

/* ---- the line formats ---- */

/* A digest found on a line, with the file name the line gives it (sum and tagged lines). */
struct found {
    const struct algorithm *algorithm;
    unsigned char digest[DIGEST_MAX_SIZE];
    const char *name;
    size_t name_length;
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
    const size_t n = strlen(prefix);
    if (strncasecmp(text, prefix, n) != 0)
        return 0;
    *rest = text + n;
    return 1;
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
    found->algorithm = algorithm;
    found->name = NULL;
    return 1;
}

/* "MD5 checksum:    HEX" (FTK Imager; ": verified" after it in its verification part) and
 * "MD5 hash calculated over data:  HEX" (ewfacquire, ewfverify, smrawverify). */
static int log_line(const char *line, struct found *found) {
    const char *text = skip_blanks(line);
    const char *space = strchr(text, ' '), *rest;
    const struct algorithm *algorithm;
    if (space == NULL || (algorithm = tagged(text, (size_t)(space - text))) == NULL)
        return 0;
    if (starts_with(space, " checksum:", &rest))
        return hex_to_end(skip_blanks(rest), algorithm, ":", found) ||
               hex_to_end(skip_blanks(rest), algorithm, ": verified", found);
    if (starts_with(space, " hash calculated over data:", &rest))
        return hex_to_end(skip_blanks(rest), algorithm, NULL, found);
    return 0;
}

/* dc3dd's results: "   HEX (md5)", one line per hash, indented; in the results of an output
 * file it verified, "   [ok] HEX (md5)". Its other marks (a mismatch) are passed over: the
 * input's lines hold the acquisition's digests. */
static int dc3dd_line(const char *line, struct found *found) {
    const char *text = skip_blanks(line);
    if (strncmp(text, "[ok] ", 5) == 0)
        text += 5;
    const size_t n = hex_run(text);
    const char *open = text + n, *close;
    const struct algorithm *algorithm;
    if (n == 0 || open[0] != ' ' || open[1] != '(' || (close = strchr(open, ')')) == NULL ||
        *skip_blanks(close + 1) != '\0')
        return 0;
    algorithm = tagged(open + 2, (size_t)(close - open - 2));
    if (algorithm == NULL || parse_hex(text, n, algorithm->size, found->digest) != 0)
        return 0;
    found->algorithm = algorithm;
    found->name = NULL;
    return 1;
}

/* "SHA256 (NAME) = HEX" (sha256sum --tag, b2sum --tag, xxhsum --tag) and "SHA2-256(NAME)= HEX"
 * (openssl dgst). */
static int tagged_line(const char *line, struct found *found) {
    const char *open = strchr(line, '('), *equals = strrchr(line, '=');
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
    tag_length = (size_t)(open - line);
    while (tag_length > 0 && line[tag_length - 1] == ' ')
        --tag_length;
    hex = skip_blanks(equals + 1);
    algorithm = tagged(line, tag_length);
    if (algorithm == NULL || !hex_to_end(hex, algorithm, NULL, found))
        return 0;
    found->name = open + 1;
    found->name_length = (size_t)(close - open - 1);
    return 1;
}

/* knverify's own "ALGO  HEX  NAME (N segments, BYTES bytes)". */
static int own_line(const char *line, struct found *found) {
    const char *gap = strstr(line, "  ");
    const struct algorithm *algorithm;
    size_t n;
    if (gap == NULL || (algorithm = find_algorithm(line, (size_t)(gap - line))) == NULL)
        return 0;
    n = hex_run(gap + 2);
    if (parse_hex(gap + 2, n, algorithm->size, found->digest) != 0 ||
        strncmp(gap + 2 + n, "  ", 2) != 0)
        return 0;
    found->algorithm = algorithm;
    found->name = NULL;
    return 1;
}

/* The usual algorithm of each length of a bare sum line, and the other one of that length. */
static const struct {
    size_t size;
    const char *usual, *other;
} by_size[] = {
    {16, "md5", "xxh128"},      {20, "sha1", NULL},   {28, "sha224", NULL},
    {32, "sha256", "sha3-256"}, {48, "sha384", NULL}, {64, "sha512", "blake2b-512"},
};

static const struct algorithm *by_length(size_t hex_digits, const int *requested) {
    size_t i;
    for (i = 0; i < sizeof by_size / sizeof by_size[0]; ++i) {
        const struct algorithm *usual, *other;
        if (2 * by_size[i].size != hex_digits)
            continue;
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

/* "HEX  NAME" or "HEX *NAME" (md5sum, sha256sum, b2sum, xxhsum); a leading backslash marks an
 * escaped name, as coreutils writes names with newlines. */
static int sum_line(const char *line, const int *requested, struct found *found) {
    const char *text = line[0] == '\\' ? line + 1 : line;
    const size_t n = hex_run(text);
    const struct algorithm *algorithm = by_length(n, requested);
    if (algorithm == NULL || text[n] != ' ' || (text[n + 1] != ' ' && text[n + 1] != '*') ||
        text[n + 2] == '\0' || parse_hex(text, n, algorithm->size, found->digest) != 0)
        return 0;
    found->algorithm = algorithm;
    found->name = text + n + 2;
    found->name_length = strlen(found->name);
    return 1;
}

static int read_line(const char *line, const int *requested, struct found *found) {
    return own_line(line, found) || log_line(line, found) || dc3dd_line(line, found) ||
           tagged_line(line, found) || sum_line(line, requested, found);
}

/* ---- choosing among a file's digests ---- */

struct candidate {
    struct found found;
    char *name; /* a copy, or NULL */
    long line;
};

static int names_the_set(const struct candidate *c, const char *set_name) {
    const char *base = strrchr(set_name, '/');
    const char *name_base;
    if (c->name == NULL)
        return 0;
    name_base = strrchr(c->name, '/');
    name_base = name_base != NULL ? name_base + 1 : c->name;
    base = base != NULL ? base + 1 : set_name;
    return strcmp(c->name, set_name) == 0 || strcmp(name_base, base) == 0;
}

/* For each algorithm: its one digest, or the set's among several different ones. */
static int choose(struct expectations *list, const char *path, const struct candidate *all,
                  size_t count, const char *set_name) {
    size_t a, i;
    for (a = 0; a < algorithm_count; ++a) {
        const struct candidate *chosen = NULL;
        int different = 0, named = 0;
        char source[64];
        for (i = 0; i < count; ++i) {
            if (all[i].found.algorithm != &algorithms[a])
                continue;
            if (chosen == NULL)
                chosen = &all[i];
            else if (memcmp(chosen->found.digest, all[i].found.digest, algorithms[a].size) != 0)
                different = 1;
        }
        if (chosen == NULL)
            continue;
        if (different) {
            const struct candidate *first = chosen;
            chosen = NULL;
            for (i = 0; i < count; ++i) {
                if (all[i].found.algorithm != &algorithms[a] || !names_the_set(&all[i], set_name))
                    continue;
                if (chosen != NULL &&
                    memcmp(chosen->found.digest, all[i].found.digest, algorithms[a].size) != 0)
                    named = 2;
                else if (chosen == NULL)
                    chosen = &all[i];
            }
            if (chosen == NULL || named == 2) {
                kn_fail("%s holds different %s digests (line %ld and others) and none for '%s' "
                        "alone; give the one to check with --expect",
                        kn_shown(path), algorithms[a].name, first->line, kn_shown(set_name));
                return KN_EXIT_USAGE;
            }
        }
        snprintf(source, sizeof source, ":%ld", chosen->line);
        {
            const size_t length = strlen(path) + strlen(source) + 1;
            char *where = malloc(length);
            int failed;
            if (where == NULL)
                return kn_fail("out of memory");
            snprintf(where, length, "%s%s", path, source);
            failed = push(list, &algorithms[a], chosen->found.digest, where);
            free(where);
            if (failed)
                return kn_fail("out of memory");
        }
    }
    return 0;
}

static void release_candidates(struct candidate *all, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i)
        free(all[i].name);
    free(all);
}

/* Every digest line of the file. */
static int collect(FILE *file, const char *path, const int *requested, struct candidate **all,
                   size_t *count) {
    char *line = NULL;
    size_t size = 0, capacity = 0;
    ssize_t length;
    long number = 0;
    *all = NULL;
    *count = 0;
    while ((length = getline(&line, &size, file)) >= 0) {
        struct found found;
        ++number;
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = '\0';
        if ((size_t)length != strlen(line) || !read_line(line, requested, &found))
            continue;
        if (*count == capacity) {
            struct candidate *more;
            capacity = capacity == 0 ? 16 : 2 * capacity;
            more = realloc(*all, capacity * sizeof *more);
            if (more == NULL)
                break;
            *all = more;
        }
        (*all)[*count].found = found;
        (*all)[*count].line = number;
        (*all)[*count].name = found.name != NULL ? strndup(found.name, found.name_length) : NULL;
        if (found.name != NULL && (*all)[*count].name == NULL)
            break;
        ++*count;
    }
    free(line);
    if (ferror(file))
        return kn_fail("cannot read '%s': %s", kn_shown(path), strerror(errno));
    if (!feof(file))
        return kn_fail("out of memory");
    return 0;
}

int read_check_file(struct expectations *list, const char *path, const char *set_name,
                    const int *requested) {
    const int from_input = strcmp(path, "-") == 0;
    FILE *file = from_input ? stdin : fopen(path, "r");
    struct candidate *all;
    size_t count;
    int status;
    if (file == NULL)
        return kn_fail("cannot read '%s': %s", kn_shown(path), strerror(errno));
    status = collect(file, path, requested, &all, &count);
    if (!from_input)
        fclose(file);
    if (status == 0 && count == 0) {
        kn_fail("'%s' holds no digest line that knverify reads (md5sum or sha256sum lines, "
                "tagged lines, or the hash lines of FTK Imager, ewfacquire, smrawverify or "
                "dc3dd)",
                kn_shown(path));
        status = KN_EXIT_USAGE;
    }
    if (status == 0)
        status = choose(list, from_input ? "standard input" : path, all, count, set_name);
    release_candidates(all, count);
    return status;
}
