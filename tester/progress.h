// The tester's console: one progress line on standard error, only when it is a terminal, redrawn
// at most ten times a second and cut to the terminal's width; warnings one per line on standard
// error, with the progress line drawn again below them. While a read of the test or of the scan
// has not answered for WAIT_SHOWN_SECONDS the line says so, from a watcher thread, each second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct TestFigures {
    size_t files_done = 0;
    size_t files_all = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_all = 0;
    uint64_t medium_done = 0; // bytes of the medium read for them: the speed's
    size_t failures = 0;
    size_t mismatches = 0;
    double seconds = 0; // since the test began
};

class Progress {
  public:
    // `shown`: a progress line at all (no --quiet); it appears only on a terminal.
    explicit Progress(bool shown);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    static constexpr double WAIT_SHOWN_SECONDS = 5;

    // Called before each read of the scan: until the next call the scan waits on the drive.
    void scanning(size_t dirs, size_t files, const std::string& path);
    void testing(const TestFigures& f, const std::string& path);
    // testing() is called before and after every read; until the next call the test waits on
    // the drive. Drawn whatever the rate: the line says it waits for a lost drive.
    void waiting(int seconds_left);
    void warn(const std::string& text);
    void note(const std::string& text);
    // A failed file: "dravik: TEXT", no kind before it.
    void fail(const std::string& text);
    // Removes the line, before the summary.
    void clear();

  private:
    bool due(bool force); // shown, and not drawn within the last tenth of a second
    void message(const std::string& lead, const std::string& text);
    void draw(const std::string& phase, const std::string& path);
    void watch();
    bool on_ = false;

    // Under mutex_: the line, and what the watcher needs to show a read that waits.
    std::mutex mutex_;
    bool drawn_ = false;
    double last_ = -1;
    std::string line_;
    double test_since_ = -1; // the last testing() call, -1 outside the test's reads
    double scan_since_ = -1; // the last scanning() call, -1 outside the scan
    size_t scan_dirs_ = 0, scan_files_ = 0;
    TestFigures test_figures_;
    std::string test_path_;
    bool stop_ = false;
    std::condition_variable wake_;
    std::thread watcher_;
};

// Sizes for the console in the report's notation ("166b", "292k", "2.5M": k and M of 1,024 and
// 1,048,576 bytes).
std::string megabytes(uint64_t bytes);
// The same a second: "146k/s", "24.1M/s".
std::string speed_text(double bytes_per_second);
// "1 file", "2 files": a count and its noun in agreement.
std::string counted(size_t n, const char* one, const char* more);
// "1:05" style minutes and seconds.
std::string clock_text(double seconds);
