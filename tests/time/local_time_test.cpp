#include "KN_Tool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "support/allocation_faults.h"
#include "support/text.h"

namespace {

// Each test sets its own time zone and puts the process's back afterwards.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_)
            savedTz_ = tz;
        UseZone("UTC");
    }

    void TearDown() override {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    static void UseZone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool hadTz_ = false;
    std::string savedTz_;
};

// block: all size bytes of the result.
struct Case {
    const char *tz;
    int64_t timeValue;
    const char *format;
    size_t size;
    std::string block;
};

const Case cases[] = {
    {"UTC", 0, "%Y-%m-%d %H:%M:%S", 20, std::string("1970-01-01 00:00:00", 20)},
    {"UTC", 0, "%Y-%m-%d %H:%M:%S", 24, std::string("1970-01-01 00:00:00\0\0\0\0", 24)},
    {"UTC", 1700000000, "%Y", 5, std::string("2023", 5)},
    {"UTC", 1700000000, "%d.%m. %H:%M", 16, std::string("14.11. 22:13\0\0\0", 16)},
    {"UTC", -1, "%Y-%m-%d %H:%M:%S", 20, std::string("1969-12-31 23:59:59", 20)},
    {"UTC", INT32_MAX, "%Y-%m-%d %H:%M:%S", 20, std::string("2038-01-19 03:14:07", 20)},
    {"UTC", INT32_MIN, "%Y-%m-%d %H:%M:%S", 20, std::string("1901-12-13 20:45:52", 20)},
    {"UTC", 0, "%A, %d %B", 21, std::string("Thursday, 01 January", 21)},
    {"UTC", 0, "no conversions", 18, std::string("no conversions\0\0\0", 18)},
    {"UTC", 0, "100%%", 6, std::string("100%\0", 6)},
    // Local time follows the zone.
    {"XYZ-3", 0, "%Y-%m-%d %H:%M", 17, std::string("1970-01-01 03:00", 17)},
    {"XYZ+5", 0, "%Y-%m-%d %H:%M", 17, std::string("1969-12-31 19:00", 17)},
    // A text that does not fit leaves the empty string, never a part of the text.
    {"UTC", 0, "%Y-%m-%d %H:%M:%S", 19, std::string(19, '\0')},
    {"UTC", 1700000000, "%Y", 4, std::string(4, '\0')},
    {"UTC", 1700000000, "%Y", 1, std::string(1, '\0')},
    {"UTC", 0, "no conversions", 14, std::string(14, '\0')},
    {"UTC", 0, "", 3, std::string(3, '\0')},
};

}  // namespace

TEST_F(LocalTime, FormatsIntoABlockOfTheGivenSize) {
    for (const Case &c : cases) {
        UseZone(c.tz);
        char *block = KNGetLocalFormatTime(static_cast<time_t>(c.timeValue), c.format, c.size);
        ASSERT_NE(block, nullptr) << c.format;
        // Every byte is read: the sanitizer builds catch a block smaller than size.
        const std::string bytes(block, c.size);
        EXPECT_EQ(bytes, c.block) << c.tz << " " << c.timeValue << " \"" << c.format << "\" "
                                  << c.size << " gave " << kn_test::ShowBytes(bytes);
        KNCallStdFree(block);
    }
}

// Where time_t is 64 bits wide, a time whose year lies beyond the broken-down time's range.
TEST_F(LocalTime, TimeThatCannotBeConvertedGivesTheEmptyString) {
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "every 32-bit time converts: nothing to reject on this ABI";
    for (const time_t value :
         {std::numeric_limits<time_t>::max(), std::numeric_limits<time_t>::min()}) {
        char *block = KNGetLocalFormatTime(value, "%Y", 8);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(block, 8), std::string(8, '\0'));
        KNCallStdFree(block);
    }
}

TEST_F(LocalTime, NoBlockForSizeZero) {
    EXPECT_EQ(KNGetLocalFormatTime(0, "%Y", 0), nullptr);
    EXPECT_EQ(KNGetLocalFormatTime(0, "", 0), nullptr);
    EXPECT_EQ(KNGetLocalCurrentTime("%Y", 0), nullptr);
}

TEST_F(LocalTime, NullWhenTheBlockCannotBeObtained) {
    {
        kn_test::CallocFailure failure;
        EXPECT_EQ(KNGetLocalFormatTime(0, "%Y", 8), nullptr);
        EXPECT_TRUE(failure.Triggered());
    }
    {
        kn_test::CallocFailure failure;
        EXPECT_EQ(KNGetLocalCurrentTime("%Y", 8), nullptr);
        EXPECT_TRUE(failure.Triggered());
    }
}

// Takes the zone of the moment, as the given-time form does.
TEST_F(LocalTime, FollowsAChangeOfZone) {
    setenv("TZ", "XYZ-3", 1);  // no tzset: the library must notice the change itself
    char *block = KNGetLocalFormatTime(0, "%H", 3);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "03");
    KNCallStdFree(block);
}

TEST_F(LocalTime, CurrentTimeInTheGivenFormat) {
    const time_t before = std::time(nullptr);
    char *block = KNGetLocalCurrentTime("%s", 32);  // seconds since the epoch
    const time_t after = std::time(nullptr);
    ASSERT_NE(block, nullptr);
    const std::string bytes(block, 32);
    KNCallStdFree(block);
    const std::string text = bytes.substr(0, bytes.find('\0'));
    EXPECT_EQ(bytes, text + std::string(32 - text.size(), '\0'));
    ASSERT_FALSE(text.empty());
    const long long now = std::stoll(text);
    EXPECT_GE(now, static_cast<long long>(before));
    EXPECT_LE(now, static_cast<long long>(after));
}

TEST_F(LocalTime, CurrentTimeIsLocalTime) {
    UseZone("XYZ-14");  // far from UTC, so that the zone shows
    char atBefore[16], atAfter[16];
    const time_t before = std::time(nullptr);
    char *block = KNGetLocalCurrentTime("%Y-%m-%d %H", 16);
    const time_t after = std::time(nullptr);
    ASSERT_NE(block, nullptr);
    struct tm parts;
    std::strftime(atBefore, sizeof atBefore, "%Y-%m-%d %H", localtime_r(&before, &parts));
    std::strftime(atAfter, sizeof atAfter, "%Y-%m-%d %H", localtime_r(&after, &parts));
    EXPECT_TRUE(std::string(block) == atBefore || std::string(block) == atAfter) << block;
    KNCallStdFree(block);
}
