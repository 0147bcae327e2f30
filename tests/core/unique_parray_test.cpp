#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

int p_target, q_target, r_target;
void *const P = &p_target;
void *const Q = &q_target;
void *const R = &r_target;

struct Case {
    std::vector<void *> before, after;
};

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

TEST(UniquePArray, OnlyTheGivenCountIsTouched) {
    std::vector<void *> slots = {P, Q, P, P};
    KNUniquePArray(slots.data(), 2);
    EXPECT_EQ(slots, (std::vector<void *>{P, Q, P, P}));
}
