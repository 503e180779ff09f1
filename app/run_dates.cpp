/*
 * Turns seconds and an offset in minutes into calendar fields by integer arithmetic alone, without
 * the C library's time functions. local_time_at shifts the seconds to local time, splits them into
 * days and a rest, and has civil_from_days work out the date. local_date_beside builds on it, and
 * iso8601_text prints the fields as they stand.
 */
#include "app/run_dates.h"

#include <cstdio>

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
// Days from 1970-01-01 to 0001-01-01 and to 10000-01-01 of the proleptic Gregorian calendar.
constexpr int64_t FIRST_DAY = -719162;
constexpr int64_t END_DAY = 2932897;

// The civil date of a count of days since 1970-01-01 (eras of 400 years of 146097 days).
void civil_from_days(int64_t days, int& year, unsigned& month, unsigned& day) {
    // Years counted from March have the leap day last, so one formula serves the month lengths.
    // Day 0 becomes 719468: era 4, year 369 of it, day 306, month index 10, hence 1 January 1970.
    days += 719468; // from 0000-03-01
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    day = unsigned(doy - (153 * mp + 2) / 5 + 1);
    month = unsigned(mp < 10 ? mp + 3 : mp - 9);
    year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

} // namespace

bool local_time_at(int64_t seconds, int offset, LocalTime& out) {
    if (offset <= -1440 || offset >= 1440) return false;
    // Checked before adding, so that no sum can overflow.
    if (seconds < FIRST_DAY * SECONDS_PER_DAY + SECONDS_PER_DAY ||
        seconds >= END_DAY * SECONDS_PER_DAY - SECONDS_PER_DAY)
        return false;
    int64_t local = seconds + int64_t(offset) * 60;
    int64_t days = local / SECONDS_PER_DAY;
    int64_t rest = local % SECONDS_PER_DAY;
    // Division truncates toward zero: -1 gives day 0 and rest -1, corrected to day -1 and 86399,
    // or 23:59:59.
    if (rest < 0) {
        rest += SECONDS_PER_DAY;
        --days;
    }
    civil_from_days(days, out.year, out.month, out.day);
    out.hour = unsigned(rest / 3600);
    out.minute = unsigned(rest / 60 % 60);
    out.second = unsigned(rest % 60);
    out.offset = offset;
    return true;
}

bool local_date_beside(int64_t seconds, int offset, unsigned hour, unsigned minute, unsigned second,
                       LocalTime& out) {
    if (!local_time_at(seconds, offset, out)) return false;
    if (hour > 23 || minute > 59 || second > 59) return true;
    int64_t shown = int64_t(hour) * 3600 + minute * 60 + second;
    int64_t actual = int64_t(out.hour) * 3600 + out.minute * 60 + out.second;
    // Shown 23:59:59 against actual 00:00:01 differs by 86398 seconds, over half a day, so the
    // date before is taken.
    int64_t shift = 0; // in days
    if (shown - actual > SECONDS_PER_DAY / 2) shift = -1;
    if (actual - shown > SECONDS_PER_DAY / 2) shift = 1;
    if (shift == 0) return true;
    return local_time_at(seconds + shift * SECONDS_PER_DAY, offset, out);
}

std::string iso8601_text(const LocalTime& t) {
    // The sign is printed apart, so that -90 gives "-01:30".
    int magnitude = t.offset < 0 ? -t.offset : t.offset;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u%c%02d:%02d", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, t.offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return buf;
}
