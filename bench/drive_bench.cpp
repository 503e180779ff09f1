// Drive model: the tester's reads of an ISO 9660 image (the scan's and the test's, offset and
// length, in order) replayed on a model of a 48x CD drive, beside one ascending read of every
// sector of the image, from sector 0 to its end: the tester reads every sector (what no file
// holds too), so a tester that reads fewer sectors is not faster, it is short. The
// reads are taken where they reach the file system: the image is shown through faultfs, which logs
// every read (direct I/O, so neither the page cache nor read-ahead stands between), and the built
// dravik tests it there. Two images of about 3,000 files: xorriso's own layout, and one whose files
// lie on disc in a shuffled order (sort weights) unlike the order of their folders; and a UDF
// bridge image of the same tree (genisoimage -udf), which the tester reads by its UDF tree, every
// sector of it too.
// Last the tester's peak memory (RSS) on images of small files, per file between 3,000 and 30,000
// files.
//
// The drive: a read that does not start at the sector after the last one read seeks, 20 ms +
// 100 ms x sqrt(distance / volume sectors); data moves at 3.1 MB/s at the hub rising linearly
// with the radius to 7.2 MB/s at the rim of the data area (25-58 mm, 360,000 sectors), the radius
// growing as the square root of the sector as on any constant linear velocity disc; a sector read
// again costs again. The head starts at sector 0. A read that begins at the byte where the one
// before it ended continues it (one call reaches the file system as requests of 128 KiB or less),
// so the reads counted are runs of adjacent bytes.
//
// usage: drive_bench [--files N] [--megabytes M] [--many N] [DRAVIK]
// (needs xorriso, genisoimage and FUSE: root or fusermount3, and /dev/fuse)

#include "platform/le.h"
#include "tester/udf_reader.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kSectorBytes = 2048;

// ISO 9660: the primary volume descriptor and the directory record, by offset.
constexpr uint32_t kDescriptorSector = 16;
constexpr size_t kPvdVolumeSectors = 80;
constexpr size_t kPvdBlockSize = 128;
constexpr size_t kPvdRootRecord = 156;
constexpr size_t kRecLength = 0;
constexpr size_t kRecExtent = 2;
constexpr size_t kRecDataLength = 10;
constexpr size_t kRecFlags = 25;
constexpr size_t kRecNameLength = 32;
constexpr size_t kRecName = 33;
constexpr size_t kRecMinLength = 34;
constexpr uint8_t kFlagFolder = 0x02;
constexpr int kMaxDepth = 64;

struct Options {
    int files = 3000;
    double megabytes = 300;
    int many = 30000;
    std::string dravik = DRAVIK_EXE;
};

bool parse_options(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.empty() || arg[0] != '-') {
            opt.dravik = arg;
            continue;
        }
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        if (!value) return false;
        if (arg == "--files")
            opt.files = std::atoi(value);
        else if (arg == "--megabytes")
            opt.megabytes = std::atof(value);
        else if (arg == "--many")
            opt.many = std::atoi(value);
        else
            return false;
    }
    return opt.files > 0 && opt.megabytes > 0 && opt.many > opt.files;
}

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

// A tree of `files` files under about one folder per hundred files, each folder under one made
// before it, at most three levels deep. Sizes are drawn log-uniform from [min, max), a share of
// them from [max, large_max), then scaled to add up to `total` when it is not 0.
struct SizeMix {
    double min, max, large_max, large_share;
};

std::vector<TreeFile> tree_files(int files, uint64_t total, const SizeMix& mix, uint32_t seed) {
    static const char* const kFolders[] = {"DATA", "SETUP", "DOCS", "SOUND", "VIDEO", "MAPS"};
    static const char* const kExts[] = {"DAT", "EXE", "TXT", "WAV", "AVI", "CAB"};
    std::mt19937 rng(seed);
    std::vector<std::pair<std::string, int>> folders = {{"", 0}}; // path, depth
    while (int(folders.size()) <= std::max(4, files / 100)) {
        auto parent = folders[rng() % folders.size()];
        if (parent.second >= 3) continue;
        folders.push_back({parent.first + kFolders[rng() % std::size(kFolders)] +
                               std::to_string(folders.size()) + "/",
                           parent.second + 1});
    }
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> sizes(static_cast<size_t>(files));
    for (double& s : sizes) {
        bool large = unit(rng) < mix.large_share;
        double lo = std::log(large ? mix.max : mix.min);
        double hi = std::log(large ? mix.large_max : mix.max);
        s = std::exp(lo + (hi - lo) * unit(rng));
    }
    double scale = total ? double(total) / std::accumulate(sizes.begin(), sizes.end(), 0.0) : 1;
    std::vector<TreeFile> out;
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "F%06d.%s", i, kExts[rng() % std::size(kExts)]);
        out.push_back({folders[rng() % folders.size()].first + name, "",
                       std::max<uint64_t>(1, uint64_t(sizes[size_t(i)] * scale))});
    }
    return out;
}

// Makes the image with xorriso (Rock Ridge and Joliet); with `weights`, files of higher weight
// lie first. Returns xorriso's messages on failure, else "".
std::string make_disc(const std::string& folder, const std::string& image,
                      const std::string& weights = {}) {
    std::vector<std::string> args = {"-outdev", image, "-joliet", "on", "-map", folder, "/"};
    if (!weights.empty())
        args.insert(args.end(), {"-as", "mkisofs", "--sort-weight-list", weights, "--"});
    RunResult r = run_program(find_on_path("xorriso"), args);
    return r.exit_code == 0 ? std::string() : r.err + r.out;
}

// What must be read of a disc, sector by sector, and where its files lie in directory order.
enum SectorKind : uint8_t { kNotNeeded, kDescriptor, kFolder, kFileData };

struct FileExtent {
    uint64_t first, sectors;
};

struct DiscLayout {
    uint64_t volume_sectors = 0;
    uint64_t source_sectors = 0; // the image's, to its end
    std::vector<uint8_t> kind; // SectorKind of each sector of the volume
    std::vector<FileExtent> files;
    int folders = 0;
};

class LayoutReader {
  public:
    explicit LayoutReader(const std::string& image) : in_(image, std::ios::binary) {}

    // The layout, or an error text.
    std::string read(DiscLayout& out) {
        out_ = &out;
        std::string pvd = bytes(kDescriptorSector * kSectorBytes, kSectorBytes);
        auto p = reinterpret_cast<const uint8_t*>(pvd.data());
        if (pvd.size() < kSectorBytes || pvd[0] != 1 || pvd.compare(1, 5, "CD001") != 0)
            return "no primary volume descriptor at sector 16";
        if (get_u16(p + kPvdBlockSize) != kSectorBytes) return "blocks are not 2048 bytes";
        out.volume_sectors = get_u32(p + kPvdVolumeSectors);
        in_.clear();
        in_.seekg(0, std::ios::end);
        if (out.volume_sectors * kSectorBytes > uint64_t(in_.tellg()))
            return "the volume is larger than the image";
        out.source_sectors = (uint64_t(in_.tellg()) + kSectorBytes - 1) / kSectorBytes;
        out.kind.assign(out.volume_sectors, kNotNeeded);
        mark(kDescriptorSector, kSectorBytes, kDescriptor);
        const uint8_t* root = p + kPvdRootRecord;
        walk_folder(get_u32(root + kRecExtent), get_u32(root + kRecDataLength), 0);
        return {};
    }

  private:
    std::string bytes(uint64_t offset, uint64_t length) {
        std::string buf(length, '\0');
        in_.clear();
        in_.seekg(std::streamoff(offset));
        in_.read(buf.data(), std::streamsize(length));
        buf.resize(size_t(std::max<std::streamsize>(in_.gcount(), 0)));
        return buf;
    }

    void mark(uint64_t first, uint64_t length, SectorKind kind) {
        uint64_t end = std::min<uint64_t>(first + (length + kSectorBytes - 1) / kSectorBytes,
                                          out_->kind.size());
        for (uint64_t s = first; s < end; ++s) out_->kind[s] = kind;
    }

    void walk_folder(uint64_t extent, uint64_t length, int depth) {
        if (depth > kMaxDepth || extent >= out_->volume_sectors || !seen_.insert(extent).second)
            return;
        ++out_->folders;
        mark(extent, length, kFolder);
        std::string dir = bytes(extent * kSectorBytes, length);
        auto base = reinterpret_cast<const uint8_t*>(dir.data());
        for (size_t pos = 0; pos < dir.size();) {
            const uint8_t* r = base + pos;
            size_t room = std::min(dir.size(), (pos / kSectorBytes + 1) * kSectorBytes) - pos;
            size_t len = r[kRecLength];
            if (len == 0 || room < kRecMinLength) { // the rest of the sector is padding
                pos = (pos / kSectorBytes + 1) * kSectorBytes;
                continue;
            }
            if (len < kRecMinLength || len > room || kRecName + r[kRecNameLength] > len) break;
            bool dot = r[kRecNameLength] == 1 && r[kRecName] <= 1; // the folder or its parent
            uint64_t child = get_u32(r + kRecExtent), size = get_u32(r + kRecDataLength);
            if (r[kRecFlags] & kFlagFolder) {
                if (!dot) walk_folder(child, size, depth + 1);
            } else if (size > 0) {
                mark(child, size, kFileData);
                out_->files.push_back({child, (size + kSectorBytes - 1) / kSectorBytes});
            }
            pos += len;
        }
    }

    std::ifstream in_;
    DiscLayout* out_ = nullptr;
    std::set<uint64_t> seen_; // folders entered, so that a loop is entered once
};

// The layout of a UDF image: every sector the UDF reader reads for the tree (descriptors, file
// entries, folders) and the files' recorded extents, in the order of the reader's nodes.
std::string read_udf_layout(const std::string& image, DiscLayout& out) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(0, std::ios::end);
    out.volume_sectors = uint64_t(in.tellg()) / kSectorBytes;
    out.source_sectors = (uint64_t(in.tellg()) + kSectorBytes - 1) / kSectorBytes;
    out.kind.assign(out.volume_sectors, kNotNeeded);
    IsoBlockRead read = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        if (lba >= out.volume_sectors) return 0;
        uint64_t n = std::min<uint64_t>(count, out.volume_sectors - lba);
        in.clear();
        in.seekg(std::streamoff(uint64_t(lba) * kSectorBytes));
        in.read(reinterpret_cast<char*>(buf), std::streamsize(n * kSectorBytes));
        if (!in) return -EIO;
        for (uint64_t s = lba; s < lba + n; ++s)
            if (out.kind[s] == kNotNeeded) out.kind[s] = kFolder;
        return ssize_t(n);
    };
    UdfVolume volume;
    std::string error;
    if (udf_read_volume(read, out.volume_sectors, volume, error) != 0) return error;
    for (const UdfNode& n : volume.nodes) {
        if (n.dir) {
            ++out.folders;
            continue;
        }
        if (n.same_as != UDF_NO_NODE) continue;
        bool first = true;
        for (const UdfExtent& e : n.extents) {
            if (e.zeros || e.length == 0) continue;
            uint64_t sectors = (e.length + kSectorBytes - 1) / kSectorBytes;
            for (uint64_t s = e.sector; s < e.sector + sectors && s < out.kind.size(); ++s)
                out.kind[s] = kFileData;
            if (first) out.files.push_back({e.sector, sectors});
            first = false;
        }
    }
    return {};
}

// The drive model; a replay adds up what a sequence of reads costs on it.
struct DriveModel {
    static constexpr double kSeekBase = 0.020, kSeekSpan = 0.100; // seconds
    static constexpr double kHubRate = 3.1e6, kRimRate = 7.2e6;   // bytes a second
    static constexpr double kInner = 25, kOuter = 58;             // mm
    static constexpr double kDiscSectors = 360000;
    uint64_t volume_sectors;

    double seek_seconds(uint64_t from, uint64_t to) const {
        double distance = double(from > to ? from - to : to - from);
        return kSeekBase + kSeekSpan * std::sqrt(std::min(1.0, distance / double(volume_sectors)));
    }
    double sector_seconds(uint64_t sector) const {
        double area = std::min(1.0, double(sector) / kDiscSectors);
        double radius = std::sqrt(kInner * kInner + (kOuter * kOuter - kInner * kInner) * area);
        double rate = kHubRate + (kRimRate - kHubRate) * (radius - kInner) / (kOuter - kInner);
        return double(kSectorBytes) / rate;
    }
};

struct Replay {
    uint64_t reads = 0, seeks = 0, bytes = 0, sectors = 0;
    uint64_t other_reads = 0, other_bytes = 0; // reads that begin outside the files' data
    double seconds = 0;
    uint64_t next = 0;         // the sector after the last one read
    std::vector<bool> touched; // the volume's sectors read at least once

    void read(const DriveModel& drive, const DiscLayout& layout, uint64_t offset, uint64_t length) {
        if (length == 0) return;
        uint64_t first = offset / kSectorBytes, last = (offset + length - 1) / kSectorBytes;
        if (first != next) {
            ++seeks;
            seconds += drive.seek_seconds(next, first);
        }
        touched.resize(layout.source_sectors);
        for (uint64_t s = first; s <= last; ++s) {
            seconds += drive.sector_seconds(s);
            if (s < touched.size()) touched[s] = true;
        }
        ++reads;
        bytes += length;
        sectors += last - first + 1;
        if (first >= layout.kind.size() || layout.kind[first] != kFileData) {
            ++other_reads;
            other_bytes += length;
        }
        next = last + 1;
    }
};

struct LoggedRead {
    uint64_t offset, length;
};

// The reads faultfs logged ("read PATH OFFSET SIZE RESULT"), the bytes each returned, those
// that continue one another joined.
std::vector<LoggedRead> logged_reads(const std::string& log) {
    std::vector<LoggedRead> reads;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string op, path;
        long long offset = 0, size = 0, result = 0;
        if (!(fields >> op >> path >> offset >> size >> result) || op != "read" || result <= 0)
            continue;
        if (!reads.empty() && reads.back().offset + reads.back().length == uint64_t(offset))
            reads.back().length += uint64_t(result);
        else
            reads.push_back({uint64_t(offset), uint64_t(result)});
    }
    return reads;
}

// The floor: one read of every sector of the image, in order.
Replay sweep(const DriveModel& drive, const DiscLayout& layout) {
    Replay r;
    r.read(drive, layout, 0, layout.source_sectors * kSectorBytes);
    return r;
}

// Share of the files that lie right after the one before them in directory order.
double in_directory_order(const DiscLayout& layout) {
    size_t next_to = 0;
    for (size_t i = 1; i < layout.files.size(); ++i)
        next_to += layout.files[i].first == layout.files[i - 1].first + layout.files[i - 1].sectors;
    return layout.files.size() > 1 ? double(next_to) / double(layout.files.size() - 1) : 1;
}

void print_replay(const char* label, const Replay& r, uint64_t needed_bytes) {
    std::printf("  %-22s %8llu %7llu %10.2f %10.2f %10.2f\n", label, (unsigned long long)r.reads,
                (unsigned long long)r.seeks, double(r.bytes) / 1e6, double(needed_bytes) / 1e6,
                r.seconds);
}

// The tester on `image` through faultfs, its reads replayed beside the sweep. Returns false when
// the figures could not be made.
bool model_disc(const Options& opt, const TempDir& work, const std::string& label,
                const std::string& image, bool udf = false) {
    DiscLayout layout;
    std::string error = udf ? read_udf_layout(image, layout) : LayoutReader(image).read(layout);
    if (!error.empty()) {
        std::fprintf(stderr, "drive_bench: %s: %s\n", image.c_str(), error.c_str());
        return false;
    }
    const std::string mount = work.file("mnt"), log = work.file("reads.log");
    const std::string result = work.file("out.dr2");
    unlink(log.c_str());
    unlink(result.c_str());
    RunResult run;
    {
        FaultFs fs(image, mount, log);
        if (!fs.ok()) {
            std::fprintf(stderr, "drive_bench: cannot mount faultfs: %s\n", fs.messages().c_str());
            return false;
        }
        std::string name = image.substr(image.rfind('/') + 1);
        run = run_program(opt.dravik, {"-q", mount + "/" + name, result});
    }
    if (run.exit_code != 0) {
        std::fprintf(stderr, "drive_bench: dravik ended with %d: %s\n", run.exit_code,
                     run.err.substr(0, run.err.find('\n')).c_str());
        return false;
    }

    const DriveModel drive{layout.volume_sectors};
    Replay tester;
    for (const LoggedRead& r : logged_reads(read_file(log)))
        tester.read(drive, layout, r.offset, r.length);
    Replay ideal = sweep(drive, layout);
    uint64_t needed = ideal.sectors * kSectorBytes;
    uint64_t folder_sectors = uint64_t(std::count(layout.kind.begin(), layout.kind.end(), kFolder));

    std::printf("\n%s: %zu files in %d folders, %llu sectors, %.0f%% of the files right after "
                "the one before them in directory order\n",
                label.c_str(), layout.files.size(), layout.folders,
                (unsigned long long)layout.volume_sectors, 100 * in_directory_order(layout));
    std::printf("  %-22s %8s %7s %10s %10s %10s\n", "", "reads", "seeks", "MB read", "MB needed",
                "seconds");
    print_replay("dravik", tester, needed);
    print_replay("one read of every sector", ideal, needed);
    std::printf("  dravik's reads outside the files' data: %llu, %.2f MB (the tree needs %.2f "
                "MB%s)\n",
                (unsigned long long)tester.other_reads, double(tester.other_bytes) / 1e6,
                double(folder_sectors * kSectorBytes) / 1e6, udf ? "" : " and sector 16");
    // Figures of a tester that leaves part of the disc unread are no figures.
    uint64_t unread = 0;
    for (uint64_t s = 0; s < layout.source_sectors; ++s)
        unread += s >= tester.touched.size() || !tester.touched[s];
    if (unread)
        std::printf("  sectors needed that dravik did not read: %llu\n",
                    (unsigned long long)unread);
    double ratio = tester.seconds / ideal.seconds;
    std::printf("goal: dravik within 1.05 x one read of every sector: %.3f x (%s)\n", ratio,
                ratio <= 1.05 && unread == 0 ? "met" : "missed");
    return true;
}

// The tester's peak memory on images of few and of many small files.
bool measure_memory(const Options& opt, const TempDir& work) {
    const SizeMix small = {1024, 16384, 16384, 0};
    long peak[2] = {0, 0};
    const int counts[2] = {opt.files, opt.many};
    for (int i = 0; i < 2 && !g_stop; ++i) {
        std::string folder = work.file("small"), image = work.file("small.iso");
        make_tree(folder, tree_files(counts[i], 0, small, 2001 + uint32_t(i)));
        std::string error = make_disc(folder, image);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (!error.empty()) {
            std::fprintf(stderr, "drive_bench: xorriso failed: %s\n", error.c_str());
            return false;
        }
        unlink(work.file("out.dr2").c_str());
        RunResult run = run_program(opt.dravik, {"-q", image, work.file("out.dr2")});
        unlink(image.c_str());
        if (run.exit_code != 0) {
            std::fprintf(stderr, "drive_bench: dravik ended with %d on %d files\n", run.exit_code,
                         counts[i]);
            return false;
        }
        peak[i] = run.peak_kib;
    }
    if (g_stop) return false;
    std::printf("\npeak memory of dravik (RSS) on images of small files:\n");
    for (int i = 0; i < 2; ++i)
        std::printf("  %6d files: peak %ld KiB, %.0f bytes a file\n", counts[i], peak[i],
                    double(peak[i]) * 1024 / counts[i]);
    std::printf("  between %d and %d files: %.0f bytes a file\n", counts[0], counts[1],
                double(peak[1] - peak[0]) * 1024 / double(counts[1] - counts[0]));
    return true;
}

int bench(const Options& opt) {
    TempDir work;
    std::filesystem::create_directory(work.file("mnt"));
    const std::string folder = work.file("tree");
    std::vector<TreeFile> files =
        tree_files(opt.files, uint64_t(opt.megabytes * 1e6), {8, 1e6, 8e6, 0.03}, 1994);
    make_tree(folder, files);
    std::printf("tester: %s\n", opt.dravik.c_str());

    const std::string plain = work.file("plain.iso");
    std::string error = make_disc(folder, plain);
    // The other layout: every file a weight of its own, shuffled.
    std::vector<size_t> order(files.size());
    std::iota(order.begin(), order.end(), 1);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::string weights;
    for (size_t i = 0; i < files.size(); ++i)
        weights += std::to_string(order[i]) + " /" + files[i].path + "\n";
    write_file(work.file("weights"), weights);
    const std::string shuffled = work.file("shuffled.iso");
    if (error.empty()) error = make_disc(folder, shuffled, work.file("weights"));
    const std::string bridge = work.file("udf.iso");
    if (error.empty()) {
        RunResult r = run_program(find_on_path("genisoimage"),
                                  {"-quiet", "-R", "-udf", "-o", bridge, folder});
        if (r.exit_code != 0) error = "genisoimage: " + r.err;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!error.empty()) {
        std::fprintf(stderr, "drive_bench: xorriso failed: %s\n", error.c_str());
        return 1;
    }
    bool ok =
        model_disc(opt, work, "xorriso's layout", plain) && !g_stop &&
        model_disc(opt, work, "files in shuffled order", shuffled) && !g_stop &&
        model_disc(opt, work, "UDF bridge image (genisoimage -udf), its UDF tree", bridge, true) &&
        !g_stop;
    unlink(plain.c_str());
    unlink(shuffled.c_str());
    unlink(bridge.c_str());
    return ok && measure_memory(opt, work) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: drive_bench [--files N] [--megabytes M] [--many N] [DRAVIK]\n");
        return 2;
    }
    std::string why;
    if (find_on_path("xorriso").empty()) why = "needs xorriso";
    if (why.empty() && find_on_path("genisoimage").empty()) why = "needs genisoimage";
    if (why.empty() && !fault_fs_available(&why)) why = "faultfs: " + why;
    if (!why.empty()) {
        std::printf("drive_bench: skipped, %s\n", why.c_str());
        return 0;
    }
    std::signal(SIGINT, on_stop_signal); // the programs it runs stop too; the work folder goes
    std::signal(SIGTERM, on_stop_signal);
    int rc = 1;
    try {
        rc = bench(opt);
    } catch (const std::exception& e) { // a failed fork, pipe or write
        std::fprintf(stderr, "drive_bench: %s\n", e.what());
    }
    if (g_stop) std::fprintf(stderr, "drive_bench: stopped\n");
    return rc;
}
