/* The digests the data must have: from --expect ALGO:HEX, and from --check FILE, which holds
 * md5sum/sha256sum lines, tagged lines (sha256sum --tag, openssl dgst), knverify's own lines, or
 * the hash lines of an acquisition log (FTK Imager, ewfacquire and smrawverify, dc3dd). */
#ifndef KNVERIFY_EXPECT_H
#define KNVERIFY_EXPECT_H

#include "common/digest.h"

#include <stddef.h>

struct expectation {
    const struct algorithm *algorithm;
    unsigned char digest[DIGEST_MAX_SIZE];
    char *source; /* where it was given: "--expect", or "FILE:LINE" */
};

struct expectations {
    struct expectation *items;
    size_t count, capacity;
};

void release_expectations(struct expectations *list);

/* One --expect text. 0, or -1 with the usage message written. */
int add_expectation(struct expectations *list, const char *text);

/* The digests of a --check file ("-": standard input). A line names its algorithm, or a bare
 * sum line is read by its length (32 hex digits md5, 40 sha1, 56 sha224, 64 sha256, 96 sha384,
 * 128 sha512) unless `requested` (flags per algorithm, from --digest) names the one other
 * algorithm of that length (xxh128, sha3-256, blake2b-512) without the usual one. When the file
 * holds different digests of one algorithm for several files, the one for `set_name` (its path
 * or its base name) is taken. Answers 0; 1 when the file cannot be read, 2 when it holds no
 * digest or an ambiguous one (the message written). */
int read_check_file(struct expectations *list, const char *path, const char *set_name,
                    const int *requested);

#endif
