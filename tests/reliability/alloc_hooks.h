// Replaces the C allocator for the whole test process (glibc routes its own allocations, strdup
// and fopen included, through the replacement) so that the Nth allocation from a chosen moment
// fails, and counts the blocks alive.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

namespace kn_test {

// From now on, the nth allocation (1-based) fails; 0 disables failing.
void FailAllocationNumber(long n);
// Allocations attempted since the last FailAllocationNumber.
long AllocationsAttempted();
// Blocks obtained and not yet released.
long LiveBlocks();

// Runs `call` with allocation n failing, for n = 1, 2, ... until a run makes fewer than n
// allocations. `check` sees each run's outcome (refused: an allocation was refused in it) and
// releases whatever the outcome owns; every block obtained in the run must be gone by then.
// Returns the number of runs in which an allocation was refused.
// `prepare`, when given, runs before each run, with every allocation granted.
template <typename Prepare, typename Call, typename Check>
long SweepAllocationFailures(Prepare prepare, Call call, Check check) {
    for (long n = 1;; ++n) {
        prepare();
        const long before = LiveBlocks();
        FailAllocationNumber(n);
        auto outcome = call();
        const bool refused = AllocationsAttempted() >= n;
        FailAllocationNumber(0);
        check(outcome, refused);
        EXPECT_EQ(LiveBlocks(), before) << "blocks leaked when allocation " << n << " failed";
        if (!refused || testing::Test::HasFailure())
            return n - 1;
    }
}

template <typename Call, typename Check>
long SweepAllocationFailures(Call call, Check check) {
    return SweepAllocationFailures([] {}, call, check);
}

}  // namespace kn_test
