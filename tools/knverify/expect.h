/* The digests the data must have: from --expect ALGO:HEX, and from --check FILE, which holds
 * md5sum/sha256sum lines, tagged lines (sha256sum --tag, openssl dgst), knverify's own lines
 * (text, sum and JSON), or the hash lines of an acquisition log (FTK Imager, ewfacquire,
 * ewfverify, ewfexport, ewfinfo, smrawverify, dc3dd).
 *
 * A check file is read in two steps: read_check_file takes every digest line before the set is
 * opened, and match_check_file, once the set and the range are known, says what each line
 * describes: one segment of the set (it names the segment, by its path or its file name), the
 * image (it names the image, or it is a log that names no file), or something else. */
#ifndef KNVERIFY_EXPECT_H
#define KNVERIFY_EXPECT_H

#include "common/digest.h"

#include <stddef.h>
#include <stdint.h>

enum { WHOLE_RANGE = -1 };

struct expectation {
    const struct algorithm *algorithm;
    unsigned char digest[DIGEST_MAX_SIZE];
    char *source;    /* where it was given: "--expect", or "FILE:LINE" */
    int32_t segment; /* WHOLE_RANGE: the range digested; else the segment it describes */
};

struct expectations {
    struct expectation *items;
    size_t count, capacity;
};

void release_expectations(struct expectations *list);

/* One --expect text: a digest of the range digested. KN_GO_ON, or the exit status once the
 * message is written. */
int add_expectation(struct expectations *list, const char *text);

/* A digest line of a check file. */
struct check_line {
    const struct algorithm *algorithm;
    unsigned char digest[DIGEST_MAX_SIZE];
    char *name;   /* the file it names, or NULL for a log's line, which names none */
    int64_t from; /* the range the line gives after its name ("(bytes 0 to 512)"), or -1 */
    int64_t to;
    int32_t segments; /* for knverify's text lines, the count of segments they give (-1 for
                       * standard input); else 0 */
    long number;      /* its line in the file */
};

struct check_file {
    char *shown; /* the path for messages: "standard input" for "-" */
    struct check_line *lines;
    size_t count, capacity;
};

/* Every digest line of the --check file `path` ("-": standard input). A line names its
 * algorithm, or a bare sum line is read by its length (32 hex digits md5, 40 sha1, 56 sha224,
 * 64 sha256, 96 sha384, 128 sha512) unless `requested` (flags per algorithm, from --digest)
 * names the one other algorithm of that length (xxh128, sha3-256, blake2b-512) without the
 * usual one. KN_GO_ON; KN_EXIT_FAILURE when the file cannot be read; KN_EXIT_USAGE when it holds
 * no digest line, or a line of more than 64 KiB (no list or log has one). Messages written. */
int read_check_file(struct check_file *file, const char *path, const int *requested);
void release_check_file(struct check_file *file);

/* What the checked data is. */
struct check_target {
    char *const *paths; /* the segments, as given */
    int32_t count;      /* 0 for standard input, which has no segments */
    const char *image;  /* the image's name: --name, or the set's name beside its first part */
    int64_t start, end; /* the range digested */
    int64_t total;      /* the stream's size; -1 for standard input */
    int whole;          /* the range is the whole stream */
};

/* Adds to list the digests of the file's lines that describe the target: for each algorithm,
 * the image's (or the range's) digest, and each segment's. When no line names the target and
 * the file holds one digest of an algorithm, that is the image's (a list made for the image
 * under another name). KN_GO_ON, or KN_EXIT_USAGE once the message is written, listing the
 * lines, when a line could describe more than one thing, when lines give one thing different
 * digests, or when none of several different digests describes the target. */
int match_check_file(const struct check_file *file, const struct check_target *target,
                     struct expectations *list);

#endif
