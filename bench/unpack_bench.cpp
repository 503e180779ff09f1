// Unpacking throughput: a result file of about 30 MB, packed by the packer, unpacked several
// times into a private folder; beside it `gzip -dc` of the same bytes compressed by `compress`.
// Prints MB/s of unpacked bytes (best run), their ratio, and the compressed sizes.
#include "platform/file.h"
#include "result/result_file.h"
#include "unpack/lzw.h"
#include "unpack/lzw_pack.h"
#include "unpack/unpack.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Upper bound of the generated file. Records are appended whole, so the real size ends less than
// one RECORD_SIZE below it.
constexpr size_t TARGET_SIZE = 30u * 1000 * 1000;
constexpr int RUNS = 5;

// A disc as a tester sees it: a tree of 8.3 folders and files, sizes spread over orders of
// magnitude, most files passed, a few failed with a device error or not opened.
std::vector<uint8_t> make_result_file(size_t target) {
    static const char* const words[] = {
        "DATA",   "GAMES",  "SOUND",   "MUSIC",  "VIDEO",   "DRIVERS", "SETUP", "INSTALL", "DOCS",
        "MANUAL", "LEVELS", "MAPS",    "GFX",    "SPRITES", "FONTS",   "UTILS", "TOOLS",   "BIN",
        "LIB",    "SAVE",   "TEXTURE", "MODELS", "INTRO",   "CDROM",   "WIN",   "SYSTEM",  "HELP"};
    static const char* const exts[] = {"DAT", "EXE", "TXT", "WAV", "BMP", "PCX", "VOC", "MID",
                                       "DLL", "HLP", "INI", "LBM", "FLI", "COM", "BAT", "DOC"};
    // The fixed seed repeats the same tree in every run of one build, so that sizes and speeds can
    // be compared between runs.
    std::mt19937 rng(1994);
    auto pick = [&](auto& list) { return std::string(list[rng() % std::size(list)]); };

    ResultHeader header{};
    header_put_u32(header, HDR_VERSION, RESULT_VERSION);
    // The version is set in the header before this copy; the volume name is written straight into
    // the copy.
    std::vector<uint8_t> out(header.bytes, header.bytes + RESULT_HEADER_SIZE);
    // Copies exactly 24 characters, the padding blanks included and the literal's closing NUL left
    // out.
    std::memcpy(out.data() + HDR_VOLUME_DESCRIPTOR + PVD_VOLUME_ID, "GAMES_COLLECTION_VOL2   ", 24);

    std::vector<std::string> dirs = {"E:\\"};
    int32_t number = 0;
    uint8_t raw[RECORD_SIZE];
    while (out.size() + RECORD_SIZE <= target) {
        // Now and then a new folder below one seen before, up to four levels.
        if (rng() % 24 == 0 || dirs.size() == 1) {
            std::string parent = dirs[rng() % dirs.size()];
            // The root itself counts one backslash, so a parent with five is already four folders
            // deep and the new folder starts again below the root.
            if (std::count(parent.begin(), parent.end(), '\\') > 4) parent = "E:\\";
            std::string name = pick(words);
            // Five letters and at most two digits stay within the eight characters of an 8.3 name:
            // SPRITES may become SPRIT42.
            if (rng() % 3 == 0) name = name.substr(0, 5) + std::to_string(rng() % 100);
            dirs.push_back(parent + name + "\\");
        }
        // Draws from the six newest folders, so that records close together often share a path
        // prefix, as in a walk through a real tree.
        const std::string& dir = dirs[dirs.size() - 1 - rng() % std::min<size_t>(dirs.size(), 6)];
        // Four to six letters and up to three digits can make nine characters, hence the cut to
        // eight below: TEXTUR and 999 give TEXTUR99.
        std::string stem = pick(words).substr(0, 4 + rng() % 3);
        if (rng() % 2) stem += std::to_string(rng() % 1000);
        std::string path = dir + stem.substr(0, 8) + "." + pick(exts);

        FileRecord rec{};
        rec.marker = RECORD_MARKER;
        rec.number = ++number;
        // The record starts zeroed and the last path byte is never copied over, so the path keeps
        // its closing NUL even when it is cut.
        std::memcpy(rec.path, path.data(), std::min(path.size(), RECORD_PATH_SIZE - 1));
        double magnitude = std::uniform_real_distribution<double>(1.0, 7.5)(rng);
        // The exponent is spread evenly, not the size: from 10 bytes to about 31.6 million, which
        // fits the signed 32-bit field.
        rec.size = int32_t(std::pow(10.0, magnitude));
        uint32_t roll = rng() % 1000;
        rec.flags = FR_TESTED;
        // Rolls 0 to 7 of 1000 mark a failed file with an error code of 0 to 15 in the low four
        // bits; 8 and 9 mark one that was not opened.
        if (roll < 8)
            rec.flags |= FR_BAD | uint16_t(rng() % 16);
        else if (roll < 10)
            rec.flags |= FR_BAD | FR_NOT_OPEN;
        record_encode(rec, raw);
        out.insert(out.end(), raw, raw + RECORD_SIZE);
    }
    return out;
}

// True only if both the write and the close succeed. The close stands first in the test, so a
// failed write still releases the descriptor.
bool write_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = file_create(path.c_str());
    if (fd < 0) return false;
    bool ok = file_write(fd, bytes.data(), bytes.size());
    return file_close(fd) == 0 && ok;
}

// A file that cannot be opened gives an empty vector, which main's comparison with the plain bytes
// then reports as a difference.
std::vector<uint8_t> read_whole(const std::string& path) {
    std::vector<uint8_t> bytes;
    int fd = file_open_read(path.c_str());
    if (fd < 0) return bytes;
    uint8_t buf[1 << 16];
    while (size_t got = file_read(fd, buf, sizeof buf)) bytes.insert(bytes.end(), buf, buf + got);
    file_close(fd);
    return bytes;
}

// Keeps the shortest of RUNS runs, since other load on the machine can only lengthen one. The
// first run that returns false ends the measurement with -1.
template <class F> double best_seconds(F run) {
    double best = 1e9;
    for (int i = 0; i < RUNS; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!run()) return -1;
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main() {
    std::string dir = unpack_make_private_dir();
    if (dir.empty()) {
        std::fprintf(stderr, "unpack_bench: cannot make a temporary folder\n");
        return 1;
    }
    std::vector<uint8_t> plain = make_result_file(TARGET_SIZE);
    // Decimal megabytes of unpacked data, the numerator of every rate printed below, whatever the
    // packed size is.
    const double mb = double(plain.size()) / 1e6;
    std::printf("result file: %zu bytes, %zu records\n", plain.size(),
                (plain.size() - RESULT_HEADER_SIZE) / RECORD_SIZE);

    // Packs once with each policy into a bare code stream, without a container header, to compare
    // size and speed. These streams are not used further.
    for (PackPolicy policy : {PackPolicy::freeze, PackPolicy::reset}) {
        std::vector<uint8_t> stream;
        auto start = std::chrono::steady_clock::now();
        lzw_pack(plain.data(), plain.size(), stream, policy);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("packer, %-6s at a full dictionary: %zu bytes of code stream (%.1f%%), "
                    "packed at %.0f MB/s%s\n",
                    policy == PackPolicy::freeze ? "freeze" : "reset", stream.size(),
                    100.0 * double(stream.size()) / double(plain.size()), mb / took.count(),
                    policy == PACK_DEFAULT_POLICY ? " (the default)" : "");
    }

    std::string plain_path = dir + "/BENCH.DR2";
    std::string packed_path = dir + "/BENCH.ZB2";
    CompressedInfo info;
    // DOS packed time and date: 12:30:00, and year 14 after 1980, month 6, day 1, which is 1 June
    // 1994.
    info.file_time = (12 << 11) | (30 << 5);
    info.file_date = (14 << 9) | (6 << 5) | 1;
    info.file_name = "UNPACKED.DR2";
    CompressedHeader header = compressed_header_make(info);
    // The container begins with the header, and lzw_pack adds the code stream behind it.
    std::vector<uint8_t> container(header.bytes, header.bytes + COMPRESSED_HEADER_SIZE);
    lzw_pack(plain.data(), plain.size(), container);
    if (!write_whole(plain_path, plain) || !write_whole(packed_path, container)) {
        std::fprintf(stderr, "unpack_bench: cannot write into %s\n", dir.c_str());
        unpack_remove_private_dir(dir);
        return 1;
    }

    std::string unpacked_path = dir + "/" + info.file_name;
    // Times the whole path from packed file to written file. Replace mode is needed because each
    // run writes the same name again.
    double ours = best_seconds([&] {
        std::string created;
        UnpackError err =
            unpack_file_to(packed_path.c_str(), dir.c_str(), UnpackMode::replace, &created);
        return err == UnpackError::none;
    });
    // The content check reads the file back after the timing, so it costs the figure nothing; it
    // sees the output of the last run.
    if (ours < 0 || read_whole(unpacked_path) != plain) {
        std::fprintf(stderr, "unpack_bench: unpacking failed or differs\n");
        unpack_remove_private_dir(dir);
        return 1;
    }
    // Decodes the same stream without file access. The space is reserved up front so that growing
    // the vector does not blur the decoder's own speed.
    double in_memory = best_seconds([&] {
        std::vector<uint8_t> back;
        back.reserve(plain.size());
        return lzw_decode_buffer(container.data() + COMPRESSED_HEADER_SIZE,
                                 container.size() - COMPRESSED_HEADER_SIZE, back) == LzwStatus::ok;
    });
    std::printf("decoder alone, memory to memory: %.0f MB/s\n", mb / in_memory);
    std::printf("unpack_file: %.0f MB/s (best of %d, %.3f s), container %zu bytes\n", mb / ours,
                RUNS, ours, container.size());

    bool have_tools = std::system("command -v compress >/dev/null 2>&1 && "
                                  "command -v gzip >/dev/null 2>&1") == 0;
    std::string z_path = plain_path + ".Z";
    // The -c option writes to standard output; without it compress would replace the plain file by
    // the packed one.
    std::string compress_cmd = "compress -c '" + plain_path + "' > '" + z_path + "'";
    if (!have_tools || std::system(compress_cmd.c_str()) != 0) {
        std::printf("gzip -dc: skipped (compress or gzip is not installed)\n");
    } else {
        std::string gunzip_cmd = "gzip -dc '" + z_path + "' > '" + dir + "/gzip.out'";
        // This time includes starting a shell and the gzip process, while unpack_file_to runs
        // inside this program.
        double theirs = best_seconds([&] { return std::system(gunzip_cmd.c_str()) == 0; });
        std::printf("gzip -dc:    %.0f MB/s (best of %d, %.3f s), compress output %zu bytes\n",
                    mb / theirs, RUNS, theirs, read_whole(z_path).size());
        // Both times cover the same unpacked bytes, so their quotient is a ratio of speeds: 0.30 s
        // against 0.15 s prints 2.00, unpack_file being twice as fast.
        std::printf("ratio unpack_file / gzip -dc: %.2f\n", theirs / ours);
    }
    unpack_remove_private_dir(dir);
    return 0;
}
