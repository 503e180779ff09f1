/*
 * Checks how volume descriptor dates are turned into text: in the order and separators of a
 * country block, and in ISO form with the offset from UTC. Small tables pair 17-byte dates and
 * settings with the exact text expected, and a null block selects the default form. Output buffers
 * are filled with 'x' beforehand, so that a missing NUL or a write past the end shows up.
 */
#include "cdrom/volume_date.h"

#include "platform/country.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Country {
    uint16_t format;
    char decimal, date_sep, time_sep;
};

// Lays the settings out as a country information block, with the format as a low and a high byte
// and the other bytes zero. Without settings the function gets a null block.
std::string date_text(const char* date17, const Country* c) {
    uint8_t block[COUNTRY_INFO_SIZE] = {};
    if (c) {
        block[COUNTRY_DATE_FORMAT] = uint8_t(c->format);
        block[COUNTRY_DATE_FORMAT + 1] = uint8_t(c->format >> 8);
        block[COUNTRY_DECIMAL_SEP] = uint8_t(c->decimal);
        block[COUNTRY_DATE_SEP] = uint8_t(c->date_sep);
        block[COUNTRY_TIME_SEP] = uint8_t(c->time_sep);
    }
    char out[VOLUME_DATE_TEXT_SIZE];
    std::memset(out, 'x', sizeof out);
    return volume_date_text_for(out, reinterpret_cast<const uint8_t*>(date17), c ? block : nullptr);
}

// Sixteen digits down to hundredths of a second, then byte 16, the zone, which is zero here.
const char DATE[] = "1999120314302512\0";

TEST(VolumeDateText, CountrySettings) {
    const Country mdy{0, '.', '/', ':'};
    const Country ymd{2, '.', '-', ':'};
    const Country dmy{1, ',', '.', '.'};
    const Country high{3, '.', '/', '.'};
    // Read as a whole word the format would be 256 and fall back to the default; its low byte 0
    // gives month, day, year.
    const Country high_byte_set{0x0100, '.', '/', ':'}; // only the low byte counts
    struct {
        const Country* country;
        const char* text;
    } cases[] = {
        {nullptr, "03-12-1999 14:30:25,12"}, {&mdy, "12/03/1999 14:30:25.12"},
        {&ymd, "1999-12-03 14:30:25.12"},    {&dmy, "03.12.1999 14.30.25,12"},
        {&high, "03-12-1999 14:30:25,12"},   {&high_byte_set, "12/03/1999 14:30:25.12"},
    };
    for (const auto& c : cases) EXPECT_EQ(date_text(DATE, c.country), c.text);
}

// Format 3 is outside 0 to 2 and falls back to day, month, year with "-", ignoring the block's own
// separator. A year below 1000 is filled with zeros to four digits.
TEST(CalendarDateText, TheCreationDatesOrderAndSeparator) {
    const Country mdy{0, '.', '/', ':'};
    const Country ymd{2, '.', '.', ':'};
    const Country high{3, '.', '/', '.'};
    struct {
        const Country* country;
        int year;
        unsigned month, day;
        const char* text;
    } cases[] = {
        {nullptr, 2026, 12, 24, "24-12-2026"}, {&mdy, 2026, 1, 5, "01/05/2026"},
        {&ymd, 2026, 1, 5, "2026.01.05"},      {&high, 2026, 1, 5, "05-01-2026"},
        {nullptr, 987, 3, 4, "04-03-0987"},
    };
    for (const auto& c : cases) {
        uint8_t block[COUNTRY_INFO_SIZE] = {};
        if (c.country) {
            block[COUNTRY_DATE_FORMAT] = uint8_t(c.country->format);
            block[COUNTRY_DATE_SEP] = uint8_t(c.country->date_sep);
        }
        char out[CALENDAR_DATE_TEXT_SIZE + 4];
        std::memset(out, 'x', sizeof out);
        calendar_date_text_for(out, c.year, c.month, c.day, c.country ? block : nullptr);
        EXPECT_STREQ(out, c.text);
        // The first byte past the stated size must keep its filling.
        EXPECT_EQ(out[CALENDAR_DATE_TEXT_SIZE], 'x');
    }
}

TEST(VolumeDateText, TwentyTwoCharactersAndTheirNulFitTheBuffer) {
    char out[VOLUME_DATE_TEXT_SIZE + 8];
    std::memset(out, 'x', sizeof out);
    volume_date_text_for(out, reinterpret_cast<const uint8_t*>(DATE), nullptr);
    EXPECT_EQ(std::strlen(out), 22u);
    EXPECT_EQ(VOLUME_DATE_TEXT_SIZE, 23u);
    EXPECT_EQ(out[VOLUME_DATE_TEXT_SIZE], 'x'); // nothing written past the NUL
}

// A date is unset when its first byte is "0" or a blank, so a year of 0999 gives no text either.
// Other bytes are copied unchecked, and blanks in the month or day appear in the text.
TEST(VolumeDateText, UnsetDatesAndOddBytes) {
    const Country mdy{0, '.', '/', ':'};
    EXPECT_EQ(date_text("0000000000000000\0", &mdy), "");
    EXPECT_EQ(date_text("                \0", nullptr), "");
    EXPECT_EQ(date_text("0999120314302512\0", nullptr), ""); // only byte 0 is tested
    EXPECT_EQ(date_text("1999 2 314302512\0", nullptr), " 3- 2-1999 14:30:25,12");
    // With the hundredths blank their separator turns blank too, which makes three blanks after
    // the seconds.
    EXPECT_EQ(date_text("19991203143025  \0", &mdy), "12/03/1999 14:30:25   ");
    EXPECT_EQ(date_text("1999120314302512\x30", nullptr), date_text(DATE, nullptr));
}

} // namespace

// The zone counts quarters of an hour: 4 is +01:00 and -22 is 5.5 hours back, -05:30. At 53 just
// the offset is left out, while a character that is no digit, as in the minutes "3X", empties the
// whole text.
TEST(VolumeDateIso, OffsetsAndUnsetDates) {
    struct {
        const char* digits;
        int8_t zone; // quarters of an hour from UTC
        const char* iso;
    } cases[] = {
        {"1999120314302512", 4, "1999-12-03T14:30:25+01:00"},
        {"1999120314302512", -22, "1999-12-03T14:30:25-05:30"},
        {"1999120314302512", 0, "1999-12-03T14:30:25+00:00"},
        {"1999120314302512", 53, "1999-12-03T14:30:25"}, // out of range: no offset
        {"0000000000000000", 0, ""},
        {"                ", 0, ""},
        {"19991203143X2512", 0, ""},
    };
    for (const auto& c : cases) {
        uint8_t date[17];
        std::memcpy(date, c.digits, 16);
        // The signed zone is stored as its byte pattern, so -22 goes in as 234 and has to be read
        // back as signed.
        date[16] = uint8_t(c.zone);
        EXPECT_EQ(volume_date_iso(date), c.iso) << c.digits << " " << int(c.zone);
    }
}
