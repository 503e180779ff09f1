// Text helpers of the result-file module: a path shortened for display, a text cut at its first
// blank, and the DOS file-name syntax check. Single-byte text, NUL-terminated.
#pragma once

#include <cstdint>

constexpr int PATH_TAIL_MAX = 80; // characters of the path_tail buffer, the terminator aside

// `text` shortened to at most `width` characters (80 at most, 2 at least) by cutting it on the
// left and showing ".." there. Returns the module's 81-byte buffer, which the next call
// overwrites.
const char* path_tail(const char* text, int16_t width);

// Ends `text` at its first blank, or after `limit` characters, whichever comes first, and
// returns the number of characters kept.
uint16_t cut_at_blank(char* text, uint16_t limit);

// Classifies `text` by the syntax of DOS file names: 0 not a file name, 2 a plain name, 3 a name
// whose last dot or blank is a dot (an extension follows), 4 one whose last is a blank.
int file_name_kind(const char* text);
