// MS-DOS time and date words against the host's local time: both ways, rounding and the range.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

time_t local(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

uint16_t dos_time(int hour, int minute, int second) {
    return uint16_t((hour << 11) | (minute << 5) | (second / 2));
}
uint16_t dos_date(int year, int month, int day) {
    return uint16_t(((year - 1980) << 9) | (month << 5) | day);
}

TEST(DosStamp, BothWaysInLocalTime) {
    struct Case {
        time_t when;
        uint16_t time, date;
        time_t back; // what the words stand for
    };
    const Case cases[] = {
        {local(1996, 3, 15, 12, 0, 0), dos_time(12, 0, 0), dos_date(1996, 3, 15),
         local(1996, 3, 15, 12, 0, 0)},
        {local(2023, 6, 15, 13, 45, 31), dos_time(13, 45, 30), dos_date(2023, 6, 15),
         local(2023, 6, 15, 13, 45, 30)},
        {local(1980, 1, 1, 0, 0, 0), 0, dos_date(1980, 1, 1), local(1980, 1, 1, 0, 0, 0)},
        {local(1975, 7, 4, 10, 0, 0), 0, dos_date(1980, 1, 1), local(1980, 1, 1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        uint16_t time = 1, date = 1;
        time_to_dos_stamp(c.when, &time, &date);
        EXPECT_EQ(time, c.time);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(dos_stamp_to_time(time, date), c.back);
    }
}

} // namespace
