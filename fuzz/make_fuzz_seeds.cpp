// Writes the seed corpora: make_fuzz_seeds FOLDER writes FOLDER/fuzz_unpack/* (containers) and
// FOLDER/fuzz_run/* (a switch byte and a result file, plain or compressed).
#include "platform/file.h"
#include "result/result_file.h"
#include "unpack/lzw_pack.h"
#include "unpack/unpack.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool save(const std::string& path, const Bytes& bytes) {
    int fd = file_create(path.c_str());
    bool ok = fd >= 0 && file_write(fd, bytes.data(), bytes.size());
    return file_close(fd) == 0 && ok;
}

Bytes small_result() {
    ResultHeader h{};
    header_put_u32(h, HDR_VERSION, RESULT_VERSION);
    std::memcpy(h.bytes + HDR_VOLUME_DESCRIPTOR + PVD_VOLUME_ID, "SEED_DISC", 9);
    std::memcpy(h.bytes + HDR_VOLUME_DESCRIPTOR + PVD_CREATION_DATE, "1996031512000000", 16);
    h.bytes[HDR_SCAN_FINISHED] = 1;
    header_put_i32(h, HDR_FILE_COUNT, 6);
    header_put_i32(h, HDR_DIR_COUNT, 2);
    header_put_i32(h, HDR_TOTAL_SIZE, 987654);
    Bytes out(h.bytes, h.bytes + RESULT_HEADER_SIZE);
    const char* paths[] = {"?:\\README.TXT",       "?:\\DATA\\A.DAT", "?:\\DATA\\B.DAT",
                           "?:\\DATA\\SUB\\C.DAT", "?:\\SETUP.EXE",   "?:\\DATA\\D.DAT"};
    const uint16_t flags[] = {FR_TESTED,
                              FR_TESTED | FR_BAD | 11,
                              FR_TESTED | FR_BAD | FR_NOT_OPEN,
                              FR_TESTED | FR_BAD | FR_DRIVE_LOST | 2,
                              FR_TESTED,
                              FR_TESTED | FR_STOPPED};
    for (int i = 0; i < 6; ++i) {
        FileRecord rec{};
        rec.marker = RECORD_MARKER;
        rec.number = i + 1;
        std::strncpy(rec.path, paths[i], RECORD_PATH_SIZE - 1);
        rec.size = 1000 * (i + 1) * (i + 1);
        rec.flags = flags[i];
        uint8_t raw[RECORD_SIZE];
        record_encode(rec, raw);
        out.insert(out.end(), raw, raw + RECORD_SIZE);
    }
    return out;
}

Bytes container(const std::string& name, const Bytes& plain) {
    CompressedInfo info;
    info.file_time = (13 << 11) | (45 << 5) | 15;
    info.file_date = (16 << 9) | (3 << 5) | 15;
    info.file_name = name;
    CompressedHeader h = compressed_header_make(info);
    Bytes out(h.bytes, h.bytes + COMPRESSED_HEADER_SIZE);
    lzw_pack(plain.data(), plain.size(), out);
    return out;
}

Bytes with_key(uint8_t key, const Bytes& file) {
    Bytes out = {key};
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
        return 2;
    }
    std::string root = argv[1];
    Bytes result = small_result();
    std::mt19937 rng(3);
    Bytes mixed; // enough codes to fill the dictionary and reset
    while (mixed.size() < 30000) {
        if (rng() % 64)
            mixed.push_back(uint8_t('0' + rng() % 64));
        else
            mixed.insert(mixed.end(), result.begin() + 2109, result.begin() + 2109 + rng() % 96);
    }
    const Bytes abab = {'A', 'B', 'A', 'B', 'A', 'B', 'A'};

    bool ok = save(root + "/fuzz_unpack/empty.zb2", container("EMPTY.DR2", {})) &&
              save(root + "/fuzz_unpack/abab.zb2", container("ABAB.DR2", abab)) &&
              save(root + "/fuzz_unpack/result.zb2", container("SEED.DR2", result)) &&
              save(root + "/fuzz_unpack/reset.zb2", container("MIXED.DR2", mixed)) &&
              save(root + "/fuzz_unpack/refused_name.zb2", container("..", abab)) &&
              save(root + "/fuzz_run/quiet.bin", with_key(0, result)) &&
              save(root + "/fuzz_run/bad_only.bin", with_key(3, result)) &&
              save(root + "/fuzz_run/card_only.bin", with_key(5, result)) &&
              save(root + "/fuzz_run/full.bin", with_key(9, result)) &&
              save(root + "/fuzz_run/compressed.bin", with_key(0, container("SEED.DR2", result)));
    if (!ok) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write into %s\n", root.c_str());
        return 1;
    }
    return 0;
}
