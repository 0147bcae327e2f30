#include "support/fail_calloc.h"

#include <cerrno>
#include <cstddef>

// The real allocators: the sanitizer runtime's when it is loaded, else the C library's.
extern "C" void *__interceptor_calloc(size_t count, size_t size) __attribute__((weak));
extern "C" void *__libc_calloc(size_t count, size_t size);

// The sanitizer runtime calls calloc before its own start-up is done, when instrumented code
// would fault: this path stays uninstrumented and uses plain variables.
#define KN_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

namespace {

int callsBeforeFailure = -1;  // -1: unarmed
bool failureHappened = false;

KN_UNINSTRUMENTED bool FailThisCall() {
    if (callsBeforeFailure < 0)
        return false;
    if (callsBeforeFailure-- > 0)
        return false;
    failureHappened = true;  // the counter is now -1: fail only once
    return true;
}

}  // namespace

extern "C" KN_UNINSTRUMENTED void *calloc(size_t count, size_t size) noexcept {
    if (FailThisCall()) {
        errno = ENOMEM;  // as a real refusal: the C library's own callers rely on it
        return nullptr;
    }
    return __interceptor_calloc ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

namespace kn_test {

CallocFailure::CallocFailure(int skip) {
    failureHappened = false;
    callsBeforeFailure = skip;
}

CallocFailure::~CallocFailure() {
    callsBeforeFailure = -1;
}

bool CallocFailure::Triggered() const {
    return failureHappened;
}

}  // namespace kn_test
