/*
 * Prints the disc's card, its file list and the check summary as framed lines from top to bottom.
 * write_report hands the log sink the path first and a null last; between the two, report_line
 * formats each line of the card and the summary into one shared buffer and sends it on. Texts
 * taken from the disc are prepared in a second buffer first. The list in the middle comes from
 * write_file_list, which borrows the line buffer and gets the result file where it stands, so the
 * order of the calls is the order of the report.
 */
#include "app/report.h"

#include "app/file_list.h"
#include "app/log_sink.h"
#include "app/run_dates.h"
#include "app/size_text.h"
#include "cdrom/volume_date.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Holds for both the line and the field buffer of write_report. A longer line is cut to 255
// characters and its NUL.
constexpr size_t LINE_SIZE = 256;
constexpr char H = '\xC4'; // ─

// Horizontal runs of the frame, around the fixed pieces of the card's lines.
const std::string TOP_RULE(51, H);
const std::string MIDDLE_RULE(52, H);
const std::string BOTTOM_RULE(73, H);

// Each title fills exactly 20 columns, so the top line keeps its length in all modes. The strings
// are static because the returned pointer outlives the call.
const char* title_for(LogMode mode) {
    static const std::string titles[3] = {
        std::string(20, H),
        "[ BAD files report ]",
        "[ CD-ROM card ]" + std::string(5, H),
    };
    // A mode beyond the last one gets the plain title instead of reading past the array.
    return titles[mode <= LOG_CARD_ONLY ? mode : LOG_FULL].c_str();
}

// Formats one line into the line buffer and hands it to the log.
void report_line(char* line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The arguments must not point into `line`, which is being overwritten while they are read; this
// is why write_report keeps a separate `field`.
void report_line(char* line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, LINE_SIZE, format, args);
    va_end(args);
    log_out(line);
}

// Hour, minute and second of a time-of-day field, unchanged and unchecked.
void time_line(char* line, const char* format, const uint8_t* time) {
    report_line(line, format, time[TIME_HOUR], time[TIME_MINUTE], time[TIME_SECOND]);
}

} // namespace

// Walks back from the last character. "AB  " with width 4 stops at position 1, puts the NUL at
// position 2 and returns 2. With blanks alone, the position ends at -1 and the NUL goes to the
// first byte. With no blank at the end, the NUL lands at text[width], hence the extra byte.
uint16_t trim_right(char* text, uint16_t width) {
    int pos = int(width) - 1;
    uint16_t count = width;
    while (pos >= 0 && text[pos] == ' ') {
        --pos;
        --count;
    }
    text[pos + 1] = '\0';
    return count;
}

void card_text(char* out, const uint8_t* field, uint16_t width) {
    // The width is tested before the byte is read, since a field filled to its end has no NUL.
    size_t len = 0;
    while (len < width && field[len] != 0) ++len;
    std::memcpy(out, field, len);
    std::memset(out + len, 0, size_t(width) + 1 - len);
    if (trim_right(out, width) == 0) std::strcpy(out, "* none *");
}

void write_report(const ResultHeader& header, int resultFile, LogMode mode, const char* logPath,
                  ReportExtension* ext) {
    char line[LINE_SIZE];
    char field[LINE_SIZE];
    auto counter = [&](size_t offset) { return long(header_i32(header, offset)); };
    // From here on a non-null `ext` means a whole extension, and the size and date code below
    // relies on that.
    if (ext && !ext->present) ext = nullptr;
    // A byte sum: the extension's 64-bit value where it is whole, else the header's.
    auto size = [&](size_t offset, uint64_t ExtTotals::*wide) {
        return ext ? size_text_u64(ext->totals.*wide) : size_text(header_i32(header, offset));
    };

    log_out(logPath);

    report_line(line, " \xDA\xC4\xC4%s%s\n", title_for(mode), TOP_RULE.c_str());
    const uint8_t* time = header_field(header, HDR_START_TIME);
    LocalTime start;
    // The header holds just a time of day, so the date is worked out from the extension's start
    // and UTC offset beside that time. Without a start, or when no date fits, the line falls back
    // to the time alone. Both forms print the header's own hour, minute and second.
    if (ext && ext->totals.start != 0 &&
        local_date_beside(ext->totals.start, ext->totals.utc_offset, time[TIME_HOUR],
                          time[TIME_MINUTE], time[TIME_SECOND], start)) {
        calendar_date_text(field, start.year, start.month, start.day);
        report_line(line, " \xB3 \xFE Dravik (version 1.0) start  (%s %d:%02d:%02d)\n", field,
                    time[TIME_HOUR], time[TIME_MINUTE], time[TIME_SECOND]);
    } else {
        time_line(line, " \xB3 \xFE Dravik (version 1.0) start  (%d:%02d:%02d)\n", time);
    }
    card_text(field, header_pvd_field(header, PVD_VOLUME_ID), PVD_VOLUME_ID_SIZE);
    report_line(line, " \xB3\n \xB3   Label:         [%s]\n", field);
    card_text(field, header_pvd_field(header, PVD_PREPARER_ID), 80);
    report_line(line, " \xB3   CD-ROM maker:  [%s]\n", field);
    volume_date_text(field, header_pvd_field(header, PVD_CREATION_DATE));
    // An empty text means there is no date to show, and the line is left out.
    if (field[0] != '\0') report_line(line, " \xB3   Creation date: %s\n", field);
    report_line(line, " \xB3\n \xB3   Scanning %s:\n",
                header.bytes[HDR_SCAN_FINISHED] ? "was finished" : "is PART");
    report_line(line, " \xB3     directoryes - %ld\n", counter(HDR_DIR_COUNT));
    report_line(line, " \xB3     files       - %ld\n", counter(HDR_FILE_COUNT));
    report_line(line, "\xDA\xC1\xC4[ Size:  %9s ]%s\n",
                size(HDR_TOTAL_SIZE, &ExtTotals::total_size), MIDDLE_RULE.c_str());

    // Card mode skips the list, and so does a mode value outside the enum.
    if (mode == LOG_FULL || mode == LOG_BAD_ONLY) write_file_list(resultFile, mode, line, ext);

    report_line(line, "\xC0\xC2\xC4[ Check: %9s ]%s\n",
                size(HDR_CHECK_SIZE, &ExtTotals::check_size), MIDDLE_RULE.c_str());
    report_line(line, " \xB3     check files - %ld:\n", counter(HDR_CHECK_FILE_COUNT));
    // An outcome with a count of zero gets no line, here and in the two cases below.
    if (counter(HDR_OK_COUNT) != 0)
        report_line(line, " \xB3      .. ok       - %ld, %s\n", counter(HDR_OK_COUNT),
                    size(HDR_OK_SIZE, &ExtTotals::ok_size));
    if (counter(HDR_BAD_COUNT) != 0)
        report_line(line, " \xB3      .. bad      - %ld, %s\n", counter(HDR_BAD_COUNT),
                    size(HDR_BAD_SIZE, &ExtTotals::bad_size));
    if (counter(HDR_NOT_OPEN_COUNT) != 0)
        report_line(line, " \xB3      .. not open - %ld, %s\n", counter(HDR_NOT_OPEN_COUNT),
                    size(HDR_NOT_OPEN_SIZE, &ExtTotals::not_open_size));
    time_line(line, " \xB3\n \xB3 \xFE Dravik  version 1.0  end    (%d:%02d:%02d)\n",
              header_field(header, HDR_END_TIME));
    report_line(line, " \xC0%s\n", BOTTOM_RULE.c_str());

    log_out(nullptr);
}
