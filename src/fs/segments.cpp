#include "KN_Tool.h"

#include <cerrno>

extern "C" KN_API char **KNFindFileSegments(const char *firstPath, int32_t *count) noexcept {
    (void)firstPath;
    if (count != nullptr)
        *count = 0;
    errno = ENOSYS;
    return nullptr;
}
