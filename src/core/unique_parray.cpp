#include "KN_Tool.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
constexpr int32_t kLanes = 16 / sizeof(void *);

// Sixteen bytes of slots against the value: an all-ones lane for each equal pointer.
inline __m128i Equal(void *const *at, __m128i wanted) {
    const __m128i halves =
        _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)), wanted);
    if constexpr (sizeof(void *) == 8)  // a pointer is equal when both its halves are
        return _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
    else
        return halves;
}

inline __m128i Broadcast(const void *value) {
    const auto bits = reinterpret_cast<uintptr_t>(value);
    if constexpr (sizeof(void *) == 8)
        return _mm_set1_epi64x(static_cast<long long>(bits));
    else
        return _mm_set1_epi32(static_cast<int>(bits));
}
#endif

// Whether `value` stands in one of the slots [0, end). Sixteen bytes at a time where the
// target has SSE2, four such loads to a branch.
bool Holds(void *const *slots, int32_t end, void *value) {
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128i wanted = Broadcast(value);
    for (; i + 4 * kLanes <= end; i += 4 * kLanes) {
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(Equal(slots + i, wanted), Equal(slots + i + kLanes, wanted)),
                         _mm_or_si128(Equal(slots + i + 2 * kLanes, wanted),
                                      Equal(slots + i + 3 * kLanes, wanted)));
        if (_mm_movemask_epi8(hit) != 0)
            return true;
    }
#endif
    for (; i < end; ++i)
        if (slots[i] == value)
            return true;
    return false;
}

}  // namespace

// Nulls every slot whose value already stands in an earlier slot; the first slot of each
// distinct pointer keeps it. Quadratic by design: the array stays in place and nothing is
// allocated. Only whether an earlier slot matches counts, not which one, so the earlier slots
// are compared in blocks.
extern "C" KN_API void KNUniquePArray(void **array, int32_t count) noexcept {
    if (array == nullptr || count < 2)
        return;
    for (int32_t j = 1; j < count; ++j) {
        void *const candidate = array[j];
        if (candidate != nullptr && Holds(array, j, candidate))
            array[j] = nullptr;
    }
}
