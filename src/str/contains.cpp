/*
 * Searches a for b, byte for byte.
 */
#include "KN_Tool.h"

#include <cstring>

extern "C" KN_API int32_t KNIsAExistInB(const char *a, const char *b) noexcept {
    if (a == nullptr || b == nullptr)
        return 0;
    // An empty b is found in any a, even an empty one.
    return std::strstr(a, b) != nullptr ? 1 : 0;
}
