// Writes the seed corpora: make_fuzz_seeds FOLDER writes FOLDER/fuzz_unpack/* (containers) and
// FOLDER/fuzz_run/* (a switch byte and a result file, plain, with the extension, or compressed).
#include "platform/file.h"
#include "result/extension.h"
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

// The close runs even after a failed write, and its result counts too, because a write error may
// only show when the file is closed.
bool save(const std::string& path, const Bytes& bytes) {
    int fd = file_create(path.c_str());
    bool ok = fd >= 0 && file_write(fd, bytes.data(), bytes.size());
    return file_close(fd) == 0 && ok;
}

// Builds a header and six records, one for each pair of entries in paths and flags, which run in
// parallel. The header's counts must be kept in step with them: 6 files, and 2 folders, DATA and
// DATA\SUB.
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
        // The record starts zeroed and the copy stops one byte short of the field, so a path of
        // any length keeps its closing NUL.
        std::strncpy(rec.path, paths[i], RECORD_PATH_SIZE - 1);
        rec.size = 1000 * (i + 1) * (i + 1);
        rec.flags = flags[i];
        uint8_t raw[RECORD_SIZE];
        record_encode(rec, raw);
        out.insert(out.end(), raw, raw + RECORD_SIZE);
    }
    return out;
}

// The small result file with a whole extension: totals with dates, a file block for each record
// (digests, places, failures) and a name in two pieces.
Bytes with_extension(const Bytes& result) {
    // The total, 5,000,000,000, is more than 32 bits can hold (4,294,967,295). file_blocks must
    // equal the number of blocks that the loop below adds.
    ExtTotals t;
    t.total_size = 5'000'000'000ull;
    t.file_blocks = 6;
    t.start = 1'798'099'507;
    t.end = t.start + 60;
    t.utc_offset = 60;
    t.run_bits = EXT_RUN_TO_END;
    std::vector<ExtBlock> blocks{ext_totals_block(t)};
    for (int i = 0; i < 6; ++i) {
        ExtFile f;
        f.number = i + 1;
        // The shift applies to the whole product. For record 5 it turns 1000 * 5 * 5 = 25,000 into
        // 26,214,400,000, again past 32 bits; the others repeat the size in their plain record,
        // such as 4,000 for record 2.
        f.size = 1000ull * (i + 1) * (i + 1) << (i == 4 ? 20 : 0);
        f.first_sector = uint32_t(20 + i);
        f.has_digest = i == 0 || i == 4;
        f.sha256.fill(uint8_t(i));
        f.list_state = uint8_t(i % 4);
        // Record 2 breaks off after 512 of its 4,000 bytes, so the failure lies in its first
        // sector, 20 + 1 = 21, which is what fail_sector says.
        f.bytes_read = i == 1 ? 512 : f.size;
        f.fail_sector = i == 1 ? 21 : EXT_NO_SECTOR;
        f.error = i == 1 ? 5 : 0;
        blocks.push_back(ext_file_block(f));
    }
    // Number 5 ties the pieces to the record of SETUP.EXE; the name is 100 + 10 = 110 bytes long.
    for (const ExtBlock& b : ext_name_blocks(5, std::string(100, 'N') + "/SETUP.EXE"))
        blocks.push_back(b);
    Bytes out = result;
    for (const ExtBlock& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes container(const std::string& name, const Bytes& plain) {
    CompressedInfo info;
    // Time and date are packed the MS-DOS way: seconds are stored halved, so 15 stands for 30, and
    // years count from 1980, so 16 stands for 1996.
    info.file_time = (13 << 11) | (45 << 5) | 15;
    info.file_date = (16 << 9) | (3 << 5) | 15;
    info.file_name = name;
    CompressedHeader h = compressed_header_make(info);
    Bytes out(h.bytes, h.bytes + COMPRESSED_HEADER_SIZE);
    lzw_pack(plain.data(), plain.size(), out);
    return out;
}

// The key is an index into the SWITCHES table of fuzz_run.cpp: 0 is /@, 3 is /B, 5 is /C, 9 no
// switch, 10 --json and 11 --sha256sum. Reordering that table changes what these seeds exercise.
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
    // The fixed seed makes each run write the same corpus.
    std::mt19937 rng(3);
    Bytes mixed; // enough codes to fill the dictionary and reset
    while (mixed.size() < 30000) {
        if (rng() % 64)
            mixed.push_back(uint8_t('0' + rng() % 64));
        else
            mixed.insert(mixed.end(), result.begin() + 2109, result.begin() + 2109 + rng() % 96);
    }
    // A greedy LZW packer codes this as A, B, 258 (AB), 260 (ABA). The decoder meets 260 while
    // that is still its next free code, so it must build the string from the previous one.
    const Bytes abab = {'A', 'B', 'A', 'B', 'A', 'B', 'A'};

    // The chain stops at the first file that cannot be written, and the later ones are then not
    // attempted.
    bool ok = save(root + "/fuzz_unpack/empty.zb2", container("EMPTY.DR2", {})) &&
              save(root + "/fuzz_unpack/abab.zb2", container("ABAB.DR2", abab)) &&
              save(root + "/fuzz_unpack/result.zb2", container("SEED.DR2", result)) &&
              save(root + "/fuzz_unpack/reset.zb2", container("MIXED.DR2", mixed)) &&
              save(root + "/fuzz_unpack/refused_name.zb2", container("..", abab)) &&
              save(root + "/fuzz_run/quiet.bin", with_key(0, result)) &&
              save(root + "/fuzz_run/bad_only.bin", with_key(3, result)) &&
              save(root + "/fuzz_run/card_only.bin", with_key(5, result)) &&
              save(root + "/fuzz_run/full.bin", with_key(9, result)) &&
              save(root + "/fuzz_run/compressed.bin", with_key(0, container("SEED.DR2", result))) &&
              save(root + "/fuzz_run/extension.bin", with_key(9, with_extension(result))) &&
              save(root + "/fuzz_run/json.bin", with_key(10, with_extension(result))) &&
              save(root + "/fuzz_run/sha256sum.bin", with_key(11, with_extension(result)));
    if (!ok) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write into %s\n", root.c_str());
        return 1;
    }
    return 0;
}
