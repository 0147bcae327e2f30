// Interposing a C library function: a test binary that defines a function of the C library
// (read, stat64, readdir64...) has the dynamic linker bind every call in the process to it, the
// library's calls included. The definition plants its fault or counts the call, then passes the
// call on to the next definition in the search order: the C library's, or a sanitizer's, which
// must keep seeing every call.
//
//     extern "C" ssize_t read(int fd, void *buffer, size_t size) {
//         static const auto next = KN_TEST_NEXT(read);
//         ...
//         return next(fd, buffer, size);
//     }
//
// A binary that interposes a call is a binary of its own (see kn_add_test), so that the fault
// reaches only the tests written for it.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kn_test {

// The next definition of `name` after the calling binary's own, as a pointer of type Function.
// A name that nothing else defines ends the process with a message: the interposer would
// otherwise call a null pointer at its first use.
template <typename Function>
Function Next(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        static const char prefix[] = "interpose: no next definition of ";
        if (write(STDERR_FILENO, prefix, sizeof prefix - 1) < 0 ||
            write(STDERR_FILENO, name, std::strlen(name)) < 0 || write(STDERR_FILENO, "\n", 1)) {
        }
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

}  // namespace kn_test

// The next definition of a function that the calling file interposes under the same name, typed
// as the function's own declaration.
#define KN_TEST_NEXT(function) kn_test::Next<decltype(&::function)>(#function)
