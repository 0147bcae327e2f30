#include "support/allocation_faults.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifdef KN_ALLOCATION_FAULTS_PRELOAD
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#endif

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
// (Preloaded into a host, every thread of it does: no sanitizer runs there.)
pthread_t armedBy;
bool anyThread = false;
long attempted = 0;
long live = 0;

// The code whose allocations count, as address ranges; none: every caller's.
struct Range {
    uintptr_t begin, end;
};
Range counted[16];
int countedRanges = 0;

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

KN_UNINSTRUMENTED bool FromCountedCode(const void *caller) {
    if (countedRanges == 0)
        return true;
    const auto address = reinterpret_cast<uintptr_t>(caller);
    for (int i = 0; i < countedRanges; ++i)
        if (address >= counted[i].begin && address < counted[i].end)
            return true;
    return false;
}

void Refused();  // what the host's way of arming it records; nothing in a test binary

// Whether this call, made from `caller`, is the one to fail; counts it when it is of the kind
// counted.
KN_UNINSTRUMENTED bool Refuse(Kind kind, const void *caller) {
    const long at = Load(failAt);
    if (at == 0 || (__atomic_load_n(&callocOnly, __ATOMIC_RELAXED) && kind != Kind::kCalloc))
        return false;
    if (!anyThread && !pthread_equal(pthread_self(), __atomic_load_n(&armedBy, __ATOMIC_RELAXED)))
        return false;
    if (!FromCountedCode(caller) || Add(attempted, 1) != at)
        return false;
    Refused();
    errno = ENOMEM;
    return true;
}

KN_UNINSTRUMENTED void *Counted(void *block) {
    if (block != nullptr)
        Add(live, 1);
    return block;
}

KN_UNINSTRUMENTED void *Allocate(size_t size, const void *caller) {
    if (Refuse(Kind::kMalloc, caller))
        return nullptr;
    return Counted(__interceptor_malloc ? __interceptor_malloc(size) : __libc_malloc(size));
}

KN_UNINSTRUMENTED void Release(void *block) {
    if (block != nullptr)
        Add(live, -1);
    if (__interceptor_free)
        __interceptor_free(block);
    else
        __libc_free(block);
}

KN_UNINSTRUMENTED void *AllocateAligned(size_t alignment, size_t size, const void *caller) {
    if (Refuse(Kind::kMemalign, caller))
        return nullptr;
    return Counted(__interceptor_memalign ? __interceptor_memalign(alignment, size)
                                          : __libc_memalign(alignment, size));
}

}  // namespace

extern "C" {

KN_UNINSTRUMENTED void *malloc(size_t size) noexcept {
    return Allocate(size, __builtin_return_address(0));
}

KN_UNINSTRUMENTED void *calloc(size_t count, size_t size) noexcept {
    if (Refuse(Kind::kCalloc, __builtin_return_address(0)))
        return nullptr;
    return Counted(__interceptor_calloc ? __interceptor_calloc(count, size)
                                        : __libc_calloc(count, size));
}

KN_UNINSTRUMENTED void free(void *block) noexcept {
    Release(block);
}

KN_UNINSTRUMENTED void *realloc(void *block, size_t size) noexcept {
    if (block == nullptr)
        return Allocate(size, __builtin_return_address(0));
    if (size == 0) {
        Release(block);
        return nullptr;
    }
    if (Refuse(Kind::kRealloc, __builtin_return_address(0)))
        return nullptr;
    return __interceptor_realloc ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}

KN_UNINSTRUMENTED void *memalign(size_t alignment, size_t size) noexcept {
    return AllocateAligned(alignment, size, __builtin_return_address(0));
}

KN_UNINSTRUMENTED void *aligned_alloc(size_t alignment, size_t size) noexcept {
    return AllocateAligned(alignment, size, __builtin_return_address(0));
}

KN_UNINSTRUMENTED int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    void *block = AllocateAligned(alignment, size, __builtin_return_address(0));
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

}  // extern "C"

#ifdef KN_ALLOCATION_FAULTS_PRELOAD

// Preloaded into a host program (LD_PRELOAD; tests/tools/CMakeLists.txt builds it so):
//   KN_FAIL_ALLOCATION=N   the nth allocation that the program's own code (the executable and
//                          libKN_Tool) asks for fails, with ENOMEM, in whichever thread; strdup
//                          and strndup count as the program's when it calls them;
//   KN_ALLOCATION_LOG=PATH when it has failed, the line "refused" is appended to PATH.
// What the C library and the other libraries allocate for themselves never fails. A host of the
// coverage build stops the failures (kn_allocation_faults_disarm) before gcov writes its counters
// from the program's own code (scripts/lib/gcov_exit.c).

namespace {

int RecordCountedCode(struct dl_phdr_info *info, size_t, void *) {
    const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    if (!program && std::strstr(info->dlpi_name, "libKN_Tool.so") == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && countedRanges < 16; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0)
            counted[countedRanges++] = {info->dlpi_addr + header.p_vaddr,
                                        info->dlpi_addr + header.p_vaddr + header.p_memsz};
    }
    return 0;
}

__attribute__((constructor)) void ArmFromTheEnvironment() {
    const char *n = std::getenv("KN_FAIL_ALLOCATION");
    if (n == nullptr)
        return;
    dl_iterate_phdr(RecordCountedCode, nullptr);
    anyThread = true;
    Arm(std::atol(n), false);
}

void Refused() {
    const char *path = std::getenv("KN_ALLOCATION_LOG");
    const int fd =
        path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    if (fd < 0)
        return;
    if (write(fd, "refused\n", 8) < 0) {
    }
    close(fd);
}

KN_UNINSTRUMENTED char *Copy(const char *text, size_t length, const void *caller) {
    char *copy = static_cast<char *>(Allocate(length + 1, caller));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void kn_allocation_faults_disarm(void) {
    Arm(0, false);
}

char *strdup(const char *text) noexcept {
    return Copy(text, std::strlen(text), __builtin_return_address(0));
}

char *strndup(const char *text, size_t most) noexcept {
    return Copy(text, strnlen(text, most), __builtin_return_address(0));
}

}  // extern "C"

#else

namespace {
void Refused() {}
}  // namespace

#endif  // KN_ALLOCATION_FAULTS_PRELOAD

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
