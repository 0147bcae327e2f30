/*
 * Tells the byte order from the first byte in memory of a 32-bit 1.
 */
#include "KN_Tool.h"

#include <cstring>

extern "C" KN_API int32_t KNIsLittleEndian(void) noexcept {
    const uint32_t one = 1;
    unsigned char lowest = 0;
    std::memcpy(&lowest, &one, 1);
    return lowest == 1 ? 1 : 0;
}
