/*
 * Derives date order and separators by parsing the strftime-style formats of a locale. Composite
 * conversions are expanded first, then the format is split into conversions with the text before
 * each, and these are reduced to day, month, year, hour and minute fields. The order of the date
 * fields gives the format word, and the text between two neighbouring fields gives the separator.
 * The locale lookup picks names from the environment, loads separate locale objects and passes
 * their texts to the parser, which itself reads no environment.
 */
#include "platform/country.h"

#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <string>
#include <vector>

namespace {

// The built-in separators, used where a locale's own is not one printable ASCII byte.
constexpr char BUILTIN_DATE_SEP = '-';
constexpr char BUILTIN_TIME_SEP = ':';
constexpr char BUILTIN_DECIMAL_SEP = ',';

// Expands the composite conversions the way the C library defines them.
std::string expand(const char* fmt) {
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        // A '%' that ends the format is copied as it is; pieces() then stops at it.
        if (*p != '%' || !p[1]) {
            out += *p;
            continue;
        }
        switch (p[1]) {
        case 'D':
            out += "%m/%d/%y";
            break;
        case 'F':
            out += "%Y-%m-%d";
            break;
        case 'T':
            out += "%H:%M:%S";
            break;
        case 'R':
            out += "%H:%M";
            break;
        case 'r':
            out += "%I:%M:%S %p";
            break;
        default:
            // Both characters are copied and stepped over together, so in "%%D" the second '%'
            // does not start a "%D".
            out.append(p, 2);
            break;
        }
        ++p;
    }
    return out;
}

// A format as a list of conversions (their letters) and the literal text before each.
struct Piece {
    std::string literal; // text between the previous conversion and this one
    char conv;
};

// Splits "%d.%m.%Y" into {"", d}, {".", m}, {".", Y}. Text after the last conversion is dropped,
// since it separates nothing.
std::vector<Piece> pieces(const std::string& fmt) {
    std::vector<Piece> out;
    std::string lit;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            lit += fmt[i];
            continue;
        }
        // Flags, width and modifier are skipped so that "%-d" and "%Ey" count as plain 'd' and
        // 'y'.
        size_t j = i + 1;
        while (j < fmt.size() && std::strchr("-_0^#", fmt[j])) ++j;   // flags
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j; // width
        if (j < fmt.size() && (fmt[j] == 'E' || fmt[j] == 'O')) ++j;  // modifiers
        if (j >= fmt.size()) break;
        if (fmt[j] == '%') {
            lit += '%';
        } else {
            out.push_back({lit, fmt[j]});
            lit.clear();
        }
        i = j;
    }
    return out;
}

// Maps the spellings of a field to one letter, so "%e %B" reads as day, month. 0 marks conversions
// that play no part here, such as weekday or seconds.
char field_of(char conv) {
    switch (conv) {
    case 'd':
    case 'e':
        return 'd';
    case 'm':
    case 'b':
    case 'B':
    case 'h':
        return 'm';
    case 'y':
    case 'Y':
    case 'C':
    case 'G':
    case 'g':
        return 'y';
    case 'H':
    case 'I':
    case 'k':
    case 'l':
        return 'H';
    case 'M':
        return 'M';
    default:
        return 0;
    }
}

// Empty and multi-byte texts take the fallback, as the block has one byte for a separator. A space
// is accepted.
char single_printable(const std::string& s, char fallback) {
    if (s.size() == 1 && s[0] >= 0x20 && s[0] < 0x7F) return s[0];
    return fallback;
}

bool is_c_locale(const char* name) {
    return std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0 ||
           std::strncmp(name, "C.", 2) == 0;
}

// The locale name in force for a category: LC_ALL, then the category, then LANG.
const char* locale_name(const char* category) {
    for (const char* var : {"LC_ALL", category, "LANG"}) {
        const char* v = std::getenv(var);
        // A variable that is set but empty counts as unset, and the next one is tried.
        if (v && *v) return v;
    }
    return "C";
}

} // namespace

// Both formats must be non-null; a null radix gives the built-in decimal separator.
void country_info_from_formats(const char* date_format, const char* time_format, const char* radix,
                               uint8_t block[COUNTRY_INFO_SIZE]) {
    std::memset(block, 0, COUNTRY_INFO_SIZE);

    std::string order;
    char date_sep = BUILTIN_DATE_SEP;
    std::vector<Piece> date = pieces(expand(date_format));
    for (const Piece& piece : date) {
        char f = field_of(piece.conv);
        if (f != 'd' && f != 'm' && f != 'y') continue;
        // Tested before the field is added, so this is the text in front of the second field:
        // "%d.%m.%Y" gives '.', while the two-character ". " of "%d. %m. %Y" gives '-'.
        if (order.size() == 1) date_sep = single_printable(piece.literal, BUILTIN_DATE_SEP);
        order += f;
        if (order.size() == 3) break;
    }
    // A missing or repeated field, or an order such as "ydm", matches none of the three.
    uint16_t format = order == "mdy"   ? 0
                      : order == "dmy" ? 1
                      : order == "ymd" ? 2
                                       : COUNTRY_FORMAT_OTHER;

    char time_sep = BUILTIN_TIME_SEP;
    std::vector<Piece> time = pieces(expand(time_format));
    for (size_t i = 1; i < time.size(); ++i) {
        // Hour and minute must be neighbours; "%I.%M %p" gives '.'.
        if (field_of(time[i - 1].conv) == 'H' && field_of(time[i].conv) == 'M') {
            time_sep = single_printable(time[i].literal, BUILTIN_TIME_SEP);
            break;
        }
    }

    char decimal =
        single_printable(radix ? std::string(radix) : std::string(), BUILTIN_DECIMAL_SEP);

    // The word is stored low byte first. The NUL after each separator comes from the memset above.
    block[COUNTRY_DATE_FORMAT] = uint8_t(format & 0xFF);
    block[COUNTRY_DATE_FORMAT + 1] = uint8_t(format >> 8);
    block[COUNTRY_DECIMAL_SEP] = uint8_t(decimal);
    block[COUNTRY_DATE_SEP] = uint8_t(date_sep);
    block[COUNTRY_TIME_SEP] = uint8_t(time_sep);
}

bool country_info(uint8_t block[COUNTRY_INFO_SIZE]) {
    const char* time_name = locale_name("LC_TIME");
    // On both early returns the block is left untouched.
    if (is_c_locale(time_name)) return false;
    locale_t time_loc = newlocale(LC_TIME_MASK, time_name, static_cast<locale_t>(0));
    if (time_loc == static_cast<locale_t>(0)) return false;

    // Stays in use when the numeric locale cannot be loaded; the date and time settings are still
    // filled in.
    std::string radix = ",";
    const char* numeric_name = locale_name("LC_NUMERIC");
    if (locale_t num_loc = newlocale(LC_NUMERIC_MASK, numeric_name, static_cast<locale_t>(0))) {
        // Copied into the string before freelocale, because the returned text belongs to the
        // locale object.
        radix = nl_langinfo_l(RADIXCHAR, num_loc);
        freelocale(num_loc);
    }
    country_info_from_formats(nl_langinfo_l(D_FMT, time_loc), nl_langinfo_l(T_FMT, time_loc),
                              radix.c_str(), block);
    freelocale(time_loc);
    return true;
}
