/* The digests: libcrypto's EVP interface for the cryptographic ones, libxxhash for xxh128. */
#define _POSIX_C_SOURCE 200809L

#include "common/digest.h"

#include "common/host.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#if KN_HAVE_XXHASH
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Computes named digests through one interface over two libraries: a row with a libcrypto name
   runs on an EVP context, a row with NULL on an XXH3 128-bit state. prepare_algorithms has to run
   first for the EVP rows, because digest_reset takes its EVP_MD from the slot that call filled. A
   computation then goes through digest_new, digest_reset, digest_update as often as needed,
   digest_finish and digest_free; digest_new alone does not start the hash. These rows, the fetched
   slots and the caller's wanted flags share one index, so their order must stay in step. */
const struct algorithm algorithms[] = {
    {"md5", "MD5", 16},           {"sha1", "SHA1", 20},
    {"sha224", "SHA224", 28},     {"sha256", "SHA256", 32},
    {"sha384", "SHA384", 48},     {"sha512", "SHA512", 64},
    {"sha3-256", "SHA3-256", 32}, {"blake2b-512", "BLAKE2B-512", 64},
    {"xxh128", NULL, 16},
};
const size_t algorithm_count = sizeof algorithms / sizeof algorithms[0];

/* Fetched once, before any thread starts; an EVP_MD is then shared read-only. */
static EVP_MD *fetched[ALGORITHM_COUNT];
/* The table and the constant agree. */
typedef char
    algorithm_count_agrees[sizeof algorithms / sizeof algorithms[0] == ALGORITHM_COUNT ? 1 : -1];

/* The name needs no terminator, since its length comes with it. Comparing lengths first rules out
   prefixes: strncasecmp alone would let "sha" match "sha1". */
const struct algorithm *find_algorithm(const char *name, size_t length) {
    size_t i;
    for (i = 0; i < algorithm_count; ++i)
        if (strlen(algorithms[i].name) == length &&
            strncasecmp(algorithms[i].name, name, length) == 0)
            return &algorithms[i];
    return NULL;
}

static void crypto_error(const char *what, const char *name) {
    char reason[256];
    const unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, reason, sizeof reason);
    else
        strcpy(reason, "no reason given");
    kn_fail("%s %s: %s", what, name, reason);
    /* ERR_get_error took only the earliest entry; dropping the rest keeps a later message from
       reporting a stale reason. */
    ERR_clear_error();
}

/* Stops at the first algorithm that fails. Those fetched before it stay in their slots, and a
   later call skips them. */
int prepare_algorithms(const int *wanted) {
    size_t i;
    for (i = 0; i < algorithm_count; ++i) {
        if (!wanted[i] || fetched[i] != NULL)
            continue;
        if (algorithms[i].provider == NULL) {
#if !KN_HAVE_XXHASH
            kn_fail("%s is not available: %s was built without libxxhash (install "
                    "libxxhash-dev and build it again)",
                    algorithms[i].name, kn_host_name());
            return -1;
#endif
            /* An xxh128 computation needs no shared object, so its slot stays NULL. */
            continue;
        }
        fetched[i] = EVP_MD_fetch(NULL, algorithms[i].provider, NULL);
        if (fetched[i] == NULL) {
            crypto_error("libcrypto does not provide", algorithms[i].name);
            return -1;
        }
    }
    return 0;
}

/* evp doubles as the selector: non-NULL means libcrypto does the work, NULL means the XXH3 state
   does. */
struct digest {
    const struct algorithm *algorithm;
    EVP_MD_CTX *evp;
#if KN_HAVE_XXHASH
    XXH3_state_t *xxh;
#endif
};

struct digest *digest_new(const struct algorithm *algorithm) {
    /* Zeroed memory leaves the pointer of the unused library NULL, which the later calls test. */
    struct digest *digest = calloc(1, sizeof *digest);
    if (digest == NULL)
        return NULL;
    digest->algorithm = algorithm;
    if (algorithm->provider != NULL) {
        digest->evp = EVP_MD_CTX_new();
        if (digest->evp == NULL) {
            free(digest);
            return NULL;
        }
    } else {
#if KN_HAVE_XXHASH
        digest->xxh = XXH3_createState();
        if (digest->xxh == NULL) {
            free(digest);
            return NULL;
        }
#else
        /* Without libxxhash the caller gets the same NULL as when memory runs out. */
        free(digest);
        return NULL;
#endif
    }
    return digest;
}

void digest_free(struct digest *digest) {
    if (digest == NULL)
        return;
    EVP_MD_CTX_free(digest->evp);
#if KN_HAVE_XXHASH
    XXH3_freeState(digest->xxh);
#endif
    free(digest);
}

int digest_reset(struct digest *digest) {
    if (digest->evp != NULL) {
        /* The subtraction gives the row number, so algorithm must point into algorithms[] itself,
           not at a copy: sha256 is row 3 and takes fetched[3]. */
        const EVP_MD *md = fetched[digest->algorithm - algorithms];
        return EVP_DigestInit_ex2(digest->evp, md, NULL) == 1 ? 0 : -1;
    }
#if KN_HAVE_XXHASH
    return XXH3_128bits_reset(digest->xxh) == XXH_OK ? 0 : -1;
#else
    return -1;
#endif
}

int digest_update(struct digest *digest, const unsigned char *bytes, size_t count) {
    /* An empty piece succeeds before either library is called, so bytes is not looked at. */
    if (count == 0)
        return 0;
    if (digest->evp != NULL)
        return EVP_DigestUpdate(digest->evp, bytes, count) == 1 ? 0 : -1;
#if KN_HAVE_XXHASH
    return XXH3_128bits_update(digest->xxh, bytes, count) == XXH_OK ? 0 : -1;
#else
    return -1;
#endif
}

int digest_finish(struct digest *digest, unsigned char *out) {
    if (digest->evp != NULL) {
        unsigned int size = 0;
        /* The size libcrypto reports must equal the table's, since callers size their buffers and
           hex text by the table. */
        return EVP_DigestFinal_ex(digest->evp, out, &size) == 1 && size == digest->algorithm->size
                   ? 0
                   : -1;
    }
#if KN_HAVE_XXHASH
    {
        /* The canonical form is big-endian, as xxhsum prints it. */
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(digest->xxh));
        /* These are 16 bytes, the size the table gives for xxh128. */
        memcpy(out, canonical.digest, sizeof canonical.digest);
        return 0;
    }
#else
    (void)out;
    return -1;
#endif
}

void to_hex(const unsigned char *bytes, size_t size, char *text) {
    static const char digits[] = "0123456789abcdef";
    size_t i;
    for (i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * size] = '\0';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The length test comes first, so the loop never reads past text. When a bad digit stops it, the
   bytes before that digit are already in out. */
int parse_hex(const char *text, size_t length, size_t size, unsigned char *out) {
    size_t i;
    if (length != 2 * size)
        return -1;
    for (i = 0; i < size; ++i) {
        const int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return -1;
        /* "A7" gives 10 << 4 | 7, which is 167. */
        out[i] = (unsigned char)(high << 4 | low);
    }
    return 0;
}
