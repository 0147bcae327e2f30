// A clock that cannot be read: the C library's time() is interposed for this binary alone, and
// answers -1 while a test asks it to.
#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {
std::atomic<bool> clockFails{false};
std::atomic<int> clockReads{0};
}  // namespace

extern "C" time_t time(time_t *out) noexcept {
    ++clockReads;
    if (clockFails) {
        errno = EOVERFLOW;
        return static_cast<time_t>(-1);
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr)
        *out = now.tv_sec;
    return now.tv_sec;
}

namespace {

TEST(ClockFailure, CurrentTimeIsNullWhenTheClockCannotBeRead) {
    clockReads = 0;
    clockFails = true;
    char *text = KNGetLocalCurrentTime("%Y", 8);
    clockFails = false;
    EXPECT_EQ(text, nullptr);
    KNCallStdFree(text);
    ASSERT_GT(clockReads.load(), 0) << "the library read the clock some other way";

    // The same call with the clock back gives the year.
    text = KNGetLocalCurrentTime("%Y", 8);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), 4u);
    KNCallStdFree(text);
}

}  // namespace
