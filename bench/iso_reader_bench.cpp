// The ISO 9660 reader on a 3,000-file image made by xorriso and on an image of a documentation
// folder (default /usr/share/doc): files, folders, the sectors and read calls the tree took
// against the directory sectors the image holds, and the time to read the tree on a warm cache
// beside the whole run of the tester. Run: iso_reader_bench [FOLDER] (needs xorriso).
#include "platform/tree.h"
#include "tester/iso_reader.h"
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void measure(const std::string& what, const std::string& image) {
    int fd = host_open_read(image.c_str());
    uint64_t bytes = 0;
    if (fd < 0 || !host_medium_size(fd, &bytes)) {
        std::printf("%s: cannot open %s\n", what.c_str(), image.c_str());
        return;
    }
    // Reads that do not start where the one before ended: each a seek on a drive.
    uint64_t seeks = 0, behind = 0, next = 0;
    IsoBlockRead read = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        if (lba != next) ++seeks;
        if (lba < next) ++behind;
        next = lba + count;
        ssize_t got =
            host_pread(fd, buf, size_t(count) * CD_SECTOR_SIZE, uint64_t(lba) * CD_SECTOR_SIZE);
        return got < 0 ? got : got / ssize_t(CD_SECTOR_SIZE);
    };
    IsoVolume volume;
    std::string error;
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        seeks = behind = next = 0;
        Clock::time_point start = Clock::now();
        if (iso_read_volume(read, 0, bytes / CD_SECTOR_SIZE, volume, error) != 0) {
            std::printf("%s: %s\n", what.c_str(), error.c_str());
            host_close(fd);
            return;
        }
        best = std::min(best, ms_since(start));
    }
    host_close(fd);
    size_t files = 0, folders = 0;
    uint64_t directory_sectors = 0;
    for (const IsoNode& n : volume.nodes) {
        if (n.dir) {
            ++folders;
            directory_sectors += (n.extents[0].size + CD_SECTOR_SIZE - 1) / CD_SECTOR_SIZE;
        } else {
            ++files;
        }
    }
    TempDir out;
    Clock::time_point start = Clock::now();
    RunResult r = run_program(DRAVIK_EXE, {"-q", image, out.file("bench.dr2")});
    double whole = ms_since(start);
    std::printf("%s: %zu files, %zu folders (%llu directory sectors); the tree read %llu sectors "
                "in %llu calls (%llu not following the one before, %llu of them backwards), "
                "%.1f ms; the tester's whole run %.0f ms (exit %d)\n",
                what.c_str(), files, folders, (unsigned long long)directory_sectors,
                (unsigned long long)volume.sectors_read, (unsigned long long)volume.read_calls,
                (unsigned long long)seeks, (unsigned long long)behind, best, whole, r.exit_code);
}

} // namespace

int main(int argc, char** argv) {
    if (find_on_path("xorriso").empty()) {
        std::printf("iso_reader_bench: needs xorriso\n");
        return 0;
    }
    std::string doc = argc > 1 ? argv[1] : "/usr/share/doc";
    TempDir dir;
    std::vector<TreeFile> files;
    for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 30; ++f)
            files.push_back({"folder_" + std::to_string(d) + "/file_" + std::to_string(f) + ".dat",
                             "", uint64_t(100 + (d * 30 + f) % 4000)});
    make_tree(dir.file("tree"), files);
    std::string err =
        make_image(dir.file("tree"), dir.file("files.iso"), {"-rockridge", "on", "-joliet", "on"});
    if (!err.empty()) {
        std::printf("iso_reader_bench: xorriso failed: %s\n", err.c_str());
        return 1;
    }
    measure("3,000 files (xorriso, Rock Ridge and Joliet)", dir.file("files.iso"));
    err = make_image(doc, dir.file("doc.iso"), {"-rockridge", "on", "-joliet", "on"});
    if (!err.empty()) {
        std::printf("iso_reader_bench: no image of %s: %s\n", doc.c_str(), err.c_str());
        return 0;
    }
    measure("an image of " + doc, dir.file("doc.iso"));
    return 0;
}
