// The string an entry point hands back as a new block. Never installed.
#pragma once

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

// Calls make() for the text and answers it as a new block of the C allocator (the caller
// releases it with KNCallStdFree); NULL with errno ENOMEM when memory runs out, in make() or for
// the block.
template <typename Make>
char *NewString(Make make) noexcept {
    try {
        const std::string text = make();
        char *copy = strdup(text.c_str());
        if (copy == nullptr)
            errno = ENOMEM;
        return copy;
    } catch (const std::exception &) {  // std::bad_alloc
        errno = ENOMEM;
    }
    return nullptr;
}
