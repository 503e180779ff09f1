/*
 * Runs built programs in child processes and collects what they print, how they end and their peak
 * memory, and builds result files, temporary folders and expected texts for tests to compare with.
 * A run goes from fork through the shared child setup to exec, while the parent reads a pipe or a
 * pseudo-terminal until it ends and then reaps the child. Reading comes before reaping, because a
 * child with a full pipe would block and not exit. The stepwise terminal run keeps its pid and
 * terminal between calls, and resets them to -1 once they are finished with. Result files are put
 * together in memory as a header plus records, and an extension is derived from the same records.
 */
#include "tests/support/support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
    // and afterwards it holds the real path. An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dravik-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // A directory iterator gives entries in no set order, so without the sort an expected list
    // could match on one file system and not on another.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// In the child after fork: the folder and the environment the options ask for.
void enter_child(const RunOptions& options) {
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test program. Status 126 tells a missing folder from the 127 of a failed
    // exec.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : options.env) {
        if (v.empty())
            unsetenv(k.c_str());
        else
            setenv(k.c_str(), v.c_str(), 1);
    }
}

[[noreturn]] void exec_child(const std::string& exe, const std::vector<std::string>& args) {
    // execv wants an array of non-const pointers closed by a null one. The pointers refer to the
    // caller's strings, which stay alive because execv either replaces the process or falls
    // through to _exit.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails, for example when there is no such program; the parent then
    // sees exit status 127.
    _exit(127);
}

// Waits for the program: its exit status, or 128 + the signal that ended it, and its peak memory.
void wait_for_exit(pid_t pid, RunResult& result) {
    // wait4 rather than waitpid, because it also gives the resource usage of this one child; Linux
    // counts ru_maxrss in KiB. A program ended by SIGKILL (9) gives 128 + 9 = 137.
    int status = 0;
    struct rusage usage = {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peak_kib = usage.ru_maxrss;
    result.exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                             : -1;
}

// How long poll may wait before the signal that `options` asks for is due; -1 when none is.
int signal_wait_ms(const RunOptions& options, std::chrono::steady_clock::time_point start,
                   bool signalled) {
    // Comes before the test of `signalled`, so that poll keeps waking after the signal was sent
    // and the give-up time is still checked for a silent program.
    if (options.signal_when) return 2; // a look at the program's state every 2 ms
    if (signalled) return -1;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    // With a signal due after 500 ms, 120 ms gone gives a wait of 380; from 500 ms on it gives 0,
    // so poll returns at once.
    return elapsed >= options.signal_after_ms ? 0 : int(options.signal_after_ms - elapsed);
}

// With signal_when: kills a program that runs past its time (exit_code -2 after the wait) and
// says so; true once given up.
bool result_given_up(pid_t pid, const RunOptions& options,
                     std::chrono::steady_clock::time_point start, RunResult& result) {
    // The exit code doubles as the mark that the program was given up: it starts as -1, and -2
    // keeps the kill from being repeated on later rounds.
    if (result.exit_code == -2) return true;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    if (elapsed < options.give_up_after_ms) return false;
    kill(pid, SIGKILL);
    result.exit_code = -2;
    return true;
}

} // namespace

RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& options) {
    // Both streams are read in one poll loop, since draining them one after the other could hang:
    // the program would block on the full pipe that nobody reads. The loop ends when both pipes
    // have reached their end, and the child is reaped only after that.
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        enter_child(options);
        // Standard input is empty, so a program that reads it meets the end of file instead of
        // taking the test runner's input.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        if (!options.stdout_path.empty()) {
            int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
        } else {
            dup2(out_pipe[1], STDOUT_FILENO);
        }
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        exec_child(exe, args);
    }
    // The parent has to drop its own write ends; while it held them, read would not report the end
    // of the pipes and the loop below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    auto start = std::chrono::steady_clock::now();
    // With neither a time nor a condition there is nothing to send; starting as already signalled
    // makes poll wait without a limit.
    bool signalled = options.signal_after_ms <= 0 && !options.signal_when;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        int ready = poll(fds, 2, signal_wait_ms(options, start, signalled));
        if (ready < 0 && errno == EINTR) continue;
        if (options.signal_when && !result_given_up(pid, options, start, result)) {
            // The condition is asked after each wake of poll, at most about 2 ms apart while the
            // program is silent, and no more once it has said yes.
            if (!signalled && options.signal_when(pid)) {
                kill(pid, options.signal);
                signalled = true;
            }
        } else if (!signalled && ready == 0) {
            kill(pid, options.signal);
            signalled = true;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as readable: a closed pipe may still hold bytes, and the read that
            // returns 0 is what closes our end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the other pipe can go on being
                // read with the same array.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? result.out : result.err).append(buf, size_t(got));
            }
        }
    }
    // The program closed both pipes before the signal was due, so it is sent now. The pid still
    // belongs to this child, as it has not been reaped yet.
    if (!signalled && !options.signal_when) kill(pid, options.signal);
    // wait_for_exit overwrites the exit code, with 137 for a program killed here, so the mark is
    // saved first and put back afterwards.
    bool given_up = result.exit_code == -2;
    wait_for_exit(pid, result);
    if (given_up) result.exit_code = -2;
    return result;
}

bool catches_cancel_keys(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) {
            // The line holds a hexadecimal mask in which signal n has bit n - 1. SIGINT (2) is bit
            // 1 and SIGTERM (15) is bit 14, so a program that catches both has at least 0x4002
            // set. A process that is gone has no such line, which gives false.
            unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
            return (caught >> (SIGINT - 1) & 1) && (caught >> (SIGTERM - 1) & 1);
        }
    return false;
}

bool waits_for_a_lock(int pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos &&
            line.find(" " + std::to_string(pid) + " ") != std::string::npos)
            return true;
    return false;
}

bool has_open(int pid, const std::string& path) {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        // The link text is compared as it stands, so `path` must be spelled as the kernel gives
        // it: absolute and with symbolic links resolved. Descriptors that vanish meanwhile are
        // passed over through link_ec.
        if (std::filesystem::read_symlink(fd.path(), link_ec) == path) return true;
    }
    return false;
}

RunResult run_on_terminal(const std::string& exe, const std::vector<std::string>& args,
                          const RunOptions& options) {
    // Raw mode turns off output processing; otherwise the terminal would change "\n" into "\r\n"
    // and the bytes would differ from what the program wrote. forkpty puts standard input, output
    // and error on the terminal, so errors land in `out` too and `err` stays empty.
    struct termios raw = {};
    cfmakeraw(&raw);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        enter_child(options);
        exec_child(exe, args);
    }
    RunResult result;
    char buf[4096];
    auto start = std::chrono::steady_clock::now();
    bool signalled = options.signal_after_ms <= 0;
    for (;;) {
        pollfd fd = {master, POLLIN, 0};
        int ready = poll(&fd, 1, signal_wait_ms(options, start, signalled));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout while the signal is still owed means that it is due now.
        if (!signalled && ready == 0) {
            kill(pid, options.signal);
            signalled = true;
            continue;
        }
        ssize_t got = read(master, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break; // EIO once the program has closed the terminal
        result.out.append(buf, size_t(got));
    }
    close(master);
    wait_for_exit(pid, result);
    return result;
}

TerminalRun::TerminalRun(const std::string& exe, const std::vector<std::string>& args,
                         const RunOptions& options) {
    // Of the options just the folder and the environment count here; signals are sent by calling
    // signal().
    struct termios raw = {};
    cfmakeraw(&raw);
    pid_t pid = forkpty(&master_, nullptr, &raw, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        enter_child(options);
        exec_child(exe, args);
    }
    pid_ = pid;
}

TerminalRun::~TerminalRun() {
    if (pid_ > 0) {
        // Killing first makes the wait short, and the wait keeps a zombie from being left behind.
        // A run that wait_exit has finished has pid_ -1 and skips this.
        kill(pid_, SIGKILL);
        RunResult ignored;
        wait_for_exit(pid_, ignored);
    }
    if (master_ >= 0) close(master_);
}

bool TerminalRun::read_some(int timeout_ms) {
    if (master_ < 0) return false;
    pollfd fd = {master_, POLLIN, 0};
    int ready = poll(&fd, 1, timeout_ms);
    // True means "still open", not "something was read", so callers need a time limit of their
    // own.
    if (ready <= 0) return true; // nothing yet (or EINTR): look again
    char buf[4096];
    ssize_t got = read(master_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) { // EIO once the program has closed the terminal
        close(master_);
        master_ = -1;
        return false;
    }
    out_.append(buf, size_t(got));
    return true;
}

bool TerminalRun::wait_for(const std::string& text, size_t from, int seconds) {
    // Text received earlier counts as well, so the answer can come without any reading. To wait
    // for a new occurrence, pass the output's length so far as `from`. The 100 ms reads let the
    // time limit be checked while the program is silent.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out_.find(text, std::min(from, out_.size())) == std::string::npos) {
        if (std::chrono::steady_clock::now() > give_up || !read_some(100)) return false;
    }
    return true;
}

void TerminalRun::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int TerminalRun::wait_exit(int seconds) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Output is drained before the exit is awaited, since a program blocked on a full terminal
    // could not end. On a timeout pid_ is kept, so a later call can try again and the destructor
    // can still kill.
    while (read_some(100))
        if (std::chrono::steady_clock::now() > give_up) return -1;
    if (pid_ > 0) {
        // The terminal is closed: the program is ending, or has left a child holding it.
        for (;;) {
            int status = 0;
            // WNOHANG returns at once while the program runs, which lets the loop keep to its
            // limit where a plain wait could hang.
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exit_code_ = WIFEXITED(status)     ? WEXITSTATUS(status)
                             : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                   : -1;
                // After reaping, the system may give the number to another process; -1 keeps
                // signal() and the destructor from hitting it. Later calls return the stored exit
                // code.
                pid_ = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > give_up) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return exit_code_;
}

time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    // The C library counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value asks mktime to find out whether daylight saving time holds; 0 would shift
    // summer times by the zone's daylight saving offset.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened gives the same result as an empty one; use file_exists where the
    // difference matters.
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    // access follows symbolic links, so a link to nothing counts as absent, while a folder counts
    // as existing.
    return access(path.c_str(), F_OK) == 0;
}

ResultFileWriter::ResultFileWriter() {
    header_put_u32(header, HDR_VERSION, RESULT_VERSION);
}

void ResultFileWriter::set_time(size_t field, uint8_t hour, uint8_t minute, uint8_t second,
                                uint8_t hundredths) {
    header.bytes[field + TIME_MINUTE] = minute;
    header.bytes[field + TIME_HOUR] = hour;
    header.bytes[field + TIME_HUNDREDTHS] = hundredths;
    header.bytes[field + TIME_SECOND] = second;
}

void ResultFileWriter::set_pvd_text(size_t pvd_offset, size_t size, const std::string& text) {
    uint8_t* field = header.bytes + HDR_VOLUME_DESCRIPTOR + pvd_offset;
    // The blanks go in first, so a short text is padded to the full field; a longer one is cut at
    // `size` and can't run into the next field.
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

void ResultFileWriter::add(const std::string& path, int32_t size, uint16_t flags) {
    FileRecord rec{};
    rec.marker = RECORD_MARKER;
    // Numbers run from 1 in the order of adding. They come from the current count, so taking
    // records out in between would give a number twice.
    rec.number = int32_t(records.size() + 1);
    // A path longer than the field is cut, and a shorter one leaves zeros behind it.
    std::memcpy(rec.path, path.data(), std::min(path.size(), RECORD_PATH_SIZE));
    rec.size = size;
    rec.flags = flags;
    records.push_back(rec);
}

std::string ResultFileWriter::bytes() const {
    // The records go through the format's encoder rather than being copied from the struct, whose
    // layout in memory need not be that of the file.
    std::string out(reinterpret_cast<const char*>(header.bytes), RESULT_HEADER_SIZE);
    for (const FileRecord& rec : records) {
        uint8_t raw[RECORD_SIZE];
        record_encode(rec, raw);
        out.append(reinterpret_cast<const char*>(raw), RECORD_SIZE);
    }
    return out;
}

std::string extension_bytes(const ResultFileWriter& w, ExtTotals totals, std::vector<ExtFile> files,
                            const std::map<int32_t, std::string>& names) {
    totals.file_blocks = uint32_t(w.records.size());
    // Makes the list match the records one to one: missing entries are added empty, and surplus
    // ones are dropped.
    files.resize(w.records.size());
    std::vector<ExtBlock> blocks{ext_totals_block(totals)};
    for (size_t i = 0; i < files.size(); ++i) {
        files[i].number = w.records[i].number;
        blocks.push_back(ext_file_block(files[i]));
    }
    // The map hands out names by ascending record number, whatever order the test listed them in.
    // One name may take several blocks, and a number is not checked against the records.
    for (const auto& [number, name] : names)
        for (const ExtBlock& b : ext_name_blocks(number, name)) blocks.push_back(b);
    std::string out;
    for (const ExtBlock& b : blocks) out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return out;
}

ResultFileWriter demo_result() {
    // The counters are put in by hand, as add() does not touch them; a change to the records has
    // to be carried over to them. The 4 checked files are 1 good, 2 bad and 1 not opened, and the
    // stopped fifth is left out.
    ResultFileWriter w;
    w.set_time(HDR_START_TIME, 9, 5, 7, 33);
    w.set_time(HDR_END_TIME, 9, 12, 45, 10);
    w.set_pvd_text(PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE, "DEMO_DISC");
    w.set_pvd_text(PVD_PREPARER_ID, PVD_PREPARER_ID_SIZE, "");
    // An ISO 9660 date is 16 digits and then one binary byte for the zone; the size is one less so
    // that the text leaves this byte at zero.
    w.set_pvd_text(PVD_CREATION_DATE, PVD_DATE_SIZE - 1, "0000000000000000");
    w.header.bytes[HDR_SCAN_FINISHED] = 1;
    w.set_counter(HDR_DIR_COUNT, 12);
    w.set_counter(HDR_FILE_COUNT, 345);
    w.set_counter(HDR_TOTAL_SIZE, 123456789);
    w.set_counter(HDR_CHECK_FILE_COUNT, 4);
    w.set_counter(HDR_CHECK_SIZE, 5033164);
    w.set_counter(HDR_OK_COUNT, 1);
    w.set_counter(HDR_OK_SIZE, 1024);
    w.set_counter(HDR_BAD_COUNT, 2);
    w.set_counter(HDR_BAD_SIZE, 5033164);
    w.set_counter(HDR_NOT_OPEN_COUNT, 1);
    w.set_counter(HDR_NOT_OPEN_SIZE, 512);
    w.add("?:\\README.TXT", 1024, FR_TESTED);
    w.add("?:\\DATA\\BIG.DAT", 4928307, FR_TESTED | FR_BAD | 11);
    w.add("?:\\DATA\\LOCKED.DAT", 512, FR_TESTED | FR_BAD | FR_NOT_OPEN);
    w.add("?:\\DATA\\NEXT.DAT", 69632, FR_TESTED | FR_BAD | FR_DRIVE_LOST | 2);
    w.add("?:\\DATA\\LAST.DAT", 2048, FR_TESTED | FR_STOPPED);
    return w;
}

std::string cp437(const std::string& utf8) {
    // Each key takes three bytes in UTF-8 and one in code page 437: U+2500 is E2 94 80 and becomes
    // C4.
    static const std::pair<const char*, char> map[] = {
        {"\u25A0", '\xFE'}, {"\u2500", '\xC4'}, {"\u2502", '\xB3'}, {"\u250C", '\xDA'},
        {"\u2514", '\xC0'}, {"\u252C", '\xC2'}, {"\u2534", '\xC1'},
    };
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        bool done = false;
        for (const auto& [from, to] : map) {
            size_t len = std::strlen(from);
            if (utf8.compare(i, len, from) == 0) {
                out += to;
                i += len;
                done = true;
                break;
            }
        }
        // Whatever is not in the table is copied byte by byte, so ASCII stays as it is, and a
        // character missing from the table keeps its UTF-8 bytes.
        if (!done) out += utf8[i++];
    }
    return out;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Expects bare "\n" line ends: an existing "\r\n" would come out as "\r\r\n".
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
