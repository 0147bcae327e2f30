#include "KN_Tool.h"

namespace {

// Offsets of the months, January first, for the weekday sum below.
constexpr int32_t kMonthOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

}  // namespace

// Counts January and February with the previous year, so that the leap day ends the year.
// The sums are taken in unsigned 32 bits: they wrap around for extreme arguments instead of
// overflowing; the divisions stay signed and truncate toward zero.
extern "C" KN_API int32_t KNDayOfWeek(int32_t year, int32_t month, int32_t day) noexcept {
    if (month < 1 || month > 12)
        return -1;
    const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(year) - (month <= 2 ? 1u : 0u));
    const uint32_t sum = static_cast<uint32_t>(y) + static_cast<uint32_t>(kMonthOffset[month - 1]) +
                         static_cast<uint32_t>(day) + static_cast<uint32_t>(y / 4) +
                         static_cast<uint32_t>(y / 400) - static_cast<uint32_t>(y / 100);
    return static_cast<int32_t>(sum) % 7;
}
