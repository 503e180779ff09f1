/*
 * Checks how locale settings become a country block and how they shape a printed volume date. The
 * first test feeds format strings straight to country_info_from_formats; the later ones set
 * environment variables and go through country_info or volume_date_text. The environment is shared
 * by the whole process, so the four locale variables are cleared before a case sets its own.
 */
#include "platform/country.h"

#include "cdrom/volume_date.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <map>
#include <string>

namespace {

struct FormatCase {
    const char* d_fmt;
    const char* t_fmt;
    const char* radix;
    uint16_t format;
    char date_sep, time_sep, decimal;
};

// Formats 0, 1 and 2 stand for month, day or year first. A separator that is not exactly one byte
// falls back to '-', ':' or ',': the ". " of "%Y. %m. %d." gives '-', and the two-byte radix gives
// ','.
const FormatCase FORMAT_CASES[] = {
    {"%m/%d/%Y", "%r", ".", 0, '/', ':', '.'},
    {"%d.%m.%Y", "%T", ",", 1, '.', ':', ','},
    {"%Y-%m-%d", "%H:%M:%S", ",", 2, '-', ':', ','},
    {"%D", "%R", ".", 0, '/', ':', '.'},
    {"%F", "%H.%M.%S", ",", 2, '-', '.', ','},
    {"%e/%m/%y", "%OH:%OM", ".", 1, '/', ':', '.'},
    {"%Y. %m. %d.", "%p %I:%M:%S", ",", 2, '-', ':', ','}, // separator of two bytes
    {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d", "%H\xE6\x97\xB6%M", "\xD9\xAB", 2, '-', ':', ','},
    {"%m-%Y-%d", "%T", ".", COUNTRY_FORMAT_OTHER, '-', ':', '.'},
    {"%a %b %e %Y", "%T", ".", 0, ' ', ':', '.'},
};

TEST(CountryInfo, FromLocaleFormats) {
    for (const FormatCase& c : FORMAT_CASES) {
        uint8_t block[COUNTRY_INFO_SIZE];
        country_info_from_formats(c.d_fmt, c.t_fmt, c.radix, block);
        // The format is a 16-bit value stored low byte first.
        EXPECT_EQ(block[COUNTRY_DATE_FORMAT] | (block[COUNTRY_DATE_FORMAT + 1] << 8), c.format)
            << c.d_fmt;
        // For any other field order the date separator is left unchecked.
        if (c.format <= 2) {
            EXPECT_EQ(char(block[COUNTRY_DATE_SEP]), c.date_sep) << c.d_fmt;
        }
        EXPECT_EQ(char(block[COUNTRY_TIME_SEP]), c.time_sep) << c.t_fmt;
        EXPECT_EQ(char(block[COUNTRY_DECIMAL_SEP]), c.decimal) << c.radix;
        // A zero follows the separator, so it reads as a C string of one character.
        EXPECT_EQ(block[COUNTRY_DATE_SEP + 1], 0);
    }
}

bool locale_available(const char* name) {
    // newlocale builds a separate locale object, so probing a name does not switch the locale of
    // the test process.
    locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return false;
    freelocale(loc);
    return true;
}

std::string date_under(const std::map<std::string, std::string>& env) {
    // Cleared first so that settings of the machine or of an earlier call cannot leak in.
    for (const char* var : {"LC_ALL", "LC_TIME", "LC_NUMERIC", "LANG"}) unsetenv(var);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    char out[VOLUME_DATE_TEXT_SIZE];
    // Sixteen digits down to hundredths of a second, then one zero byte: 1999 12 03 14 30 25 12.
    return volume_date_text(out, reinterpret_cast<const uint8_t*>("1999120314302512\0"));
}

TEST(CountryInfo, RealLocalesAndPrecedence) {
    for (const char* l : {"en_US.UTF-8", "de_DE.UTF-8", "sv_SE.UTF-8"})
        if (!locale_available(l)) GTEST_SKIP() << l << " is not installed";
    EXPECT_EQ(date_under({{"LC_ALL", "en_US.UTF-8"}}), "12/03/1999 14:30:25.12");
    EXPECT_EQ(date_under({{"LC_ALL", "de_DE.UTF-8"}}), "03.12.1999 14:30:25,12");
    EXPECT_EQ(date_under({{"LC_ALL", "sv_SE.UTF-8"}}), "1999-12-03 14:30:25,12");
    EXPECT_EQ(date_under({{"LANG", "de_DE.UTF-8"}}), "03.12.1999 14:30:25,12");
    EXPECT_EQ(date_under({{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "en_US.UTF-8"}}),
              "12/03/1999 14:30:25,12"); // the decimal separator follows LC_NUMERIC (LANG)
    // LC_ALL wins over LANG, and "C" carries no country information, so the built-in form with
    // dashes and a comma appears.
    EXPECT_EQ(date_under({{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}), "03-12-1999 14:30:25,12");
}

TEST(CountryInfo, NoCountryInformation) {
    uint8_t block[COUNTRY_INFO_SIZE];
    // A locale that is not installed counts the same as "C": no information.
    for (const char* name : {"C", "POSIX", "C.UTF-8", "xx_NOWHERE.UTF-8"}) {
        for (const char* var : {"LC_ALL", "LC_TIME", "LC_NUMERIC", "LANG"}) unsetenv(var);
        setenv("LC_ALL", name, 1);
        EXPECT_FALSE(country_info(block)) << name;
    }
    for (const char* var : {"LC_ALL", "LC_TIME", "LC_NUMERIC", "LANG"}) unsetenv(var);
    EXPECT_FALSE(country_info(block));
    EXPECT_EQ(date_under({{"LC_ALL", "C"}}), "03-12-1999 14:30:25,12");
}

TEST(CountryInfo, ProgramLocaleIsLeftAlone) {
    const char* before = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the returned string.
    std::string saved = before ? before : "";
    date_under({{"LC_ALL", "de_DE.UTF-8"}});
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), saved);
}

} // namespace
