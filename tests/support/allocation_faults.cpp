#include "support/allocation_faults.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>

// The real allocators: the sanitizer runtime's when it is loaded (weak: null without one), else
// the C library's.
extern "C" {
void *__interceptor_malloc(size_t size) __attribute__((weak));
void *__interceptor_calloc(size_t count, size_t size) __attribute__((weak));
void *__interceptor_realloc(void *block, size_t size) __attribute__((weak));
void *__interceptor_memalign(size_t alignment, size_t size) __attribute__((weak));
void __interceptor_free(void *block) __attribute__((weak));
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

// A sanitizer runtime allocates before its own start-up is done, when instrumented code would
// fault: this path stays uninstrumented, and counts with plain atomic operations of its own.
#define KN_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "thread")))

namespace {

enum class Kind { kMalloc, kCalloc, kRealloc, kMemalign };

// What is armed: the allocation that fails is the failAt-th (1-based) of those counted, counting
// calloc alone or every kind; 0: none fails.
long failAt = 0;
bool callocOnly = false;
// Only the thread that armed it sees failures: a thread the code under test starts is made
// partly by the sanitizer runtime, which stops the process when an allocation of its own fails.
pthread_t armedBy;
long attempted = 0;
long live = 0;

KN_UNINSTRUMENTED long Load(const long &counter) {
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

KN_UNINSTRUMENTED long Add(long &counter, long amount) {
    return __atomic_add_fetch(&counter, amount, __ATOMIC_RELAXED);
}

KN_UNINSTRUMENTED void Arm(long n, bool calloc) {
    __atomic_store_n(&failAt, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&attempted, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&callocOnly, calloc, __ATOMIC_RELAXED);
    __atomic_store_n(&armedBy, pthread_self(), __ATOMIC_RELAXED);
    __atomic_store_n(&failAt, n, __ATOMIC_SEQ_CST);
}

// Whether this call is the one to fail; counts it when it is of the kind counted.
KN_UNINSTRUMENTED bool Refuse(Kind kind) {
    const long at = Load(failAt);
    if (at == 0 || (__atomic_load_n(&callocOnly, __ATOMIC_RELAXED) && kind != Kind::kCalloc))
        return false;
    if (!pthread_equal(pthread_self(), __atomic_load_n(&armedBy, __ATOMIC_RELAXED)))
        return false;
    if (Add(attempted, 1) != at)
        return false;
    errno = ENOMEM;
    return true;
}

KN_UNINSTRUMENTED void *Counted(void *block) {
    if (block != nullptr)
        Add(live, 1);
    return block;
}

}  // namespace

extern "C" {

KN_UNINSTRUMENTED void *malloc(size_t size) noexcept {
    if (Refuse(Kind::kMalloc))
        return nullptr;
    return Counted(__interceptor_malloc ? __interceptor_malloc(size) : __libc_malloc(size));
}

KN_UNINSTRUMENTED void *calloc(size_t count, size_t size) noexcept {
    if (Refuse(Kind::kCalloc))
        return nullptr;
    return Counted(__interceptor_calloc ? __interceptor_calloc(count, size)
                                        : __libc_calloc(count, size));
}

KN_UNINSTRUMENTED void free(void *block) noexcept {
    if (block != nullptr)
        Add(live, -1);
    if (__interceptor_free)
        __interceptor_free(block);
    else
        __libc_free(block);
}

KN_UNINSTRUMENTED void *realloc(void *block, size_t size) noexcept {
    if (block == nullptr)
        return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    if (Refuse(Kind::kRealloc))
        return nullptr;
    return __interceptor_realloc ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}

KN_UNINSTRUMENTED void *memalign(size_t alignment, size_t size) noexcept {
    if (Refuse(Kind::kMemalign))
        return nullptr;
    return Counted(__interceptor_memalign ? __interceptor_memalign(alignment, size)
                                          : __libc_memalign(alignment, size));
}

KN_UNINSTRUMENTED void *aligned_alloc(size_t alignment, size_t size) noexcept {
    return memalign(alignment, size);
}

KN_UNINSTRUMENTED int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    void *block = memalign(alignment, size);
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

}  // extern "C"

namespace kn_test {

CallocFailure::CallocFailure(int skip) {
    Arm(skip + 1, true);
}

CallocFailure::~CallocFailure() {
    Arm(0, false);
}

bool CallocFailure::Triggered() const {
    return Load(attempted) >= Load(failAt) && Load(failAt) > 0;
}

void FailAllocationNumber(long n) {
    Arm(n, false);
}

long AllocationsAttempted() {
    return Load(attempted);
}

long LiveBlocks() {
    return Load(live);
}

}  // namespace kn_test
