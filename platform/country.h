// Country settings for dates and times, as the 34-byte country information block that the volume
// date reads. On this host they come from the locale in the environment (LC_ALL, then the
// category, then LANG); the program's own locale is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t COUNTRY_INFO_SIZE = 34;
constexpr size_t COUNTRY_DATE_FORMAT = 0; // 16-bit word: 0 m-d-y, 1 d-m-y, 2 y-m-d
constexpr size_t COUNTRY_DECIMAL_SEP = 9; // each separator: one byte and a NUL
constexpr size_t COUNTRY_DATE_SEP = 11;
constexpr size_t COUNTRY_TIME_SEP = 13;
constexpr uint16_t COUNTRY_FORMAT_OTHER = 3; // an order that is none of the three

// Fills the block from the environment's locale. False when no country information is set: the
// locale is C, POSIX, C.<codeset>, or cannot be loaded.
bool country_info(uint8_t block[COUNTRY_INFO_SIZE]);

// Fills the block from a locale's date format, time format and decimal separator (the texts
// that nl_langinfo gives for D_FMT, T_FMT and RADIXCHAR).
void country_info_from_formats(const char* date_format, const char* time_format, const char* radix,
                               uint8_t block[COUNTRY_INFO_SIZE]);
