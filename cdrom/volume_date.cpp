/*
 * Writes dates as text in the country's order or in ISO 8601. The country forms without a country
 * argument fetch the host's country block and pass it, or null when the call fails, to their _for
 * partners, which do the formatting. There style_of reduces the block to an order and separators.
 * Volume dates are copied digit by digit as stored, while calendar dates are first turned from
 * numbers into digits.
 */
#include "cdrom/volume_date.h"

#include "platform/country.h"
#include "platform/le.h"

namespace {
// Date byte positions: YYYYMMDDhhmmsscc and the time-zone byte.
constexpr size_t D_YEAR = 0, D_MONTH = 4, D_DAY = 6, D_HOUR = 8, D_MINUTE = 10, D_SECOND = 12,
                 D_HUNDREDTHS = 14, D_ZONE = 16;

// The order and separators that the country asks for; the built-in ones when it is unknown
// (null) or asks for an order outside 0-2.
struct DateStyle {
    // 0 puts the month first, 1 the day, 2 the year.
    unsigned format = 1;
    char date_sep = '-', time_sep = ':', decimal = ',';
};

DateStyle style_of(const uint8_t* country) {
    DateStyle s;
    if (!country) return s;
    // Only the low byte of the word counts: 0x0102 asks for order 2.
    unsigned asked = get_u16(country + COUNTRY_DATE_FORMAT) & 0xFF;
    // Leaves before the separators are read, so an unknown order also discards the block's
    // separators.
    if (asked > 2) return s;
    s.format = asked;
    s.decimal = char(country[COUNTRY_DECIMAL_SEP]);
    s.date_sep = char(country[COUNTRY_DATE_SEP]);
    s.time_sep = char(country[COUNTRY_TIME_SEP]);
    return s;
}

} // namespace

char* volume_date_text_for(char* out, const uint8_t* date, const uint8_t* country) {
    // A blank or a zero as first year digit means unset, so years below 1000 give an empty text
    // too.
    if (date[0] == ' ' || date[0] == '0') {
        out[0] = '\0';
        return out;
    }
    DateStyle style = style_of(country);
    unsigned format = style.format;
    char date_sep = style.date_sep, time_sep = style.time_sep;
    // Blank hundredths get a blank before them, so that no decimal sign is left hanging and the
    // length stays 22.
    char hundredths_sep = date[D_HUNDREDTHS] == ' ' ? ' ' : style.decimal;

    // Ten characters of date, a blank, eleven of time; the characters are copied as they stand.
    size_t n = 0;
    auto put2 = [&](size_t at) {
        out[n++] = char(date[at]);
        out[n++] = char(date[at + 1]);
    };
    auto put_year = [&] {
        put2(D_YEAR);
        put2(D_YEAR + 2);
    };
    if (format == 2) {
        put_year();
        out[n++] = date_sep;
        put2(D_MONTH);
        out[n++] = date_sep;
        put2(D_DAY);
    } else {
        // Orders 0 and 1 differ only in which of day and month leads: 19940601 gives 06-01-1994 or
        // 01-06-1994 with the built-in separator.
        put2(format == 0 ? D_MONTH : D_DAY);
        out[n++] = date_sep;
        put2(format == 0 ? D_DAY : D_MONTH);
        out[n++] = date_sep;
        put_year();
    }
    out[n++] = ' ';
    put2(D_HOUR);
    out[n++] = time_sep;
    put2(D_MINUTE);
    out[n++] = time_sep;
    put2(D_SECOND);
    out[n++] = hundredths_sep;
    put2(D_HUNDREDTHS);
    out[n] = '\0';
    return out;
}

char* volume_date_text(char* out, const uint8_t* date) {
    // An unset date is settled without a country call; the null is not looked at.
    if (date[0] == ' ' || date[0] == '0') return volume_date_text_for(out, date, nullptr);
    uint8_t block[COUNTRY_INFO_SIZE];
    bool known = country_info(block);
    return volume_date_text_for(out, date, known ? block : nullptr);
}

std::string volume_date_iso(const uint8_t* date) {
    if (date[0] == ' ' || date[0] == '0') return "";
    // Checks the 14 digits from year to second; the hundredths are neither checked nor written.
    for (size_t i = 0; i < D_HUNDREDTHS; ++i)
        if (date[i] < '0' || date[i] > '9') return "";
    std::string out;
    auto put = [&](size_t at, size_t n) {
        out.append(reinterpret_cast<const char*>(date) + at, n);
    };
    put(D_YEAR, 4);
    out += '-';
    put(D_MONTH, 2);
    out += '-';
    put(D_DAY, 2);
    out += 'T';
    put(D_HOUR, 2);
    out += ':';
    put(D_MINUTE, 2);
    out += ':';
    put(D_SECOND, 2);
    // The time-zone byte: signed, in quarters of an hour from UTC, -48 to 52.
    int quarters = int8_t(date[D_ZONE]);
    if (quarters < -48 || quarters > 52) return out;
    // The sign is written separately, so the digits come from the absolute value. A byte of 22
    // gives 330 minutes and "+05:30"; 0xFC is -4 and gives "-01:00".
    int minutes = quarters < 0 ? -quarters * 15 : quarters * 15;
    char zone[8];
    zone[0] = quarters < 0 ? '-' : '+';
    zone[1] = char('0' + minutes / 600);
    zone[2] = char('0' + minutes / 60 % 10);
    zone[3] = ':';
    zone[4] = char('0' + minutes % 60 / 10);
    zone[5] = char('0' + minutes % 10);
    out.append(zone, 6);
    return out;
}

char* calendar_date_text_for(char* out, int year, unsigned month, unsigned day,
                             const uint8_t* country) {
    DateStyle style = style_of(country);
    uint8_t digits[8];
    auto put = [&](size_t at, unsigned value, size_t width) {
        // Fills from the last digit backwards, which pads with zeros: 7 in width 2 becomes 07.
        // Digits beyond the width are dropped.
        for (size_t k = width; k-- > 0; value /= 10) digits[at + k] = uint8_t('0' + value % 10);
    };
    // The digits use the volume date's layout, so the same D_ offsets address them.
    put(D_YEAR, unsigned(year), 4);
    put(D_MONTH, month, 2);
    put(D_DAY, day, 2);
    size_t n = 0;
    auto put2 = [&](size_t at) {
        out[n++] = char(digits[at]);
        out[n++] = char(digits[at + 1]);
    };
    auto put_field = [&](char field) {
        if (field == 'y') {
            put2(D_YEAR);
            put2(D_YEAR + 2);
        } else {
            put2(field == 'm' ? D_MONTH : D_DAY);
        }
    };
    const char* order = style.format == 0 ? "mdy" : style.format == 1 ? "dmy" : "ymd";
    for (size_t i = 0; i < 3; ++i) {
        // Separators stand only between fields: eight digits, two separators and the NUL make the
        // 11 bytes of CALENDAR_DATE_TEXT_SIZE.
        if (i) out[n++] = style.date_sep;
        put_field(order[i]);
    }
    out[n] = '\0';
    return out;
}

char* calendar_date_text(char* out, int year, unsigned month, unsigned day) {
    uint8_t block[COUNTRY_INFO_SIZE];
    bool known = country_info(block);
    return calendar_date_text_for(out, year, month, day, known ? block : nullptr);
}
