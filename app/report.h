// The report: the disc's card, the file list (modes 0 and 1) and the check summary, appended to
// the log through the log sink and drawn with the box characters of code page 437.
#pragma once

#include "app/report_extension.h"
#include "result/result_file.h"

#include <cstdint>

enum LogMode : uint8_t {
    LOG_FULL = 0,      // every tested file
    LOG_BAD_ONLY = 1,  // only the failed files
    LOG_CARD_ONLY = 2, // the card and the check summary only
};

// Writes the whole report into the log named `logPath` (null: the default name). `resultFile`
// stands right after the header; it is handed on to the file list and not closed here. Where the
// result file's extension is whole (`ext`), the sizes come from it and line 2 shows the start's
// date; without it the report is the one of the plain format.
void write_report(const ResultHeader& header, int resultFile, LogMode mode, const char* logPath,
                  ReportExtension* ext = nullptr);

// Removes the blanks at the end of the first `width` characters of `text` (which holds at least
// width + 1 bytes), ends it after the last character kept and returns how many were kept.
uint16_t trim_right(char* text, uint16_t width);

// The label or maker text of the card: at most `width` bytes of `field` up to its first NUL,
// trimmed; "* none *" when nothing is left. `out` holds at least width + 1 bytes.
void card_text(char* out, const uint8_t* field, uint16_t width);
