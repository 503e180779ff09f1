// The console channel: one ordered byte stream on standard output. Text writes turn each "\n"
// into "\r\n"; raw writes pass bytes unchanged. On a UTF-8 terminal the code page 437 bytes from
// 0x80 up are shown as their Unicode characters.
#pragma once

#include <cstddef>

// Appends bytes, each "\n" as "\r\n". Returns the count of bytes handed in.
size_t console_write_text(const char* bytes, size_t n);
// Appends bytes unchanged.
size_t console_write_raw(const char* bytes, size_t n);
// Writes text that is UTF-8 already, after what was gathered and unchanged also on a UTF-8
// terminal. False with *err set when standard output fails.
bool console_write_utf8(const char* bytes, size_t n, int* err);
// Sends everything gathered so far to standard output.
void console_flush();
// Whether standard output is a terminal (decided once, on first use).
bool console_is_terminal();
