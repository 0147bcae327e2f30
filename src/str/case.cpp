#include "KN_Tool.h"

#include <cctype>

namespace {

// Bytes from 0x80 up are left alone: what tolower/toupper do with them depends on the locale,
// and changing single bytes of a multi-byte sequence would break the text.
void ToLU(char *str, int (*map)(int)) {
    if (str == nullptr)
        return;
    for (unsigned char *p = reinterpret_cast<unsigned char *>(str); *p != 0; ++p) {
        if (*p < 0x80)
            *p = static_cast<unsigned char>(map(*p));
    }
}

}  // namespace

extern "C" KN_API void KNToLower(char *str) noexcept {
    ToLU(str, std::tolower);
}

extern "C" KN_API void KNToUpper(char *str) noexcept {
    ToLU(str, std::toupper);
}
