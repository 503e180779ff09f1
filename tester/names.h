// Record paths of the tester: a file's path below the source's root as "?:\DIR\NAME" in code page
// 437, shortened in its middle when it does not fit the record's 79 characters.
#pragma once

#include <string>
#include <vector>

// The longest path a record holds.
constexpr size_t RECORD_PATH_MAX = 79;

// "?:\" and the names (UTF-8) joined by backslashes, in code page 437.
std::string record_path(const std::vector<std::string>& names);
// The record path of `name` (UTF-8) in the folder whose record path is `parent`.
std::string record_path_below(const std::string& parent, const std::string& name);

// `name` (UTF-8) as a record stores it: in code page 437, with every byte that would break a
// report's line (below 0x20, and 0x7F) and every "\" (which would read as a folder's end) as "?".
std::string record_name(const std::string& name);
// Whether record_name puts a "?" for such a byte.
bool name_breaks_lines(const std::string& name);
// Text for a message line: bytes below 0x20 and 0x7F as "\n", "\r", "\t" or "\xNN", and with
// `backslash` a "\" as "\\" too, so that the text shows a name as the source has it.
std::string escaped_text(const std::string& text, bool backslash);

// Whether the record path gives back `name` (UTF-8) as it is: every character in code page 437
// and no backslash, which a record path reads as a folder's end.
bool record_name_kept(const std::string& name);

// A path of at most RECORD_PATH_MAX bytes: the path itself when it fits, else its start cut after a
// backslash, "...", and as much of the end (the file name first) as fits:
// "?:\VERY\LONG\...\FILE.TXT".
std::string shorten_path(const std::string& path);
