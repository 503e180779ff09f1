// Map size and time: writes result files of 100,000 files with the extension (places, sizes, read
// times), runs the built report maker's --map on each and prints the map's size, its shapes and
// the whole run's time. Layouts: files on the disc in record order (as a disc is written, so that
// runs of passed files join), folders on the disc in another order than the records' (their files
// still side by side), and files in an order unrelated to the records (nothing may join).
//
// usage: map_bench [DRAVIKLOG] [RUNS]

#include "platform/le.h"
#include "result/extension.h"
#include "result/result_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Order { records, folders_shuffled, files_shuffled };
struct Layout {
    const char* name;
    Order order;
};
constexpr int FOLDER_FILES = 500;

// `count` files of a few KB to a few hundred KB, 1 in 200 failed (a scratch near the rim holds
// most of them), a few not opened, read at 4 to 10 MB/s.
std::vector<uint8_t> result_file(int count, Order disc_order) {
    std::mt19937 rng(2026);
    std::vector<uint64_t> sizes(count);
    for (uint64_t& s : sizes) s = 1024 + rng() % (120 * 1024);
    std::vector<int> order(count); // order[k]: the record lying k-th on the disc
    std::iota(order.begin(), order.end(), 0);
    if (disc_order == Order::files_shuffled) std::shuffle(order.begin(), order.end(), rng);
    if (disc_order == Order::folders_shuffled) {
        std::vector<int> folders((count + FOLDER_FILES - 1) / FOLDER_FILES);
        std::iota(folders.begin(), folders.end(), 0);
        std::shuffle(folders.begin(), folders.end(), rng);
        order.clear();
        for (int d : folders)
            for (int i = d * FOLDER_FILES; i < std::min(count, (d + 1) * FOLDER_FILES); ++i)
                order.push_back(i);
    }
    std::vector<uint32_t> sector(count);
    uint32_t at = 600; // after the system area and the folders
    for (int k = 0; k < count; ++k) {
        sector[order[k]] = at;
        at += uint32_t((sizes[order[k]] + 2047) / 2048);
    }
    uint32_t volume = at + 150;

    std::vector<uint8_t> out(RESULT_HEADER_SIZE);
    uint8_t* h = out.data();
    put_u32(h + HDR_VERSION, RESULT_VERSION);
    uint8_t* pvd = h + HDR_VOLUME_DESCRIPTOR;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    put_u32(pvd + 80, volume);
    std::memset(pvd + PVD_VOLUME_ID, ' ', PVD_VOLUME_ID_SIZE);
    std::memcpy(pvd + PVD_VOLUME_ID, "BENCH_DISC", 10);
    std::memset(pvd + PVD_PREPARER_ID, ' ', PVD_PREPARER_ID_SIZE);
    std::memcpy(pvd + PVD_CREATION_DATE, "2024061512000000", 16);
    h[HDR_SCAN_FINISHED] = 1;
    put_u32(h + HDR_FILE_COUNT, uint32_t(count));

    std::vector<uint16_t> flags(count, FR_TESTED);
    for (int i = 0; i < count; ++i) {
        bool rim = sector[i] > volume - volume / 20;
        if (rng() % (rim ? 20 : 1000) == 0)
            flags[i] = FR_TESTED | FR_BAD | 0x0B;
        else if (rng() % 5000 == 0)
            flags[i] = FR_TESTED | FR_BAD | FR_NOT_OPEN;
    }
    std::vector<ExtBlock> blocks;
    for (int i = 0; i < count; ++i) {
        uint8_t r[RECORD_SIZE] = {};
        put_u16(r + REC_MARKER, RECORD_MARKER);
        put_i32(r + REC_NUMBER, i + 1);
        std::snprintf(reinterpret_cast<char*>(r + REC_PATH), RECORD_PATH_SIZE,
                      "?:\\DATA\\D%04d\\F%07d.DAT", i / FOLDER_FILES, i);
        put_i32(r + REC_SIZE, int32_t(sizes[i]));
        put_u16(r + REC_FLAGS, flags[i]);
        out.insert(out.end(), r, r + RECORD_SIZE);
    }
    ExtTotals t;
    t.file_blocks = uint32_t(count);
    t.start = 1798099507;
    blocks.push_back(ext_totals_block(t));
    for (int i = 0; i < count; ++i) {
        ExtFile f;
        f.number = i + 1;
        f.size = sizes[i];
        f.first_sector = sector[i];
        bool bad = flags[i] & FR_BAD;
        f.bytes_read = bad ? sizes[i] / 2 : sizes[i];
        double mb_s = 4 + 6.0 * sector[i] / volume;
        f.milliseconds = uint32_t(double(f.bytes_read) / (mb_s * 1000)) + (bad ? 900 : 0);
        blocks.push_back(ext_file_block(f));
    }
    for (const ExtBlock& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

double run(const char* exe, const std::string& result, const std::string& map) {
    Clock::time_point t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(exe, exe, "--map", result.c_str(), map.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "map_bench: %s --map failed\n", exe);
        std::exit(1);
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const char* exe = argc > 1 ? argv[1] : DRAVIKLOG_EXE;
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    char dir_template[] = "/tmp/map_bench.XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::string dir = dir_template;
    const int count = 100000;
    std::printf("map of %d files (goal: at most 2 MiB, under a second)\n", count);
    for (Layout layout : {Layout{"disc in record order", Order::records},
                          Layout{"folders shuffled", Order::folders_shuffled},
                          Layout{"files shuffled", Order::files_shuffled}}) {
        std::string result = dir + "/r.dr2", map = dir + "/m.svg";
        std::vector<uint8_t> bytes = result_file(count, layout.order);
        FILE* f = std::fopen(result.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        double best = 1e9;
        for (int r = 0; r < runs; ++r) best = std::min(best, run(exe, result, map));
        FILE* m = std::fopen(map.c_str(), "rb");
        std::string svg;
        char buf[65536];
        while (size_t got = std::fread(buf, 1, sizeof buf, m)) svg.append(buf, got);
        std::fclose(m);
        size_t shapes = 0;
        for (size_t at = svg.find("data-number="); at != std::string::npos;
             at = svg.find("data-number=", at + 1))
            ++shapes;
        std::printf("  %-22s %8.1f KiB  %6zu shapes  %6.3f s (best of %d)\n", layout.name,
                    double(svg.size()) / 1024, shapes, best, runs);
        unlink(map.c_str());
        unlink(result.c_str());
    }
    rmdir(dir.c_str());
    return 0;
}
