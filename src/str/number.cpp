#include "KN_Tool.h"

// Unsigned arithmetic throughout: the sums wrap around by design, and the same way on every ABI.

extern "C" KN_API int32_t KNCharArrayToInt(const void *bytes, int32_t length) noexcept {
    if (bytes == nullptr || length < 1)
        return 0;
    const unsigned char *const last = static_cast<const unsigned char *>(bytes) + (length - 1);
    uint32_t sum = 0;
    for (int32_t k = 0; k < length; ++k)
        sum += static_cast<uint32_t>(*(last - k)) << (8 * (k % 4));
    return static_cast<int32_t>(sum);
}

extern "C" KN_API int64_t KNStringToInt(const char *digits, int32_t length) noexcept {
    if (digits == nullptr || length < 1)
        return 0;
    const unsigned char *const last =
        reinterpret_cast<const unsigned char *>(digits) + (length - 1);
    uint64_t sum = 0;
    uint64_t weight = 1;  // 10^k modulo 2^64
    // 10^64 is a multiple of 2^64: from there on the weight stays 0 and nothing is added.
    for (int32_t k = 0; k < length && weight != 0; ++k) {
        const uint8_t value = static_cast<uint8_t>(*(last - k) - '0');
        sum += value * weight;
        weight *= 10;
    }
    return static_cast<int64_t>(sum);
}
