// The C allocator of the whole test process, replaced, so that the out-of-memory answers of the
// library can be reached and its blocks counted. A test binary that links kn_allocation_faults
// (tests/CMakeLists.txt) gets malloc, calloc, realloc, free and the aligned allocators of its own;
// the library's calls and glibc's own (strdup, fopen...) come through them. Unarmed, every call
// goes through to the real allocator: the sanitizer runtime's when one is loaded, else the C
// library's. valgrind replaces these functions in turn, so under valgrind nothing fails: the tests
// that need a failure are labelled no_valgrind.
//
// Only allocations of the thread that armed it fail. Two ways to arm it, one at a time:
// - CallocFailure: one calloc call fails, the one after `skip` others (the library's arrays and
//   strings come from calloc, so a test can aim at the nth of them);
// - SweepAllocationFailures: the nth allocation of any kind fails, for n = 1, 2, ... in turn,
//   with the blocks alive counted around each run.
#pragma once

#include <gtest/gtest.h>

namespace kn_test {

// While it lives, the calloc call that comes after `skip` others returns null, once.
class CallocFailure {
public:
    explicit CallocFailure(int skip = 0);
    ~CallocFailure();
    CallocFailure(const CallocFailure &) = delete;
    CallocFailure &operator=(const CallocFailure &) = delete;

    // Whether the failing call has happened: a test that expects the failure checks it, so that
    // it cannot pass just because the code under test took another road.
    bool Triggered() const;
};

// From now on, the nth allocation (1-based) of any kind fails, with ENOMEM; 0 disables failing.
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
