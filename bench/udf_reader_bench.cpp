// The UDF reader on images of 3,000 files in 100 folders: a genisoimage bridge, and the same tree
// with its folders in a shuffled order of names. The reads the tree takes are replayed on the
// drive model of drive_bench (a seek 20 ms + 100 ms x sqrt(distance / volume sectors), 3.1 MB/s
// at the hub to 7.2 MB/s at the rim, the head starting at sector 0) beside one ascending sweep
// over exactly the sectors the reader read, and the time to read the tree from a warm cache;
// last the growth of the process's peak memory (RSS) while reading the tree of 30,000 files.
// Run: udf_reader_bench (needs genisoimage).
#include "platform/tree.h"
#include "tester/udf_reader.h"
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Drive {
    double volume_sectors;
    double seek(uint64_t from, uint64_t to) const {
        double distance = double(from > to ? from - to : to - from);
        return 0.020 + 0.100 * std::sqrt(std::min(1.0, distance / volume_sectors));
    }
    double sector(uint64_t s) const {
        double area = std::min(1.0, double(s) / 360000.0);
        double radius = std::sqrt(25.0 * 25.0 + (58.0 * 58.0 - 25.0 * 25.0) * area);
        double rate = 3.1e6 + (7.2e6 - 3.1e6) * (radius - 25.0) / (58.0 - 25.0);
        return 2048.0 / rate;
    }
    // Seconds for reads (first sector, count) in the order given.
    double replay(const std::vector<std::pair<uint64_t, uint64_t>>& reads, uint64_t& seeks) const {
        double seconds = 0;
        uint64_t next = 0;
        seeks = 0;
        for (auto [first, count] : reads) {
            if (first != next) {
                ++seeks;
                seconds += seek(next, first);
            }
            for (uint64_t s = first; s < first + count; ++s) seconds += sector(s);
            next = first + count;
        }
        return seconds;
    }
};

void measure(const std::string& what, const std::string& image) {
    int fd = host_open_read(image.c_str());
    uint64_t bytes = 0;
    if (fd < 0 || !host_medium_size(fd, &bytes)) {
        std::printf("%s: cannot open %s\n", what.c_str(), image.c_str());
        return;
    }
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    IsoBlockRead read = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        reads.push_back({lba, count});
        ssize_t got =
            host_pread(fd, buf, size_t(count) * CD_SECTOR_SIZE, uint64_t(lba) * CD_SECTOR_SIZE);
        return got < 0 ? got : got / ssize_t(CD_SECTOR_SIZE);
    };
    UdfVolume volume;
    std::string error;
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        reads.clear();
        Clock::time_point start = Clock::now();
        if (udf_read_volume(read, bytes / CD_SECTOR_SIZE, volume, error) != 0) {
            std::printf("%s: %s\n", what.c_str(), error.c_str());
            host_close(fd);
            return;
        }
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    host_close(fd);
    // One ascending sweep over the same sectors, runs of adjacent sectors joined.
    std::set<uint64_t> sectors;
    for (auto [first, count] : reads)
        for (uint64_t s = first; s < first + count; ++s) sectors.insert(s);
    std::vector<std::pair<uint64_t, uint64_t>> sweep;
    for (uint64_t s : sectors) {
        if (!sweep.empty() && sweep.back().first + sweep.back().second == s)
            ++sweep.back().second;
        else
            sweep.push_back({s, 1});
    }
    Drive drive{double(bytes / CD_SECTOR_SIZE)};
    uint64_t seeks = 0, sweep_seeks = 0;
    double reader = drive.replay(reads, seeks), ideal = drive.replay(sweep, sweep_seeks);
    size_t files = 0, folders = 0;
    for (const UdfNode& n : volume.nodes) (n.dir ? folders : files)++;
    std::printf("%s: %zu files, %zu folders, %zu warnings; the tree read %llu sectors (%zu "
                "different) in %llu calls, %llu seeks: %.3f s on the drive model, one ascending "
                "sweep %.3f s (%llu seeks): %.3fx; %.1f ms from a warm cache\n",
                what.c_str(), files, folders, volume.warnings.size(),
                (unsigned long long)volume.sectors_read, sectors.size(),
                (unsigned long long)volume.read_calls, (unsigned long long)seeks, reader, ideal,
                (unsigned long long)sweep_seeks, reader / ideal, best);
}

} // namespace

int main() {
    if (find_on_path("genisoimage").empty()) {
        std::printf("udf_reader_bench: needs genisoimage\n");
        return 0;
    }
    TempDir dir;
    std::vector<TreeFile> files;
    for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 30; ++f)
            files.push_back({"folder_" + std::to_string(d) + "/file_" + std::to_string(f) + ".dat",
                             "", uint64_t(100 + (d * 30 + f) % 4000)});
    make_tree(dir.file("tree"), files);
    RunResult g = run_program(find_on_path("genisoimage"),
                              {"-quiet", "-udf", "-o", dir.file("g.iso"), dir.file("tree")});
    if (g.exit_code != 0) {
        std::printf("udf_reader_bench: genisoimage failed: %s\n", g.err.c_str());
        return 1;
    }
    measure("3,000 files (genisoimage -udf)", dir.file("g.iso"));
    // The folders' names in an order unlike the order their contents were written in.
    std::vector<TreeFile> shuffled;
    for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 30; ++f)
            shuffled.push_back({"f" + std::to_string((d * 37) % 100) + "_" + std::to_string(d) +
                                    "/sub/file_" + std::to_string(f) + ".dat",
                                "", uint64_t(3000 + f)});
    make_tree(dir.file("tree2"), shuffled);
    g = run_program(find_on_path("genisoimage"),
                    {"-quiet", "-udf", "-o", dir.file("s.iso"), dir.file("tree2")});
    if (g.exit_code == 0)
        measure("3,000 files two folders deep (genisoimage -udf)", dir.file("s.iso"));
    std::vector<TreeFile> many;
    for (int d = 0; d < 300; ++d)
        for (int f = 0; f < 100; ++f)
            many.push_back({"folder_" + std::to_string(d) + "/file_" + std::to_string(f) + ".dat",
                            "", uint64_t(1 + f)});
    make_tree(dir.file("tree3"), many);
    g = run_program(find_on_path("genisoimage"),
                    {"-quiet", "-udf", "-o", dir.file("m.iso"), dir.file("tree3")});
    if (g.exit_code != 0) return 0;
    auto peak_kib = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return long(u.ru_maxrss);
    };
    long before = peak_kib();
    measure("30,000 files (genisoimage -udf)", dir.file("m.iso"));
    std::printf("30,000 files: the peak memory grew by %ld KiB while the tree was read\n",
                peak_kib() - before);
    return 0;
}
