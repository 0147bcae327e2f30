/* The digests the hosts compute (knverify, knacquire): their names, and one running computation
 * of each behind a common interface, so that the pipeline feeds them all alike. */
#ifndef KN_COMMON_DIGEST_H
#define KN_COMMON_DIGEST_H

#include <stddef.h>
#include <stdint.h>

enum { DIGEST_MAX_SIZE = 64, DIGEST_MAX_HEX = 2 * DIGEST_MAX_SIZE + 1, ALGORITHM_COUNT = 9 };

struct algorithm {
    const char *name;     /* as the hosts name it: "md5", "sha3-256", ... */
    const char *provider; /* the name libcrypto fetches it by; NULL for xxh128 */
    size_t size;          /* bytes of the digest */
};

/* Every algorithm knverify knows, in the order it lists them. */
extern const struct algorithm algorithms[];
extern const size_t algorithm_count;

/* The algorithm of that name (case does not matter), or NULL. */
const struct algorithm *find_algorithm(const char *name, size_t length);

/* Prepares every algorithm for use by any thread; 0, or -1 with a message written when an
 * algorithm cannot be had here (xxh128 without libxxhash, a libcrypto without one). Only the
 * algorithms marked in `wanted` (indexes into algorithms[]) are prepared. */
int prepare_algorithms(const int *wanted);

/* One running computation, owned by one thread at a time. */
struct digest;

struct digest *digest_new(const struct algorithm *algorithm);
void digest_free(struct digest *digest);
/* Starts afresh. 0, or -1 when libcrypto fails. */
int digest_reset(struct digest *digest);
int digest_update(struct digest *digest, const unsigned char *bytes, size_t count);
/* Writes the digest's `size` bytes to out; the computation must be reset before more data. */
int digest_finish(struct digest *digest, unsigned char *out);

/* Lower-case hex of size bytes into text, which holds 2 * size + 1. */
void to_hex(const unsigned char *bytes, size_t size, char *text);

/* The value of a hex digit (either case), or -1. */
int hex_value(char c);

/* Reads hex of exactly `size` bytes (either case) from text[0..length); 0 or -1. */
int parse_hex(const char *text, size_t length, size_t size, unsigned char *out);

#endif
