#include "KN_Tool.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" KN_API char *KNGetLocalFormatTime(time_t timeValue, const char *format,
                                             size_t size) noexcept {
    if (size == 0 || format == nullptr)
        return nullptr;
    char *block = static_cast<char *>(std::calloc(size, 1));
    if (block == nullptr)
        return nullptr;
    // Unlike localtime, localtime_r need not notice a change of TZ by itself.
    tzset();
    struct tm local;
    if (localtime_r(&timeValue, &local) == nullptr)
        return block;  // still the empty string
    // A text that does not fit leaves the block's contents undefined.
    if (std::strftime(block, size, format, &local) == 0)
        std::memset(block, 0, size);
    return block;
}

extern "C" KN_API char *KNGetLocalCurrentTime(const char *format, size_t size) noexcept {
    if (format == nullptr)
        return nullptr;
    const time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1))
        return nullptr;
    return KNGetLocalFormatTime(now, format, size);
}
