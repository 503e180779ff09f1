// Test support: temporary folders, running a built program, and writing result files.
#pragma once

#include "result/extension.h"
#include "result/result_file.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

struct RunResult {
    int exit_code = -1; // the exit status, or 128 + the signal that ended the program
    std::string out;    // standard output, byte for byte
    std::string err;
    long peak_kib = 0; // the program's peak resident memory (its ru_maxrss)
};

struct RunOptions {
    std::string cwd;                        // empty: the current folder
    std::map<std::string, std::string> env; // set on top of the environment ("" unsets)
    int signal_after_ms = 0;                // send `signal` this long after the start
    int signal = 0;
    // Instead of a time: send `signal` once this says the program (its pid given) has reached
    // the point the test wants; asked again and again while the program runs.
    std::function<bool(int pid)> signal_when;
    // With signal_when: a program still running this long after the start is killed with
    // SIGKILL, and its exit_code is -2, so that a test that waits fails rather than hangs.
    int give_up_after_ms = 60000;
    std::string stdout_path; // when set, standard output goes to this file
};

RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// The state of a running program as Linux shows it, for RunOptions::signal_when: whether it has
// its handlers of SIGINT and SIGTERM in place, waits for an advisory lock (flock), or has
// `path` open.
bool catches_cancel_keys(int pid);
bool waits_for_a_lock(int pid);
bool has_open(int pid, const std::string& path);

// Runs the program with its standard output on a terminal (a pseudo-terminal whose output is
// passed through raw), and returns what the terminal received; `signal` as in run_program.
RunResult run_on_terminal(const std::string& exe, const std::vector<std::string>& args,
                          const RunOptions& options = {});

// A program run on a terminal step by step, for tests that must not depend on timing: the test
// waits until the program has printed a text, signals it, and waits for its end; every wait has
// a bound far beyond any run's need, so that a fault fails the test rather than hangs it.
class TerminalRun {
  public:
    TerminalRun(const std::string& exe, const std::vector<std::string>& args,
                const RunOptions& options = {});
    ~TerminalRun(); // a program still running is killed
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;
    // Reads what the program prints until `text` is in it after byte `from`; false when the
    // program ends or `seconds` pass first.
    bool wait_for(const std::string& text, size_t from = 0, int seconds = 60);
    void signal(int sig);
    // Reads the rest and waits for the end: the exit code as run_program gives it, -1 when the
    // program still runs after `seconds`.
    int wait_exit(int seconds = 60);
    const std::string& output() const { return out_; }

  private:
    bool read_some(int timeout_ms); // false once the terminal is closed
    int pid_ = -1;
    int master_ = -1;
    std::string out_;
    int exit_code_ = -1;
};

// A local time (month 1-12) as the C library's time, daylight saving time as the zone says.
time_t local_time(int year, int month, int day, int hour, int minute, int second);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// A result file in memory: the header and the records, written with the format's own encoder.
struct ResultFileWriter {
    ResultHeader header{};
    std::vector<FileRecord> records;

    ResultFileWriter(); // version 1, everything else zero
    void set_time(size_t field, uint8_t hour, uint8_t minute, uint8_t second,
                  uint8_t hundredths = 0);
    void set_counter(size_t field, int32_t value) { header_put_i32(header, field, value); }
    // Copies text into a volume descriptor field, blank-padded to `size` bytes.
    void set_pvd_text(size_t pvd_offset, size_t size, const std::string& text);
    void add(const std::string& path, int32_t size, uint16_t flags);
    std::string bytes() const;
    void write(const std::string& path) const { write_file(path, bytes()); }
};

// An extension for `w`'s records: the totals block (its count of file blocks set to the number of
// records), one file block per record in order (`files[i]`, or an empty entry past its end, with
// the record's number put in), then the name blocks of `names` (record number to name).
std::string extension_bytes(const ResultFileWriter& w, ExtTotals totals,
                            std::vector<ExtFile> files = {},
                            const std::map<int32_t, std::string>& names = {});

// The demo result file of the reports in the documentation: DEMO_DISC, five tested files, the
// second to fourth failed (the fourth with the drive lost), the fifth not tested.
ResultFileWriter demo_result();

// Code page 437 text as UTF-8 for readable expectations: the box characters, the block and
// line ends "\n" turned into "\r\n".
std::string cp437(const std::string& utf8);
std::string crlf(const std::string& text);
