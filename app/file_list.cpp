#include "app/file_list.h"

#include "app/log_sink.h"
#include "app/size_text.h"
#include "cdrom/device_error.h"
#include "conio/conio.h"
#include "platform/interrupt.h"
#include "result/record.h"

#include <cstdio>

namespace {

const char SPINNER[4] = {'|', '/', '-', '\\'};
constexpr int LINE_SIZE = 256;

} // namespace

void write_file_list(int resultFile, LogMode mode, char* line) {
    cd_drive_letter = '?';
    log_out("\n");

    FileRecord start{};
    unsigned spinner = 0;
    // The path is bounded by its field: a record without a NUL in it shows all 80 bytes.
    for (FileRecord* rec = interrupt_signal() ? nullptr : record_next(&start, resultFile); rec;
         rec = interrupt_signal() ? nullptr : record_next(rec, resultFile)) {
        uint16_t flags = rec->flags;
        if (!(flags & FR_TESTED)) continue;
        plain_printf("%c\b", SPINNER[spinner]);
        spinner = (spinner + 1) % 4;

        bool bad = flags & FR_BAD;
        if (flags & FR_STOPPED)
            std::snprintf(line, LINE_SIZE, "Stop\xC4\xC4> %.80s [#%ld, %s, Not test it!]\n",
                          rec->path, long(rec->number), size_text(rec->size));
        else if (bad)
            std::snprintf(line, LINE_SIZE, "(!) \xC4\xC4> %.80s [#%ld, %s, %s]\n", rec->path,
                          long(rec->number), size_text(rec->size),
                          (flags & FR_NOT_OPEN)
                              ? "Not open"
                              : device_error_text(int16_t(flags & FR_ERROR_CODE)));
        else
            std::snprintf(line, LINE_SIZE, " +      %.80s [#%ld, %s]\n", rec->path,
                          long(rec->number), size_text(rec->size));
        if (mode == LOG_FULL || bad) log_out(line);
        if (bad && (flags & FR_DRIVE_LOST))
            log_out("\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
                    "\xC4\xC4\xC4\n(!)     Control under CD-ROM drive was lost. Repeat test with "
                    "next file.\n");
    }
    log_out("\n");
}
