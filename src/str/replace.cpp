#include "KN_Tool.h"

#include <cstdlib>
#include <cstring>

extern "C" KN_API void KNReplaceChar2(char *str, char newChar, char oldChar) noexcept {
    // strchr finds a zero oldChar at the terminator, and an oldChar equal to newChar again in
    // every byte just written: neither has anything to replace.
    if (str == nullptr || oldChar == '\0' || newChar == oldChar)
        return;
    // Each search starts at the byte just written, so a zero newChar ends the loop there.
    for (char *p = std::strchr(str, oldChar); p != nullptr; p = std::strchr(p, oldChar))
        *p = newChar;
}

extern "C" KN_API char *KNReplaceChar(const char *str, char newChar, char oldChar) noexcept {
    if (str == nullptr)
        str = "";
    const size_t size = std::strlen(str) + 1;
    char *copy = static_cast<char *>(std::calloc(size, 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, str, size);
    KNReplaceChar2(copy, newChar, oldChar);
    return copy;
}
