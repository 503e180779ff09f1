// Report throughput: writes result files of 10,000 and 1,000,000 records with realistic paths
// and flags, runs the built report maker on each (full mode, output to a file) and prints the
// records per second, the time as a ratio to plain I/O (reading the input and writing a file of
// the report's size), and the run's peak memory; each size once without the extension and once
// with it (a totals block and a file block a record).
//
// usage: report_bench [DRAVIKLOG] [RUNS]

#include "platform/le.h"
#include "result/extension.h"
#include "result/result_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, which setting the system time does not move, so a timed run cannot come
// out negative.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The path code below draws from this table with `% 14` and from EXTS with `% 10`, so a changed
// table length needs the matching literal changed too.
const char* const DIRS[] = {"DATA",    "SETUP", "DOCS",    "SOUND",   "VIDEO", "MAPS", "FONTS",
                            "DRIVERS", "HELP",  "SAMPLES", "INSTALL", "BIN",   "LIB",  "EXTRAS"};
const char* const EXTS[] = {"DAT", "EXE", "TXT", "WAV", "AVI", "DLL", "HLP", "BMP", "IDX", "CAB"};

// A result file of `count` records: a few directory levels, 8.3 names, sizes of a CD-ROM's
// files, most passed, some failed, a few not opened, now and then a lost drive; with the
// extension when `extension` is set.
void write_result_file(const std::string& path, int count, bool extension) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> out(RESULT_HEADER_SIZE + size_t(count) * RECORD_SIZE);
    uint8_t* h = out.data();
    put_u32(h + HDR_VERSION, RESULT_VERSION);
    h[HDR_START_TIME + TIME_HOUR] = 10;
    h[HDR_END_TIME + TIME_HOUR] = 11;
    std::memset(h + HDR_VOLUME_DESCRIPTOR + PVD_VOLUME_ID, ' ', PVD_VOLUME_ID_SIZE);
    std::memcpy(h + HDR_VOLUME_DESCRIPTOR + PVD_VOLUME_ID, "BENCH_DISC", 10);
    std::memset(h + HDR_VOLUME_DESCRIPTOR + PVD_PREPARER_ID, ' ', PVD_PREPARER_ID_SIZE);
    std::memcpy(h + HDR_VOLUME_DESCRIPTOR + PVD_CREATION_DATE, "1998061512000000", 16);
    h[HDR_SCAN_FINISHED] = 1;
    put_i32(h + HDR_FILE_COUNT, count);
    for (int i = 0; i < count; ++i) {
        uint8_t* r = out.data() + RESULT_HEADER_SIZE + size_t(i) * RECORD_SIZE;
        put_u16(r + REC_MARKER, RECORD_MARKER);
        put_i32(r + REC_NUMBER, i + 1);
        std::string p = "?:";
        int depth = 1 + int(rng() % 3);
        for (int d = 0; d < depth; ++d) p += std::string("\\") + DIRS[rng() % 14];
        char name[16];
        std::snprintf(name, sizeof name, "\\F%07d.%s", i, EXTS[rng() % 10]);
        p += name;
        std::memcpy(r + REC_PATH, p.data(), std::min<size_t>(p.size(), 79));
        put_i32(r + REC_SIZE, int32_t(rng() % (rng() % 8 == 0 ? 50000000u : 300000u)));
        unsigned roll = rng() % 1000;
        uint16_t flags = FR_TESTED;
        if (roll < 20)
            flags |= FR_BAD | uint16_t(rng() % 16);
        else if (roll < 25)
            flags |= FR_BAD | FR_NOT_OPEN;
        else if (roll < 26)
            flags |= FR_BAD | FR_DRIVE_LOST | 2;
        else if (roll < 30)
            flags = 0; // not tested
        put_u16(r + REC_FLAGS, flags);
    }
    if (extension) {
        ExtTotals t;
        t.file_blocks = uint32_t(count);
        t.run_bits = EXT_RUN_TO_END;
        ExtBlock b = ext_totals_block(t);
        out.insert(out.end(), b.begin(), b.end());
        for (int i = 0; i < count; ++i) {
            const uint8_t* r = out.data() + RESULT_HEADER_SIZE + size_t(i) * RECORD_SIZE;
            ExtFile f;
            f.number = i + 1;
            f.size = get_u32(r + REC_SIZE);
            f.bytes_read = f.size;
            b = ext_file_block(f);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
}

// The status is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS, not an exit
// code.
struct Child {
    double seconds;
    long peak_kb;
    int status;
};

// The time spans fork, exec and the whole run. The usage comes from wait4 for this one child, so
// an earlier child's higher peak cannot leak into it.
Child run_child(const std::vector<std::string>& args, const std::string& stdout_path) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        // The pointers borrow the strings in args, which live until execv replaces the process
        // image.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the flush of stdio buffers copied from the
        // parent, which could print the table's text twice, and 127 makes main stop.
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    wait4(pid, &status, 0, &ru);
    return {seconds_since(start), ru.ru_maxrss, status};
}

// Plain I/O of the same volume: read the input, write a file of the report's size.
double raw_io_seconds(const std::string& input, size_t report_size, const std::string& out) {
    auto start = Clock::now();
    std::vector<char> buf(64 * 1024);
    int in = open(input.c_str(), O_RDONLY);
    while (read(in, buf.data(), buf.size()) > 0) {
    }
    close(in);
    std::memset(buf.data(), 'x', buf.size());
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Writes full buffers and then the rest: 150,000 bytes go out as 65,536, 65,536 and 18,928.
    for (size_t left = report_size; left > 0;) {
        size_t n = std::min(left, buf.size());
        if (write(fd, buf.data(), n) != ssize_t(n)) break;
        left -= n;
    }
    close(fd);
    return seconds_since(start);
}

off_t size_of(const std::string& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_size;
}

} // namespace

int main(int argc, char** argv) {
    std::string exe = argc > 1 ? argv[1] : DRAVIKLOG_EXE;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    char tmpl[] = "/tmp/dravik-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);

    std::printf("%-10s %-9s %10s %12s %10s %10s %8s %10s\n", "records", "extension", "input MB",
                "records/s", "report s", "raw I/O s", "ratio", "peak KiB");
    for (auto [count, extension] :
         {std::pair{10000, false}, {1000000, false}, {10000, true}, {1000000, true}}) {
        std::string input = dir + "/BENCH.DR2";
        std::string log = dir + "/bench.log";
        write_result_file(input, count, extension);
        double best = 1e9, best_raw = 1e9;
        long peak = 0;
        size_t report_size = 0;
        for (int i = 0; i < runs; ++i) {
            unlink(log.c_str());
            Child c = run_child({exe, "/@", input, log}, dir + "/console.out");
            if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
                std::fprintf(stderr, "report_bench: the run failed\n");
                return 1;
            }
            best = std::min(best, c.seconds);
            peak = std::max(peak, c.peak_kb);
            report_size = size_t(size_of(log));
            best_raw = std::min(best_raw, raw_io_seconds(input, report_size, dir + "/raw.out"));
        }
        std::printf("%-10d %-9s %10.1f %12.0f %10.3f %10.3f %8.2f %10ld\n", count,
                    extension ? "yes" : "no", double(size_of(input)) / 1e6, count / best, best,
                    best_raw, best / best_raw, peak);
        unlink(input.c_str());
        unlink(log.c_str());
    }
    unlink((dir + "/console.out").c_str());
    unlink((dir + "/raw.out").c_str());
    rmdir(dir.c_str());
    return 0;
}
