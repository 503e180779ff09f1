// Tester throughput: a tree of about 300 MB in about 3,000 files (sizes log-uniform from a few
// bytes to a few MB, a few nested folders, content from a seeded generator) and its ISO 9660
// image made by xorriso. With a warm page cache (each command once untimed, then the best of a
// few runs) it times the tester on the image (with its SHA-256 of every file, also on two CPUs
// alone, and without; the files' digests also with --files-only, without the one stream that
// hashes the whole image) and on the folder beside `dd` of the image, `find | cat`, `sha256sum` of
// the folder's files and one core hashing the image; then ten times as many files of 1-8 KB, and
// a hundred times as many of 0-200 bytes in a hundredth as many folders (a BD-sized tree), each
// beside `dd`, and the tester's peak memory a file between that tree and one of as few files as
// the first. Then the first tree with a SHA256SUMS at its root: the tester with its list check
// against `sha256sum -c` in the folder and against the tester without it, and last that one
// wrong sum in the list fails the tester's run. It ends with each case beside dd and its goal.
// The tester reads an image with pread, so its peak memory counts no mapped image pages.
//
// usage: tester_bench [--files N] [--megabytes M] [--runs R] [DRAVIK]

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

struct Options {
    int files = 3000;
    double megabytes = 300;
    int runs = 3;
    std::string dravik = DRAVIK_EXE;
};

bool parse_options(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--files" && has_value)
            opt.files = std::atoi(argv[++i]);
        else if (arg == "--megabytes" && has_value)
            opt.megabytes = std::atof(argv[++i]);
        else if (arg == "--runs" && has_value)
            opt.runs = std::atoi(argv[++i]);
        else if (!arg.empty() && arg[0] != '-')
            opt.dravik = arg;
        else
            return false;
    }
    return opt.files > 0 && opt.megabytes > 0 && opt.runs > 0;
}

bool on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The private folder; removed with all it holds on every way out of main.
struct TempFolder {
    std::string path;
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tester-bench-XXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

struct Run {
    double seconds;
    long peak_kib; // ru_maxrss of the child
    int status;
};

bool run_ok(const Run& r) {
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// Runs args (looked up on PATH) in cwd with stdout to out_path and stderr to err_path.
Run run_child(const std::vector<std::string>& args, const std::string& cwd,
              const std::string& out_path, const std::string& err_path) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    if (pid < 0) return {0, 0, 127 << 8};
    bool killed = false;
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) return {0, 0, 127 << 8};
        // A stop signal sent to this program alone still ends the child.
        if (g_stop && !killed) killed = kill(pid, SIGTERM) == 0;
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), ru.ru_maxrss, status};
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string first_line(const std::string& path) {
    std::string line;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n' && line.size() < 160) line += char(c);
        std::fclose(f);
    }
    return line;
}

off_t size_of(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// splitmix64: fast, seeded, the same bytes on every machine.
struct ContentStream {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

const char* const DIR_NAMES[] = {"DATA", "SETUP", "DOCS",   "SOUND",   "VIDEO",   "MAPS", "FONTS",
                                 "HELP", "BIN",   "LEVELS", "SAMPLES", "DRIVERS", "GFX",  "EXTRAS"};
const char* const EXTS[] = {"DAT", "EXE", "TXT", "WAV", "AVI", "DLL", "HLP", "BMP", "IDX", "CAB"};

// File sizes: each drawn log-uniform in one of two ranges, the large one with the given share,
// then all scaled so that they add up to the total.
// A mix with `uniform` set draws each size uniformly from min to max bytes instead, unscaled.
struct SizeMix {
    double min, mid, max, large_share;
    bool uniform = false;
};

const SizeMix DISC_SIZES = {8, 1e6, 8e6, 0.03};       // a few bytes to a few MB
const SizeMix SMALL_SIZES = {1024, 0, 8192, 0, true}; // many small files
const SizeMix TINY_SIZES = {0, 0, 200, 0, true};      // a BD-sized tree of tiny files

// A tree of `files` files holding `total` bytes together under root, one folder per hundred
// files, up to three levels deep. Returns false on a write failure or a stop signal.
bool make_tree(const std::string& root, int files, uint64_t total, const SizeMix& mix,
               uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> dirs = {""};
    int dir_count = std::max(4, files / 100);
    while (int(dirs.size()) < dir_count + 1) {
        const std::string& parent = dirs[rng() % dirs.size()];
        if (std::count(parent.begin(), parent.end(), '/') >= 3) continue;
        std::string dir =
            parent + "/" + DIR_NAMES[rng() % std::size(DIR_NAMES)] + std::to_string(dirs.size());
        dirs.push_back(dir);
    }
    std::error_code ec;
    for (const auto& d : dirs) {
        std::filesystem::create_directories(root + d, ec);
        if (ec) return false;
    }

    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> drawn(static_cast<size_t>(files));
    double sum = 0;
    for (double& s : drawn) {
        if (mix.uniform) {
            sum += s = std::floor(mix.min + (mix.max - mix.min + 1) * unit(rng));
            continue;
        }
        bool large = unit(rng) < mix.large_share;
        double lo = std::log(large ? mix.mid : mix.min), hi = std::log(large ? mix.max : mix.mid);
        sum += s = std::exp(lo + (hi - lo) * unit(rng));
    }

    std::vector<uint64_t> buf(1 << 17); // 1 MiB
    ContentStream content{seed};
    for (int i = 0; i < files; ++i) {
        if (g_stop) return false;
        uint64_t size =
            mix.uniform ? uint64_t(std::min(drawn[size_t(i)], mix.max))
                        : std::max<uint64_t>(1, uint64_t(drawn[size_t(i)] * double(total) / sum));
        char name[32];
        std::snprintf(name, sizeof name, "/F%06d.%s", i, EXTS[rng() % std::size(EXTS)]);
        std::string path = root + dirs[rng() % dirs.size()] + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return false;
        for (uint64_t left = size; left > 0;) {
            for (auto& w : buf) w = content.next();
            size_t n = size_t(std::min<uint64_t>(left, buf.size() * sizeof buf[0]));
            if (write(fd, buf.data(), n) != ssize_t(n)) {
                close(fd);
                return false;
            }
            left -= n;
        }
        if (close(fd) != 0) return false;
    }
    return true;
}

struct TreeStats {
    uint64_t bytes = 0, smallest = UINT64_MAX, largest = 0;
};

TreeStats tree_stats(const std::string& root) {
    TreeStats st;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (!e.is_regular_file()) continue;
        uint64_t size = e.file_size();
        st.bytes += size;
        st.smallest = std::min(st.smallest, size);
        st.largest = std::max(st.largest, size);
    }
    return st;
}

// One measured command: what it runs, where, and the bytes it moves for MB/s.
struct Command {
    std::string label;
    std::vector<std::string> args;
    std::string cwd;
    uint64_t bytes;
    bool writes_result; // the result file must not exist before the run
};

struct Figure {
    double best = 1e9;
    long peak_kib = 0;
    bool ok = true;
    std::string failure;
};

// Each command once to warm the cache, then `runs` rounds of all of them; the best time and the
// highest peak of each.
std::vector<Figure> measure(const std::vector<Command>& commands, int runs, const std::string& work,
                            const std::string& result_path) {
    std::vector<Figure> figures(commands.size());
    for (int round = 0; round <= runs && !g_stop; ++round) {
        for (size_t i = 0; i < commands.size() && !g_stop; ++i) {
            Figure& f = figures[i];
            if (!f.ok) continue;
            if (commands[i].writes_result) unlink(result_path.c_str());
            std::string err_path = work + "/stderr.txt";
            Run r = run_child(commands[i].args, commands[i].cwd, "/dev/null", err_path);
            if (!run_ok(r)) {
                f.ok = false;
                std::string line = first_line(err_path);
                f.failure = status_text(r.status) + (line.empty() ? "" : ": " + line);
                continue;
            }
            if (round > 0) f.best = std::min(f.best, r.seconds);
            f.peak_kib = std::max(f.peak_kib, r.peak_kib);
        }
    }
    return figures;
}

// The table: time, MB/s and the time as a ratio to the base command's.
void print_table(const std::vector<Command>& commands, const std::vector<Figure>& figures,
                 size_t base, const char* base_name) {
    std::printf("  %-46s %9s %9s %9s %7s\n", "command", "MB", "seconds", "MB/s",
                (std::string("x ") + base_name).c_str());
    for (size_t i = 0; i < commands.size(); ++i) {
        const Figure& f = figures[i];
        double mb = double(commands[i].bytes) / 1e6;
        if (!f.ok) {
            std::printf("  %-46s %9.1f   failed (%s)\n", commands[i].label.c_str(), mb,
                        f.failure.c_str());
            continue;
        }
        if (figures[base].ok)
            std::printf("  %-46s %9.1f %9.3f %9.0f %7.2f\n", commands[i].label.c_str(), mb, f.best,
                        mb / f.best, f.best / figures[base].best);
        else
            std::printf("  %-46s %9.1f %9.3f %9.0f %7s\n", commands[i].label.c_str(), mb, f.best,
                        mb / f.best, "-");
    }
}

void print_goal(const char* goal, const Figure& ours, const Figure& base, double limit) {
    if (!ours.ok || !base.ok) {
        std::printf("goal: %s: not measured\n", goal);
        return;
    }
    double ratio = ours.best / base.best;
    std::printf("goal: %s: %.2f x (%s)\n", goal, ratio, ratio <= limit ? "met" : "missed");
}

// Changes the first hex digit of the first sum, so that one file no longer matches its line.
bool spoil_first_sum(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    char c = 0;
    bool ok = pread(fd, &c, 1, 0) == 1;
    c = c == '0' ? '1' : '0';
    ok = ok && pwrite(fd, &c, 1, 0) == 1;
    return close(fd) == 0 && ok;
}

bool make_image(const std::string& folder, const std::string& image, const std::string& work) {
    std::string err_path = work + "/xorriso.txt";
    Run r = run_child({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", image, folder}, "",
                      "/dev/null", err_path);
    if (!run_ok(r)) {
        if (!g_stop)
            std::fprintf(stderr, "tester_bench: xorriso failed (%s): %s\n",
                         status_text(r.status).c_str(), first_line(err_path).c_str());
        return false;
    }
    return true;
}

// The CPUs this process may run on, by number; the tester counts them the same way.
std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// One line of the closing table: the case, the tester's time and peak, the ratio to dd and
// whether it is within its goal (a time limit in seconds computed from dd's).
struct GoalLine {
    std::string label;
    const Figure* ours;
    const Figure* dd;
    double limit; // seconds; <= 0 when the figures are missing
    std::string goal;
};

void print_goals(const std::vector<GoalLine>& lines) {
    std::printf("\nthe cases beside dd (one run of this program, warm cache):\n");
    std::printf("  %-52s %8s %10s %7s %8s  %s\n", "case", "seconds", "peak KiB", "x dd", "goal s",
                "goal");
    for (const GoalLine& l : lines) {
        if (!l.ours->ok || !l.dd->ok) {
            std::printf("  %-52s   not measured\n", l.label.c_str());
            continue;
        }
        std::printf("  %-52s %8.3f %10ld %7.2f %8.3f  %s: %s\n", l.label.c_str(), l.ours->best,
                    l.ours->peak_kib, l.ours->best / l.dd->best, l.limit, l.goal.c_str(),
                    l.ours->best <= l.limit ? "met" : "missed");
    }
}

// A tree and its image, made, measured and removed.
struct TreeCase {
    std::string folder, image;
    uint64_t data = 0, image_size = 0;
};

bool make_case(TreeCase& c, const std::string& work, const std::string& name, int files,
               uint64_t total, const SizeMix& mix, uint32_t seed) {
    c.folder = work + "/" + name;
    c.image = work + "/" + name + ".iso";
    auto start = Clock::now();
    if (!make_tree(c.folder, files, total, mix, seed)) {
        if (!g_stop)
            std::fprintf(stderr, "tester_bench: cannot write the tree in %s\n", work.c_str());
        return false;
    }
    if (!make_image(c.folder, c.image, work)) return false;
    TreeStats st = tree_stats(c.folder);
    c.data = st.bytes;
    c.image_size = uint64_t(size_of(c.image));
    std::printf("data set %s: %d files of %llu bytes to %.3f MB, %.1f MB in the folder, image "
                "%.1f MB (made in %.1f s)\n",
                name.c_str(), files, (unsigned long long)st.smallest, double(st.largest) / 1e6,
                double(c.data) / 1e6, double(c.image_size) / 1e6,
                std::chrono::duration<double>(Clock::now() - start).count());
    return true;
}

void remove_case(const TreeCase& c) {
    std::error_code ec;
    std::filesystem::remove_all(c.folder, ec);
    unlink(c.image.c_str());
}

// One core hashing the image with SHA-256: the tester's digest library through its own command
// when it is there (it uses the CPU's SHA instructions as the tester does), else sha256sum.
Command one_core_hash_command(const std::string& image, uint64_t image_size) {
    if (on_path("openssl"))
        return {"openssl dgst -sha256 IMAGE (one core)",
                {"openssl", "dgst", "-sha256", image},
                "",
                image_size,
                false};
    return {"sha256sum IMAGE (one core)", {"sha256sum", image}, "", image_size, false};
}

int bench(const Options& opt, const std::string& work) {
    const std::string result = work + "/out.dr2";
    const std::string& dravik = opt.dravik;
    const uint64_t target = uint64_t(opt.megabytes * 1e6);
    const std::vector<int> cpus = allowed_cpus();
    const size_t cores = std::max<size_t>(1, cpus.size());
    std::string two_cpus = cpus.size() >= 2
                               ? std::to_string(cpus[0]) + "," + std::to_string(cpus[1])
                               : std::to_string(cpus.empty() ? 0 : cpus[0]);

    std::printf("tester: %s\n", dravik.c_str());
    TreeCase disc;
    if (!make_case(disc, work, "tree", opt.files, target, DISC_SIZES, 1994)) return 1;
    const std::string& folder = disc.folder;
    const std::string& image = disc.image;
    const uint64_t data = disc.data;
    const uint64_t image_size = disc.image_size;
    // The image to compare with: a copy, so that its pages are its own.
    const std::string copy = work + "/copy.iso";
    std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
    int failures = 0;

    // Reading: the default run (every file's SHA-256, on the cores this process may use) and
    // without digests, beside dd of the image and the digest tool over the same files; one
    // core's hash time is the digest library's own tool over the image, scaled to the files'
    // bytes.
    std::printf("\nreading, warm cache, best of %d (%zu cores allowed of %u):\n", opt.runs, cores,
                std::thread::hardware_concurrency());
    std::vector<Command> reading = {
        {"dravik -q IMAGE out.dr2", {dravik, "-q", image, result}, "", data, true},
        {"dravik -q FOLDER out.dr2", {dravik, "-q", folder, result}, "", data, true},
        {"dd if=IMAGE of=/dev/null bs=1M",
         {"dd", "if=" + image, "of=/dev/null", "bs=1M"},
         "",
         image_size,
         false},
        {"find FOLDER -type f -exec cat {} + >/dev/null",
         {"find", folder, "-type", "f", "-exec", "cat", "{}", "+"},
         "",
         data,
         false},
        {"dravik -q --no-digest IMAGE out.dr2",
         {dravik, "-q", "--no-digest", image, result},
         "",
         data,
         true},
        {"find FOLDER -type f -exec sha256sum {} + >/dev/null",
         {"find", folder, "-type", "f", "-exec", "sha256sum", "{}", "+"},
         "",
         data,
         false},
        one_core_hash_command(image, image_size),
        {"taskset -c " + two_cpus + " dravik -q IMAGE out.dr2",
         {"taskset", "-c", two_cpus, dravik, "-q", image, result},
         "",
         data,
         true},
        {"dravik -q --files-only IMAGE out.dr2",
         {dravik, "-q", "--files-only", image, result},
         "",
         data,
         true},
        {"dravik -q --files-only --no-digest IMAGE out.dr2",
         {dravik, "-q", "--files-only", "--no-digest", image, result},
         "",
         data,
         true},
        {"sha256sum IMAGE", {"sha256sum", image}, "", image_size, false},
        {"dravik -q --against COPY IMAGE out.dr2",
         {dravik, "-q", "--against", copy, image, result},
         "",
         image_size,
         true},
        {"dd if=COPY of=/dev/null bs=1M",
         {"dd", "if=" + copy, "of=/dev/null", "bs=1M"},
         "",
         image_size,
         false},
        {"taskset -c " + two_cpus + " dravik -q --files-only IMAGE out.dr2",
         {"taskset", "-c", two_cpus, dravik, "-q", "--files-only", image, result},
         "",
         data,
         true},
    };
    std::vector<Figure> read_figures = measure(reading, opt.runs, work, result);
    if (g_stop) return 1;
    print_table(reading, read_figures, 2, "dd");
    // Every sector with the source's SHA-256: one stream, whose floor is sha256sum of the image;
    // without digests beside the files only; --against beside the source's test plus reading the
    // image.
    print_goal("every sector within 1.1 x sha256sum of the image", read_figures[0],
               read_figures[10], 1.1);
    print_goal("every sector, --no-digest, within 1.05 x the files only", read_figures[4],
               read_figures[9], 1.05);
    Figure source_and_image = read_figures[0];
    source_and_image.best += read_figures[12].best;
    source_and_image.ok = source_and_image.ok && read_figures[12].ok;
    print_goal("--against within the source's test plus dd of the image", read_figures[11],
               source_and_image, 1.0);
    for (const Figure& f : read_figures) failures += !f.ok;
    const double one_core_hash =
        read_figures[6].best * double(data) / double(std::max<uint64_t>(1, image_size));
    std::printf("  one core hashes the files' bytes in %.3f s\n", one_core_hash);

    // Many small files, and a BD-sized tree of tiny ones in a hundredth of a folder each.
    TreeCase small, tiny, tiny_few;
    const int small_files = opt.files * 10, tiny_files = opt.files * 100;
    if (!make_case(small, work, "small", small_files, 0, SMALL_SIZES, 2001)) return 1;
    std::vector<Command> small_reading = {
        {"dravik -q --no-digest IMAGE out.dr2",
         {dravik, "-q", "--no-digest", small.image, result},
         "",
         small.data,
         true},
        {"dravik -q IMAGE out.dr2", {dravik, "-q", small.image, result}, "", small.data, true},
        {"dd if=IMAGE of=/dev/null bs=1M",
         {"dd", "if=" + small.image, "of=/dev/null", "bs=1M"},
         "",
         small.image_size,
         false},
        {"dravik -q FOLDER out.dr2", {dravik, "-q", small.folder, result}, "", small.data, true},
    };
    std::vector<Figure> small_figures = measure(small_reading, opt.runs, work, result);
    if (g_stop) return 1;
    std::printf("\n%d files of 1-8 KB, warm cache, best of %d:\n", small_files, opt.runs);
    print_table(small_reading, small_figures, 2, "dd");
    for (const Figure& f : small_figures) failures += !f.ok;
    remove_case(small);

    if (!make_case(tiny_few, work, "tiny-few", opt.files, 0, TINY_SIZES, 2003)) return 1;
    std::vector<Command> tiny_few_runs = {
        {"dravik -q IMAGE out.dr2",
         {dravik, "-q", tiny_few.image, result},
         "",
         tiny_few.data,
         true},
    };
    std::vector<Figure> tiny_few_figures = measure(tiny_few_runs, 1, work, result);
    if (g_stop) return 1;
    failures += !tiny_few_figures[0].ok;
    remove_case(tiny_few);

    if (!make_case(tiny, work, "tiny", tiny_files, 0, TINY_SIZES, 2002)) return 1;
    std::vector<Command> tiny_reading = {
        {"dravik -q --no-digest IMAGE out.dr2",
         {dravik, "-q", "--no-digest", tiny.image, result},
         "",
         tiny.data,
         true},
        {"dravik -q IMAGE out.dr2", {dravik, "-q", tiny.image, result}, "", tiny.data, true},
        {"dd if=IMAGE of=/dev/null bs=1M",
         {"dd", "if=" + tiny.image, "of=/dev/null", "bs=1M"},
         "",
         tiny.image_size,
         false},
        {"dravik -q -n IMAGE out.dr2 (the scan alone)",
         {dravik, "-q", "-n", tiny.image, result},
         "",
         tiny.data,
         true},
    };
    std::vector<Figure> tiny_figures = measure(tiny_reading, opt.runs, work, result);
    if (g_stop) return 1;
    std::printf("\n%d files of 0-200 bytes, warm cache, best of %d:\n", tiny_files, opt.runs);
    print_table(tiny_reading, tiny_figures, 2, "dd");
    for (const Figure& f : tiny_figures) failures += !f.ok;
    remove_case(tiny);

    std::printf("\npeak memory of dravik, default options (ru_maxrss):\n");
    auto peak_text = [](const Figure& f) {
        return f.ok ? std::to_string(f.peak_kib) : std::string("failed");
    };
    std::printf("  %-40s %12s\n", "image", "KiB");
    std::printf("  %-40s %12s\n", (std::to_string(opt.files) + " files, 300 MB").c_str(),
                peak_text(read_figures[0]).c_str());
    std::printf("  %-40s %12s (folder %s)\n",
                (std::to_string(small_files) + " files of 1-8 KB").c_str(),
                peak_text(small_figures[1]).c_str(), peak_text(small_figures[3]).c_str());
    std::printf("  %-40s %12s\n", (std::to_string(opt.files) + " files of 0-200 bytes").c_str(),
                peak_text(tiny_few_figures[0]).c_str());
    std::printf("  %-40s %12s\n", (std::to_string(tiny_files) + " files of 0-200 bytes").c_str(),
                peak_text(tiny_figures[1]).c_str());
    double bytes_a_file = 0;
    if (tiny_few_figures[0].ok && tiny_figures[1].ok) {
        bytes_a_file = double(tiny_figures[1].peak_kib - tiny_few_figures[0].peak_kib) * 1024.0 /
                       double(tiny_files - opt.files);
        std::printf("  bytes a file between %d and %d tiny files: %.0f (goal 200: %s)\n", opt.files,
                    tiny_files, bytes_a_file, bytes_a_file <= 200 ? "met" : "missed");
    }

    // Checking against a list: the same files with a SHA256SUMS at the root.
    unlink(image.c_str());
    const std::string sums_image = work + "/sums.iso";
    Run sums = run_child({"sh", "-c",
                          "find . -type f ! -name SHA256SUMS -print0 | sort -z | "
                          "xargs -0 sha256sum > SHA256SUMS"},
                         folder, "/dev/null", work + "/stderr.txt");
    if (!run_ok(sums)) {
        if (!g_stop)
            std::fprintf(stderr, "tester_bench: making SHA256SUMS failed (%s)\n",
                         status_text(sums.status).c_str());
        return 1;
    }
    if (!make_image(folder, sums_image, work)) return 1;
    std::printf("\nchecking against SHA256SUMS (%.1f MB of files), warm cache, best of %d:\n",
                double(data) / 1e6, opt.runs);
    std::vector<Command> checking = {
        {"dravik -q IMAGE out.dr2", {dravik, "-q", sums_image, result}, "", data, true},
        {"sha256sum -c --quiet SHA256SUMS (folder)",
         {"sha256sum", "-c", "--quiet", "SHA256SUMS"},
         folder,
         data,
         false},
        {"dravik -q --no-verify IMAGE out.dr2",
         {dravik, "-q", "--no-verify", sums_image, result},
         "",
         data,
         true},
    };
    std::vector<Figure> check_figures = measure(checking, opt.runs, work, result);
    if (g_stop) return 1;
    print_table(checking, check_figures, 1, "sha");
    print_goal("dravik faster than sha256sum -c", check_figures[0], check_figures[1], 1.0);
    for (const Figure& f : check_figures) failures += !f.ok;

    // The closing table: each case with its ratio to dd and its goal.
    const Figure& dd = read_figures[2];
    auto hash_goal = [&](size_t n) {
        return std::max(1.3 * dd.best, 1.1 * one_core_hash / double(n));
    };
    std::string files_text = std::to_string(opt.files);
    const double image_hash = 1.1 * read_figures[6].best;
    // The files' digests are measured with --files-only: the default run also hashes the whole
    // image in one stream, which one core bounds (its figure is the first goal above).
    std::vector<GoalLine> lines = {
        {files_text + " files, 300 MB, --no-digest", &read_figures[4], &dd, 1.2 * dd.best + 0.005,
         "1.2 x dd + 5 ms"},
        {files_text + " files, SHA-256, --files-only (" + std::to_string(cores) + " cores)",
         &read_figures[8], &dd, hash_goal(cores), "max(1.3 x dd, 1.1 x hash / cores)"},
        {files_text + " files, SHA-256, --files-only, taskset -c " + two_cpus, &read_figures[13],
         &dd, hash_goal(std::min<size_t>(2, cores)), "max(1.3 x dd, 1.1 x hash / 2)"},
        {files_text + " files, SHA-256, every sector (" + std::to_string(cores) + " cores)",
         &read_figures[0], &dd, std::max(hash_goal(cores), image_hash),
         "max(the same, 1.1 x one core's hash of the image)"},
        {files_text + " files, SHA-256, every sector, taskset -c " + two_cpus, &read_figures[7],
         &dd, std::max(hash_goal(std::min<size_t>(2, cores)), image_hash),
         "max(the same, 1.1 x one core's hash of the image)"},
        {std::to_string(small_files) + " files of 1-8 KB, --no-digest", &small_figures[0],
         &small_figures[2], 1.2 * small_figures[2].best + 0.020, "1.2 x dd + 20 ms"},
        {std::to_string(tiny_files) + " files of 0-200 bytes, --no-digest", &tiny_figures[0],
         &tiny_figures[2], 1.5 * tiny_figures[2].best + 0.050, "1.5 x dd + 50 ms"},
    };
    print_goals(lines);
    if (bytes_a_file > 0)
        std::printf("  %-52s %8s %10s %7s %8s  200 bytes a file: %.0f, %s\n",
                    "peak memory, tiny files, a file more", "", "", "", "", bytes_a_file,
                    bytes_a_file <= 200 ? "met" : "missed");

    // The figures above count only if the list is really checked: one wrong sum must fail.
    if (!check_figures[0].ok) return 1;
    unlink(sums_image.c_str());
    if (!spoil_first_sum(folder + "/SHA256SUMS") || !make_image(folder, sums_image, work)) {
        if (!g_stop) std::fprintf(stderr, "tester_bench: cannot spoil SHA256SUMS\n");
        return 1;
    }
    unlink(result.c_str());
    Run spoiled = run_child({dravik, "-q", sums_image, result}, "", "/dev/null", work + "/err.txt");
    if (g_stop) return 1;
    bool caught = !run_ok(spoiled);
    std::printf("check: one wrong sum in SHA256SUMS fails the run: %s (%s)\n",
                caught ? "yes" : "no", status_text(spoiled.status).c_str());
    failures += !caught;
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // the table shows as it grows, in order with stderr
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: tester_bench [--files N] [--megabytes M] [--runs R] [DRAVIK]\n");
        return 2;
    }
    if (!on_path("xorriso")) {
        std::printf("tester_bench: skipped, xorriso is not installed\n");
        return 0;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    TempFolder work;
    if (work.path.empty()) {
        std::fprintf(stderr, "tester_bench: cannot make a temporary folder\n");
        return 1;
    }
    int rc = bench(opt, work.path);
    if (g_stop) std::fprintf(stderr, "tester_bench: stopped\n");
    return rc;
}
