#include "app/file_list.h"

#include "app/log_sink.h"
#include "app/size_text.h"
#include "cdrom/device_error.h"
#include "conio/conio.h"
#include "platform/interrupt.h"
#include "result/record.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

const char SPINNER[4] = {'|', '/', '-', '\\'};
constexpr size_t LINE_SIZE = 256;

// Builds one list line in the report's line buffer. The list runs once per record, so its lines
// are put together by hand rather than through the formatted-output engine; every piece is
// bounded by the buffer.
class Line {
  public:
    explicit Line(char* buf) : buf_(buf) {}
    // A literal piece: its length is known, so the copy is inlined.
    template <size_t N> Line& lit(const char (&s)[N]) {
        if (room() >= N - 1) {
            std::memcpy(buf_ + n_, s, N - 1);
            n_ += N - 1;
        }
        return *this;
    }
    Line& text(const char* s) { return bounded(s, LINE_SIZE); }
    Line& bounded(const char* s, size_t max) { return put(s, strnlen(s, std::min(max, room()))); }
    Line& number(int32_t v) {
        if (room() >= 11) n_ = size_t(std::to_chars(buf_ + n_, buf_ + LINE_SIZE - 1, v).ptr - buf_);
        return *this;
    }
    // Ends the line with its NUL and returns its length.
    size_t end() {
        buf_[n_] = '\0';
        return n_;
    }

  private:
    size_t room() const { return LINE_SIZE - 1 - n_; }
    Line& put(const char* s, size_t len) {
        len = std::min(len, room());
        std::memcpy(buf_ + n_, s, len);
        n_ += len;
        return *this;
    }
    char* buf_;
    size_t n_ = 0;
};

const char LOST_DRIVE[] =
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\n(!)     Control under CD-ROM drive was lost. Repeat test "
    "with next file.\n";

} // namespace

void write_file_list(int resultFile, LogMode mode, char* line, ReportExtension* ext) {
    cd_drive_letter = '?';
    log_out("\n");

    FileRecord start{};
    unsigned spinner = 0;
    size_t index = 0; // of the record in file order, tested or not
    // A cancel key stops the loop before the next record is read.
    for (FileRecord* rec = &start; !interrupt_signal() && (rec = record_next(rec, resultFile));) {
        uint16_t flags = rec->flags;
        const ExtFile* wide = ext ? report_ext_file(*ext, index, rec->number) : nullptr;
        ++index;
        if (!(flags & FR_TESTED)) continue;
        const char step[2] = {SPINNER[spinner], '\b'};
        plain_write(step, 2);
        spinner = (spinner + 1) % 4;

        // "Stop──> %s [#%ld, %s, Not test it!]", "(!) ──> %s [#%ld, %s, %s]" or
        // " +      %s [#%ld, %s]"; the path is bounded by its field, so a record without a NUL
        // in it shows its 80 bytes and nothing after them.
        bool bad = flags & FR_BAD;
        Line l(line);
        if (flags & FR_STOPPED)
            l.lit("Stop\xC4\xC4> ");
        else if (bad)
            l.lit("(!) \xC4\xC4> ");
        else
            l.lit(" +      ");
        l.bounded(rec->path, RECORD_PATH_SIZE).lit(" [#").number(rec->number).lit(", ");
        l.text(wide ? size_text_u64(wide->size) : size_text(rec->size));
        if (flags & FR_STOPPED)
            l.lit(", Not test it!");
        else if (bad)
            l.lit(", ").text((flags & FR_NOT_OPEN)
                                 ? "Not open"
                                 : device_error_text(int16_t(flags & FR_ERROR_CODE)));
        l.lit("]\n");
        size_t len = l.end();
        if (mode == LOG_FULL || bad) log_write(line, len);
        if (bad && (flags & FR_DRIVE_LOST)) log_out(LOST_DRIVE);
    }
    log_out("\n");
}
