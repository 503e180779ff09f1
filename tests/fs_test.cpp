// MS-DOS time and date words against the host's local time: both ways, rounding and the range.
#include "platform/fs.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Turns each local time into a pair of DOS words and back again, and compares both steps with
// words packed by hand. The time word holds the hour from bit 11, the minute from bit 5 and the
// halved seconds below; the date word holds years since 1980 from bit 9, the month from bit 5 and
// the day.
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
    // 31 seconds are stored as 15 and come back as 30; 1975 becomes the start of 1980.
    const Case cases[] = {
        {local_time(1996, 3, 15, 12, 0, 0), dos_time(12, 0, 0), dos_date(1996, 3, 15),
         local_time(1996, 3, 15, 12, 0, 0)},
        {local_time(2023, 6, 15, 13, 45, 31), dos_time(13, 45, 30), dos_date(2023, 6, 15),
         local_time(2023, 6, 15, 13, 45, 30)},
        {local_time(1980, 1, 1, 0, 0, 0), 0, dos_date(1980, 1, 1), local_time(1980, 1, 1, 0, 0, 0)},
        {local_time(1975, 7, 4, 10, 0, 0), 0, dos_date(1980, 1, 1),
         local_time(1980, 1, 1, 0, 0, 0)},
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
