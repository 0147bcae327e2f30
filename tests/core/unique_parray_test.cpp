/*
 * Checks in-place removal of repeated pointers: the first slot of each pointer stays, later
 * repeats become null and nothing shifts. Small hand-written tables fix the rule and the meaning
 * of the count. Longer arrays are then compared with a plain quadratic model, which must run on
 * the slots before the library call changes them.
 */
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

int p_target, q_target, r_target;
void *const P = &p_target;
void *const Q = &q_target;
void *const R = &r_target;

struct Case {
    std::vector<void *> before, after;
};

// Nulls are not closed up: in the last row R stays in slot 6 behind the cleared slots 3 and 5.
const Case cases[] = {
    {{P, Q, P, nullptr, Q, P}, {P, Q, nullptr, nullptr, nullptr, nullptr}},
    {{nullptr, P, P}, {nullptr, P, nullptr}},
    {{nullptr, nullptr}, {nullptr, nullptr}},
    {{P, Q, R}, {P, Q, R}},
    {{P, P, P, P}, {P, nullptr, nullptr, nullptr}},
    {{Q, nullptr, P, Q, nullptr, P, R}, {Q, nullptr, P, nullptr, nullptr, nullptr, R}},
};

}  // namespace

TEST(UniquePArray, KeepsTheFirstSlotOfEachPointer) {
    for (const Case &c : cases) {
        std::vector<void *> slots = c.before;
        KNUniquePArray(slots.data(), static_cast<int32_t>(slots.size()));
        EXPECT_EQ(slots, c.after);
    }
}

TEST(UniquePArray, ComparesAddressesNotContents) {
    // Two arrays with equal text have different addresses, so both slots must survive.
    char first[] = "same", second[] = "same";
    std::vector<void *> slots = {first, second};
    KNUniquePArray(slots.data(), 2);
    EXPECT_EQ(slots, (std::vector<void *>{first, second}));
}

TEST(UniquePArray, CountBelowTwoLeavesTheArray) {
    for (int32_t count : {1, 0, -5}) {
        std::vector<void *> slots = {P, P, P};
        KNUniquePArray(slots.data(), count);
        EXPECT_EQ(slots, (std::vector<void *>{P, P, P})) << "count " << count;
    }
}

// Slots 2 and 3 repeat P but lie beyond the count of 2, so they must stay.
TEST(UniquePArray, OnlyTheGivenCountIsTouched) {
    std::vector<void *> slots = {P, Q, P, P};
    KNUniquePArray(slots.data(), 2);
    EXPECT_EQ(slots, (std::vector<void *>{P, Q, P, P}));
}

// Earlier slots are compared in blocks: a duplicate at every place within and around a block,
// in arrays of every length up to a few blocks, and pointers that share only one of their
// halves with another, must give what the slot-by-slot rule gives.
namespace {

// The reference result. The null test skips empty slots and also ends the inner loop once slot j
// is cleared; the first occurrence is never cleared, so later repeats still find it.
std::vector<void *> SlotBySlot(std::vector<void *> slots) {
    for (size_t j = 1; j < slots.size(); ++j)
        for (size_t i = 0; i < j && slots[j] != nullptr; ++i)
            if (slots[i] == slots[j])
                slots[j] = nullptr;
    return slots;
}

void *Address(uintptr_t bits) {
    return reinterpret_cast<void *>(bits);
}  // compared, never followed

}  // namespace

TEST(UniquePArray, DuplicatesAtEveryPlaceOfLongArrays) {
    for (size_t length = 2; length <= 70; ++length) {
        for (size_t first = 0; first + 1 < length; ++first) {
            for (size_t second = first + 1; second < length; ++second) {
                std::vector<void *> slots(length);
                // Addresses 16 apart are all distinct, which makes the pair planted below the only
                // duplicate.
                for (size_t i = 0; i < length; ++i)
                    slots[i] = Address(0x1000 + 16 * i);
                slots[second] = slots[first];
                // The null follows the duplicate and wraps to slot 0 when the duplicate is last.
                // With length 4, first 0 and second 3 it wipes the first occurrence, so slot 3
                // must then be kept.
                if (second % 3 == 0)
                    slots[(second + 1) % length] = nullptr;
                const std::vector<void *> expected = SlotBySlot(slots);
                KNUniquePArray(slots.data(), static_cast<int32_t>(length));
                ASSERT_EQ(slots, expected)
                    << "length " << length << ", " << first << " and " << second;
            }
        }
    }
}

TEST(UniquePArray, PointersSharingHalfTheirBitsStayDistinct) {
    const uintptr_t high = sizeof(void *) == 8 ? uintptr_t{1} << 32 : uintptr_t{1} << 16;
    std::vector<void *> slots;
    for (uintptr_t i = 0; i < 40; ++i)
        slots.push_back(Address(0x100 + i * high));  // the same low half throughout
    // Starting at 0x108 avoids 7 * high + 0x100, which the first loop already added.
    for (uintptr_t i = 0; i < 40; ++i)
        slots.push_back(Address(7 * high + 0x108 + 8 * i));  // the same high half throughout
    // One repeat from each group, landing in slots 80 and 81 after the 80 distinct pointers.
    slots.push_back(slots[3]);
    slots.push_back(slots[57]);
    const std::vector<void *> expected = SlotBySlot(slots);
    KNUniquePArray(slots.data(), static_cast<int32_t>(slots.size()));
    EXPECT_EQ(slots, expected);
    EXPECT_EQ(slots[80], nullptr);
    EXPECT_EQ(slots[81], nullptr);
    // Exactly two nulls means no pointer was cleared for matching another in just one half.
    EXPECT_EQ(std::count(slots.begin(), slots.end(), nullptr), 2);
}
