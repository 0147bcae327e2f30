// A calloc that fails on request, so that the out-of-memory answers of the library can be
// reached. A test binary that lists support/fail_calloc.cpp among its sources replaces calloc for
// the whole process, the library's calls included; unarmed, every call goes through.
#pragma once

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

}  // namespace kn_test
