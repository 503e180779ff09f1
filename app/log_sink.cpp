/*
 * Gathers report text in a block and appends it to the log file, turning each LF into CR LF.
 * logHandle drives it: at 0 the next log_out opens the file its text names, above 0 text is
 * appended, and -1 after a failed open drops text. A null text closes the log and returns to 0.
 */
#include "app/log_sink.h"

#include "platform/file.h"

#include <cerrno>
#include <cstring>

int16_t logHandle = 0;

namespace {

// Appends are gathered and written in blocks; the lock makes the whole report one unit anyway.
constexpr size_t LOG_BLOCK = 64 * 1024;

std::string logName = DEFAULT_LOG_NAME;
char pending[LOG_BLOCK];
size_t used = 0;
int firstError = 0;
bool errorAtOpen = false;

// The first error is kept until the next open, and while it stands write_pending writes nothing
// more.
void fail(int err, bool at_open) {
    if (firstError == 0) {
        firstError = err;
        errorAtOpen = at_open;
    }
}

void write_pending() {
    int err = 0;
    if (used > 0 && logHandle > 0 && firstError == 0 &&
        !file_append(logHandle, pending, used, &err))
        fail(err, false);
    // Emptied even if nothing was written, so log_write can count on a free block after each call.
    used = 0;
}

} // namespace

void log_out(const char* text) {
    if (logHandle == 0) {
        logName = (text && *text) ? text : DEFAULT_LOG_NAME;
        firstError = 0;
        errorAtOpen = false;
        used = 0;
        int err = 0;
        int fd = file_open_log(logName.c_str(), &err);
        // A descriptor that does not fit the 16-bit handle is refused rather than cut.
        if (fd > INT16_MAX) {
            file_close(fd);
            fd = -1;
            err = EMFILE;
        }
        if (fd < 0) fail(err, true);
        logHandle = int16_t(fd < 0 ? -1 : fd);
        return;
    }
    if (!text) {
        write_pending();
        if (logHandle > 0) {
            int err = 0;
            if (!file_close_checked(logHandle, &err)) fail(err, false);
        }
        logHandle = 0;
        return;
    }
    log_write(text, std::strlen(text));
}

void log_write(const char* text, size_t length) {
    if (logHandle <= 0) return;
    const char* end = text + length;
    for (const char* p = text; p < end;) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        size_t len = size_t((nl ? nl : end) - p);
        // The two extra bytes keep room for CR LF, so the line end below needs no check of its
        // own.
        if (used + len + 2 > LOG_BLOCK) write_pending();
        if (len + 2 > LOG_BLOCK) len = LOG_BLOCK - 2; // a text longer than a block goes in pieces
        std::memcpy(pending + used, p, len);
        used += len;
        p += len;
        if (p == nl) {
            pending[used++] = '\r';
            pending[used++] = '\n';
            ++p;
        }
    }
}

int log_error() {
    return firstError;
}
bool log_error_at_open() {
    return errorAtOpen;
}
const std::string& log_name() {
    return logName;
}
