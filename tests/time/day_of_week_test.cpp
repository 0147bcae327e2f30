#include "KN_Tool.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    int32_t year, month, day;
    int32_t weekday;
};

const Case cases[] = {
    {2024, 1, 1, 1},
    {2000, 2, 29, 2},
    {1970, 1, 1, 4},
    {2024, 12, 31, 2},
    {1900, 3, 1, 4},
    {2000, 3, 1, 3},
    {2000, 1, 1, 6},
    {2100, 2, 28, 0},
    {2100, 3, 1, 1},  // 2100 is no leap year
    {2024, 2, 29, 4},
    {1582, 10, 15, 5},
    {9999, 12, 31, 5},
    {1, 1, 1, 1},
    // Days past the month's end, and day 0, count on from the first of the month.
    {2024, 1, 32, 4},
    {2024, 1, 0, 0},
    {2024, 2, 30, 5},
    {2024, 3, -5, 6},
    // Before year 1 the arithmetic goes on and may turn negative.
    {0, 1, 1, 0},
    {-10, 3, 1, -2},
    {-1, 1, 1, -1},
    // Sums beyond 32 bits wrap around.
    {INT32_MAX, 3, INT32_MAX, 1},
    {INT32_MAX, 12, 31, -2},
    {INT32_MIN, 1, 1, -1},
    {INT32_MIN, 3, INT32_MIN, 0},
};

}  // namespace

TEST(DayOfWeek, AnswersForEachDate) {
    for (const Case &c : cases)
        EXPECT_EQ(KNDayOfWeek(c.year, c.month, c.day), c.weekday)
            << c.year << "-" << c.month << "-" << c.day;
}

// Walks the calendar day by day from Saturday, 1600-01-01, through the leap rules of 1700, 1900,
// 2000 and 2400.
TEST(DayOfWeek, FollowsTheCalendarDayByDay) {
    int32_t weekday = 6;
    for (int32_t year = 1600; year <= 2400; ++year) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const int32_t lengths[12] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        for (int32_t month = 1; month <= 12; ++month) {
            for (int32_t day = 1; day <= lengths[month - 1]; ++day) {
                ASSERT_EQ(KNDayOfWeek(year, month, day), weekday)
                    << year << "-" << month << "-" << day;
                weekday = (weekday + 1) % 7;
            }
        }
    }
}

TEST(DayOfWeek, MonthOutsideTheYearGivesMinusOne) {
    for (int32_t month : {0, 13, -1, 100, INT32_MIN, INT32_MAX})
        EXPECT_EQ(KNDayOfWeek(2024, month, 1), -1) << "month " << month;
}
