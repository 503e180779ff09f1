// The text of an ISO 9660 volume date-time (17 bytes: 16 digit characters and a time-zone byte)
// in the user's country format: 22 characters, or an empty text for an unset date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t VOLUME_DATE_TEXT_SIZE = 23; // 22 characters and the NUL

// Fills `out` (at least VOLUME_DATE_TEXT_SIZE bytes) from the host's country settings and returns
// it.
char* volume_date_text(char* out, const uint8_t* date);
// The same with the country information block given: null stands for a failed country call.
char* volume_date_text_for(char* out, const uint8_t* date, const uint8_t* country);

// The same date in ISO 8601, "2026-12-24T09:05:07+01:00" (the offset left out when the time-zone
// byte is out of its range), or "" for an unset date or one that is not all digits.
std::string volume_date_iso(const uint8_t* date);

// A calendar date (year 1-9999) in the same country format: the order and the date separator,
// day and month in two digits, the year in four ("24-12-2026"). `out` holds at least
// CALENDAR_DATE_TEXT_SIZE bytes.
constexpr size_t CALENDAR_DATE_TEXT_SIZE = 11;
char* calendar_date_text(char* out, int year, unsigned month, unsigned day);
char* calendar_date_text_for(char* out, int year, unsigned month, unsigned day,
                             const uint8_t* country);
