#include "KN_Tool.h"

// Nulls every slot whose value already stands in an earlier non-null slot; the first slot of
// each distinct pointer keeps it. Quadratic by design: the array is small and stays in place.
extern "C" KN_API void KNUniquePArray(void **array, int32_t count) noexcept {
    if (array == nullptr || count < 2)
        return;
    for (int32_t j = 1; j < count; ++j) {
        void *const candidate = array[j];
        if (candidate == nullptr)
            continue;
        for (int32_t i = 0; i < j; ++i) {
            if (array[i] == candidate) {
                array[j] = nullptr;
                break;
            }
        }
    }
}
