#include "KN_Tool.h"

#include <cstdlib>
#include <cstring>

// A null argument reads as the empty string, so a failed inner call cannot crash the caller.
extern "C" KN_API char *KNConcatStr(const char *first, const char *second) noexcept {
    const size_t firstLength = first ? std::strlen(first) : 0;
    const size_t secondLength = second ? std::strlen(second) : 0;
    if (secondLength >= SIZE_MAX - firstLength)
        return nullptr;
    char *joined = static_cast<char *>(std::calloc(firstLength + secondLength + 1, 1));
    if (joined == nullptr)
        return nullptr;
    if (firstLength)
        std::memcpy(joined, first, firstLength);
    if (secondLength)
        std::memcpy(joined + firstLength, second, secondLength);
    return joined;
}
