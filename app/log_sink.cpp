#include "app/log_sink.h"

#include "platform/file.h"

#include <cerrno>
#include <cstring>

int16_t logHandle = 0;

namespace {

// Appends are gathered and written in blocks; the lock makes the whole report one unit anyway.
constexpr size_t LOG_BLOCK = 64 * 1024;

std::string logName = DEFAULT_LOG_NAME;
std::string pending;
int firstError = 0;
bool errorAtOpen = false;

void fail(int err, bool at_open) {
    if (firstError == 0) {
        firstError = err;
        errorAtOpen = at_open;
    }
}

void write_pending() {
    if (pending.empty()) return;
    int err = 0;
    if (logHandle > 0 && firstError == 0 &&
        !file_append(logHandle, pending.data(), pending.size(), &err))
        fail(err, false);
    pending.clear();
}

} // namespace

void log_out(const char* text) {
    if (logHandle == 0) {
        logName = (text && *text) ? text : DEFAULT_LOG_NAME;
        firstError = 0;
        errorAtOpen = false;
        pending.clear();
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
    if (logHandle < 0) return;
    for (const char* p = text; *p;) {
        const char* nl = std::strchr(p, '\n');
        if (!nl) {
            pending.append(p);
            break;
        }
        pending.append(p, size_t(nl - p));
        pending.append("\r\n", 2);
        p = nl + 1;
    }
    if (pending.size() >= LOG_BLOCK) write_pending();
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
