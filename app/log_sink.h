// The log sink: the one way into the log file. The first call opens (or creates) the log, later
// calls append text with each "\n" written as "\r\n", a call with null closes it. The log is
// appended to, never truncated, and locked against other runs while it is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* DEFAULT_LOG_NAME = "Dravik.log";

// 0: no log open; -1: the last open failed; otherwise the open log.
extern int16_t logHandle;

// Opens the log when none is open (`text` is its name; null or empty: the default name),
// appends `text` when one is open, closes it on null.
void log_out(const char* text);

// Appends `len` bytes of text to the open log, as log_out does with a text of that length.
void log_write(const char* text, size_t len);

// The first failure since the log was last opened, as an errno value; 0 when there was none.
int log_error();
// Whether that failure was the open (or the wait for the lock), not a write.
bool log_error_at_open();
// The name of the log that was opened last.
const std::string& log_name();
