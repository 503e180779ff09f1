// The tester's console: one progress line on standard error, only when it is a terminal, redrawn
// at most ten times a second and cut to the terminal's width; warnings one per line on standard
// error, with the progress line drawn again below them.
#pragma once

#include <cstdint>
#include <string>

struct TestFigures {
    size_t files_done = 0;
    size_t files_all = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_all = 0;
    size_t failures = 0;
    size_t mismatches = 0;
    double seconds = 0; // since the test began
};

class Progress {
  public:
    // `shown`: a progress line at all (no --quiet); it appears only on a terminal.
    explicit Progress(bool shown);
    void scanning(size_t dirs, size_t files, const std::string& path);
    void testing(const TestFigures& f, const std::string& path);
    // Drawn whatever the rate: the line says it waits for the drive.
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
    bool on_ = false;
    bool drawn_ = false;
    double last_ = -1;
    std::string line_;
};

// "12.3 MB" style figures for the console.
std::string megabytes(uint64_t bytes);
// "1:05" style minutes and seconds.
std::string clock_text(double seconds);
