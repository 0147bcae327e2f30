/*
 * Tests for null before reading the first byte, so null and "" both give 1.
 */
#include "KN_Tool.h"

extern "C" KN_API int32_t KNIsStrNullOrEmpty(const char *str) noexcept {
    return (str == nullptr || str[0] == '\0') ? 1 : 0;
}
