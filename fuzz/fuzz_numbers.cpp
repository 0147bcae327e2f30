// The conversions read exactly `length` bytes (the input sits in a block of exactly that size,
// so one byte more is an overflow the sanitizer reports) and wrap as their sums say.
#include "KN_Tool.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto length = static_cast<int32_t>(size);
    std::vector<unsigned char> exact(data, data + size);
    const unsigned char *bytes = exact.empty() ? nullptr : exact.data();

    uint32_t word = 0;
    uint64_t number = 0, weight = 1;
    for (int32_t k = 0; k < length; ++k) {
        const unsigned char byte = bytes[length - 1 - k];
        word += static_cast<uint32_t>(byte) << (8 * (k % 4));
        number += static_cast<uint8_t>(byte - '0') * weight;
        weight *= 10;
    }
    if (length > 0) {
        if (static_cast<uint32_t>(KNCharArrayToInt(bytes, length)) != word)
            std::abort();
        if (static_cast<uint64_t>(KNStringToInt(reinterpret_cast<const char *>(bytes), length)) !=
            number)
            std::abort();
    }
    if (KNCharArrayToInt(bytes, -length) != 0 || KNStringToInt(nullptr, -length) != 0)
        std::abort();
    return 0;
}
