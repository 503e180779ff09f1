// Console output that the quiet switch silences, the plain output that it does not, and the
// version texts of the console and compression libraries.
#pragma once

#include <cstddef>
#include <cstdint>

// Nonzero: console output is on. The quiet switch clears it.
extern uint8_t con_output_on;

// Formatted output through the console's text translation ("\n" goes out as "\r\n"); nothing
// while con_output_on is 0. Returns the characters formatted, 0 when silenced.
int16_t con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the bytes of `text` unchanged; nothing while con_output_on is 0. Returns the count.
int16_t con_puts(const char* text);
// Writes the console library's version text through con_puts.
int16_t con_print_version();
// The compression library's version text, without a line end.
const char* unpack_lib_version();

// The plain formatted output of the run: always shown, same translation as con_printf.
int plain_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Plain output of ready bytes, with the same translation.
void plain_write(const char* bytes, size_t n);
