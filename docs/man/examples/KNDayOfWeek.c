/*
 * Looks up a weekday number, counted from Sunday as 0, in a table of names.
 */
#include <KN_Tool.h>
#include <stdio.h>

int main(void) {
    static const char *const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    int32_t day = KNDayOfWeek(2026, 12, 25);
    /* A negative result would index before the table. */
    if (day >= 0)
        printf("2026-12-25 is a %s\n", names[day]); /* Friday */
    return 0;
}
