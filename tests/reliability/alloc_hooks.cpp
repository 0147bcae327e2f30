/*
 * Puts malloc and its relatives in front of glibc's __libc_ functions. Refuse counts a request and
 * may turn it down, Counted adds a block really obtained to live, and free takes it off again.
 * aligned_alloc and posix_memalign go through memalign, so such a request is counted once.
 */
#include "reliability/alloc_hooks.h"

#include <cerrno>
#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

// The tests that use the hooks are single-threaded.
long failAt = 0;
long attempted = 0;
long live = 0;

bool Refuse() {
    if (failAt == 0)
        return false;
    // With failAt at 3, requests 1 and 2 pass, the third is refused and the fourth passes again,
    // because attempted has moved beyond 3.
    if (++attempted == failAt) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

void *Counted(void *block) {
    if (block != nullptr)
        ++live;
    return block;
}

}  // namespace

namespace kn_test {

void FailAllocationNumber(long n) {
    failAt = n;
    attempted = 0;
}

long AllocationsAttempted() {
    return attempted;
}
long LiveBlocks() {
    return live;
}

}  // namespace kn_test

extern "C" {

void *malloc(size_t size) {
    return Refuse() ? nullptr : Counted(__libc_malloc(size));
}

void *calloc(size_t count, size_t size) {
    return Refuse() ? nullptr : Counted(__libc_calloc(count, size));
}

void *realloc(void *block, size_t size) {
    if (block == nullptr)
        return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    // A resized block is still one block, so live stays unchanged, also when the request is
    // refused and the old block survives.
    return Refuse() ? nullptr : __libc_realloc(block, size);
}

void *memalign(size_t alignment, size_t size) {
    return Refuse() ? nullptr : Counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    void *block = memalign(alignment, size);
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

void free(void *block) {
    if (block != nullptr)
        --live;
    __libc_free(block);
}

}  // extern "C"
