/*
 * Formats the test's figures and keeps one status line on the terminal, rewritten in place. Calls
 * from the scan and the test store their state under the mutex and draw if enough time has passed;
 * a watcher thread reads the same state each second and draws instead when the last call is too
 * old. The two start times select what the watcher reports, with -1 meaning that phase is not
 * running. The last line drawn is kept so that a message can be printed above it and the line put
 * back.
 */
#include "tester/progress.h"

#include "app/size_text.h"
#include "platform/tree.h"
#include "tester/names.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr int STDERR = 2;
constexpr double REDRAW_SECONDS = 0.1;

// Cuts UTF-8 text to `columns` characters, counting each character as one column.
std::string cut_columns(const std::string& text, size_t columns) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so the cut falls only before a lead
        // byte: "éa" cut to 1 column keeps both bytes of "é".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == columns) return text.substr(0, i);
        ++chars;
    }
    return text;
}

// Speed comes from the bytes read off the medium, time left from the bytes of the files. With 100
// of 300 bytes done in 10 s the pace is 10 a second, so 200 more take "0:20". In the first half
// second, or before any byte is done, the time left is "?". The subtraction is unsigned, so
// bytes_done must not exceed bytes_all.
std::string testing_text(const TestFigures& f) {
    double rate = f.seconds > 0 ? double(f.medium_done) / f.seconds : 0;
    std::string left = "?";
    if (f.bytes_done > 0 && f.seconds > 0.5)
        left = clock_text(double(f.bytes_all - f.bytes_done) / (double(f.bytes_done) / f.seconds));
    char buf[192];
    int n = std::snprintf(
        buf, sizeof buf, "testing: %zu/%zu files, %s of %s, %s, %s left, %zu failed", f.files_done,
        f.files_all, megabytes(f.bytes_done).c_str(), megabytes(f.bytes_all).c_str(),
        speed_text(rate).c_str(), left.c_str(), f.failures);
    // Appended only if the first part fitted whole, since n is the length wanted, not the length
    // written.
    if (f.mismatches && n > 0 && size_t(n) < sizeof buf)
        std::snprintf(buf + n, sizeof buf - size_t(n), ", %zu mismatched", f.mismatches);
    return buf;
}

} // namespace

std::string megabytes(uint64_t bytes) {
    return size_text_u64(bytes);
}

std::string counted(size_t n, const char* one, const char* more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
}

std::string clock_text(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounded before it is split, so that seconds never show as 60: 3599.6 becomes 3600 and prints
    // "1:00:00".
    unsigned long s = static_cast<unsigned long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lu:%02lu", s / 60, s % 60);
    return buf;
}

std::string speed_text(double bytes_per_second) {
    // Zero stands in for a negative rate, whose conversion to an unsigned type is undefined.
    return std::string(size_text_u64(bytes_per_second > 0 ? uint64_t(bytes_per_second) : 0)) + "/s";
}

Progress::Progress(bool shown) : on_(shown && host_is_terminal(STDERR)) {
    // Without a line to draw no thread is started, and the destructor has nothing to join.
    if (on_) watcher_ = std::thread(&Progress::watch, this);
}

Progress::~Progress() {
    if (!watcher_.joinable()) return;
    {
        // Set under the mutex so that the watcher cannot miss the wake-up between testing stop_
        // and going to sleep. The lock must be gone before join(), because the watcher needs it to
        // return from its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    watcher_.join();
}

void Progress::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up the mutex while it sleeps and holds it again for the body, so draw() runs
    // locked here as it does for the other callers.
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
        if (scan_since_ >= 0) {
            double waited = host_monotonic_seconds() - scan_since_;
            if (waited < WAIT_SHOWN_SECONDS) continue;
            // Drawn without due(): the one-second wait already sets the pace.
            draw("scanning: " + counted(scan_dirs_, "folder", "folders") + ", " +
                     counted(scan_files_, "file", "files") + ", waiting for the drive, " +
                     std::to_string(int(waited)) + " s",
                 "");
            continue;
        }
        if (test_since_ < 0) continue;
        double waited = host_monotonic_seconds() - test_since_;
        if (waited < WAIT_SHOWN_SECONDS) continue;
        // Short, so that the terminal's width keeps it.
        char buf[96];
        std::snprintf(buf, sizeof buf, "testing: %zu/%zu files, waiting for the drive, %d s",
                      test_figures_.files_done, test_figures_.files_all, int(waited));
        draw(buf, test_path_);
    }
}

// Needs mutex_ held. A true result also records the time, so the caller must draw; a forced draw
// thus holds back the next ordinary one too.
bool Progress::due(bool force) {
    if (!on_) return false;
    double now = host_monotonic_seconds();
    if (!force && last_ >= 0 && now - last_ < REDRAW_SECONDS) return false;
    last_ = now;
    return true;
}

void Progress::draw(const std::string& phase, const std::string& path) {
    size_t width = size_t(host_terminal_width(STDERR));
    if (width > 1) --width;                        // the last column would wrap on some terminals
    std::string shown = escaped_text(path, false); // a name never breaks the line
    std::string text = phase.empty() || shown.empty() ? phase + shown : phase + "  " + shown;
    // Kept as cut, for message() to write again unchanged.
    line_ = cut_columns(text, width);
    host_write_all(STDERR, "\r\033[K" + line_);
    drawn_ = true;
}

void Progress::scanning(size_t dirs, size_t files, const std::string& path) {
    // on_ is fixed before the watcher starts, so it can be read without the lock.
    if (!on_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    scan_since_ = host_monotonic_seconds();
    scan_dirs_ = dirs;
    scan_files_ = files;
    if (!due(false)) return;
    draw("scanning: " + counted(dirs, "folder", "folders") + ", " + counted(files, "file", "files"),
         path);
}

void Progress::testing(const TestFigures& f, const std::string& path) {
    if (!on_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends the scan's wait, which the watcher would otherwise report ahead of the test's.
    scan_since_ = -1;
    test_since_ = host_monotonic_seconds();
    // Stored even when nothing is drawn, because the watcher builds its line from the latest
    // figures.
    test_figures_ = f;
    test_path_ = path;
    if (due(false)) draw(testing_text(f), path);
}

void Progress::waiting(int seconds_left) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both waits end here, or the watcher would write its own line over the countdown.
    test_since_ = -1;
    scan_since_ = -1;
    if (!due(true)) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, "drive lost: waiting for the disc, %d s left", seconds_left);
    draw(buf, "");
}

// Also prints when no progress line is shown: drawn_ is then false and just the message goes out.
// Only `text` is escaped; `lead` is written as given.
void Progress::message(const std::string& lead, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_) host_write_all(STDERR, "\r\033[K");
    host_write_all(STDERR, "dravik: " + lead + escaped_text(text, false) + "\n");
    if (drawn_) host_write_all(STDERR, line_);
}

void Progress::warn(const std::string& text) {
    message("warning: ", text);
}

void Progress::note(const std::string& text) {
    message("note: ", text);
}

void Progress::fail(const std::string& text) {
    message("", text);
}

void Progress::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With both times at -1 the watcher stays silent and cannot bring the line back after it is
    // erased.
    test_since_ = -1;
    scan_since_ = -1;
    if (drawn_) host_write_all(STDERR, "\r\033[K");
    drawn_ = false;
}
