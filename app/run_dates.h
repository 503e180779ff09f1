// The run's dates that the result file's extension keeps: seconds since 1970-01-01 UTC and the
// local time's offset from UTC at the start, turned into a local calendar date and time.
#pragma once

#include <cstdint>
#include <string>

struct LocalTime {
    int year = 0; // 1 to 9999
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int offset = 0; // minutes east of UTC
};

// The local time of `seconds` at `offset` minutes east of UTC. False when the offset is a day or
// more, or the year falls outside 1-9999: such a date is not shown.
bool local_time_at(int64_t seconds, int offset, LocalTime& out);

// The local date of the day whose time of day `hour`:`minute`:`second` lies nearest to
// `seconds` at `offset`, so that a date shown beside that time agrees with it even where the two
// were taken a moment apart around midnight. A time of day out of its range gives the date of
// local_time_at. False as for local_time_at.
bool local_date_beside(int64_t seconds, int offset, unsigned hour, unsigned minute, unsigned second,
                       LocalTime& out);

// ISO 8601 with the offset: "2026-12-24T09:05:07+01:00".
std::string iso8601_text(const LocalTime& t);
