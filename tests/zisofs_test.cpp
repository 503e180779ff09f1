// zisofs-compressed files on images that xorriso writes (both versions of the format): their sizes
// and digests are those of their content, the checksum list on the disc passes; a damaged block,
// header or block table, or a read fault under a block, is a read fault of that file at the
// block's first byte, in the sector that holds the block's first compressed byte.
#include "platform/le.h"
#include "result/extension.h"
#include "tester/source.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/iso_edit.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string DRAVIK = DRAVIK_EXE;
const std::string DRAVIKLOG = DRAVIKLOG_EXE;
constexpr uint64_t SECTOR = 2048;
constexpr uint64_t BLOCK = 32768; // the first version's block size, as xorriso writes it
constexpr uint16_t PASSED = FR_TESTED;
constexpr uint16_t READ_FAULT = FR_TESTED | FR_BAD | 11;
constexpr uint16_t GENERAL_FAILURE = FR_TESTED | FR_BAD | 12;

constexpr uint64_t BIG_SIZE = 12345684;

// Text that compresses well, yet into blocks of their own bytes.
std::string lines(uint64_t size, const char* word) {
    std::string out;
    char line[64];
    for (unsigned i = 0; out.size() < size; ++i)
        out += std::string(line, size_t(std::snprintf(line, sizeof line, "%s %08u\n", word, i)));
    out.resize(size);
    return out;
}

std::vector<TreeFile> tree_files() {
    std::string zeros(200000, '\0'); // blocks of zeros are stored as no bytes
    zeros.replace(100000, 4, "zero");
    std::string noise; // does not compress: stored as it is
    uint32_t x = 12345;
    for (int i = 0; i < 100000; ++i) noise += char((x = x * 1103515245 + 12345) >> 24);
    return {{"BIG.TXT", lines(BIG_SIZE, "big")},
            {"EMPTY.TXT", ""},
            {"ONE.TXT", lines(30000, "one")},
            {"PARTIAL.TXT", lines(3 * BLOCK + 1000, "partial")},
            {"NOISE.BIN", noise},
            {"OK.TXT", "ok\n"}, // too small to compress, right before a compressed file
            {"ZEROS.BIN", zeros}};
}

class Zisofs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
        if (find_on_path("sha256sum").empty()) GTEST_SKIP() << "needs sha256sum";
        make_tree(dir.file("tree"), tree_files());
        sh(dir.file("tree"), "sha256sum * > SHA256SUMS");
    }
    void sh(const std::string& cwd, const std::string& command) {
        RunOptions o;
        o.cwd = cwd;
        RunResult r = run_program("/bin/sh", {"-c", command}, o);
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.err;
    }
    // An image of the tree with its files compressed by `zisofs` (xorriso's -zisofs settings).
    void make(const std::string& image, const std::string& zisofs) {
        RunResult r = run_program(find_on_path("xorriso"),
                                  {"-outdev", image, "-zisofs", zisofs, "-map", dir.file("tree"),
                                   "/", "-set_filter_r", "--zisofs", "/", "--"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    RunResult dravik(const std::string& image, const std::string& result) {
        std::remove(result.c_str());
        return run_program(DRAVIK, {"-q", image, result});
    }
    TempDir dir;
};

// Where BIG.TXT's compressed data lies in the image, and its block pointers.
struct Stored {
    size_t record = 0; // its directory record
    uint64_t at = 0;   // its first byte
    std::vector<uint32_t> pointers;
};

// The source's SHA-256 in the result file, as sha256sum prints it.
std::string source_sha256(const Extension& ext) {
    std::string out;
    char two[3];
    for (uint8_t b : ext.source.sha256) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

Stored big_of(const std::string& image) {
    Stored s;
    s.record = iso_record_of(image, "BIG.TXT;1");
    if (s.record == std::string::npos) return s;
    s.at = uint64_t(iso_u32_at(image, s.record + 2)) * SECTOR;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data()) + s.at;
    for (uint64_t i = 0; i <= (BIG_SIZE + BLOCK - 1) / BLOCK; ++i)
        s.pointers.push_back(get_u32(p + 16 + 4 * i));
    return s;
}

TEST_F(Zisofs, FilesAreTestedByTheirContentAndTheListOnTheDiscPasses) {
    struct Case {
        const char* what;
        const char* zisofs;
    };
    const Case cases[] = {
        {"zisofs", "level=6"},
        {"zisofs2", "level=6:version_2=on:block_size_v2=64k"},
        {"zisofs2 with Z2 entries and blocks of 1 MiB",
         "level=9:version_2=on:susp_z2=on:block_size_v2=1m"},
    };
    const std::vector<TreeFile> files = tree_files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = dir.file("disc.iso"), result = dir.file("disc.dr2");
        std::remove(image.c_str());
        make(image, c.zisofs);
        // The image holds the big file compressed.
        ASSERT_LT(std::filesystem::file_size(image), BIG_SIZE / 4);
        RunResult r = dravik(image, result);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ResultContent res = read_result(result);
        Extension ext = ext_read_path(result);
        ASSERT_TRUE(ext.present);
        ASSERT_EQ(res.records.size(), files.size() + 1);
        for (size_t i = 0; i < res.records.size(); ++i) {
            const ResultRecord& rec = res.records[i];
            SCOPED_TRACE(rec.path);
            EXPECT_EQ(rec.flags, PASSED);
            for (const TreeFile& f : files) {
                if (rec.path != "?:\\" + f.path) continue;
                EXPECT_EQ(rec.size, int32_t(f.content.size()));
                EXPECT_EQ(ext.files[i].size, f.content.size());
                EXPECT_EQ(ext.files[i].bytes_read, f.content.size());
                EXPECT_EQ(ext.files[i].list_state, EXT_LIST_MATCHED);
            }
        }
        RunResult sums = run_program(DRAVIKLOG, {"--sha256sum", result});
        ASSERT_EQ(sums.exit_code, 0) << sums.err;
        write_file(dir.file("sums"), sums.out);
        sh(dir.file("tree"), "sha256sum --quiet -c ../sums");
    }
}

// Through the source: a compressed file is listed by its content's size at its extent, never to
// be read together with its neighbours as stored bytes; read in small pieces it gives its content,
// and what it read of the disc is its extent, each byte once.
TEST_F(Zisofs, TheSourceGivesTheContentAndCountsTheDiscBytesItRead) {
    make(dir.file("disc.iso"), "level=6");
    const std::string image = read_file(dir.file("disc.iso"));
    const Stored big = big_of(image);
    ASSERT_NE(big.record, std::string::npos);
    std::string error;
    std::unique_ptr<Source> source = iso_source_open(dir.file("disc.iso"), false, error);
    ASSERT_TRUE(source) << error;
    std::vector<SourceItem> items;
    PassedOver passed;
    ASSERT_EQ(source->list("", items, passed), 0);
    const std::vector<TreeFile> files = tree_files();
    for (const SourceItem& item : items) {
        if (item.name != "BIG.TXT") continue;
        EXPECT_EQ(item.size, BIG_SIZE);
        EXPECT_EQ(item.place, big.at);
        EXPECT_FALSE(item.contiguous);
        OpenFile f;
        ASSERT_EQ(source->open(item.key, item.ref, f), 0);
        std::string bytes;
        std::vector<uint8_t> buf(50000); // pieces across blocks
        for (ssize_t got; (got = source->read(f, buf.data(), buf.size())) > 0;)
            bytes.append(reinterpret_cast<char*>(buf.data()), size_t(got));
        EXPECT_TRUE(bytes == files[0].content);
        EXPECT_TRUE(f.decoded);
        EXPECT_EQ(f.medium_read, iso_u32_at(image, big.record + 10));
        source->close(f);
        return;
    }
    FAIL() << "no BIG.TXT";
}

// Byte edits in the image: each is a read fault of BIG.TXT at the first byte of the block it hits,
// in the sector of that block's first compressed byte; every other file passes. The sectors of
// BIG.TXT after its fault all read: the source's digest is the damaged image's.
TEST_F(Zisofs, DamageIsAReadFaultAtTheBlockItHits) {
    make(dir.file("disc.iso"), "level=6");
    const std::string image = read_file(dir.file("disc.iso"));
    const Stored big = big_of(image);
    ASSERT_NE(big.record, std::string::npos);
    ASSERT_EQ(big.pointers.size(), 378u); // 377 blocks
    const size_t last = big.pointers.size() - 2;
    struct Case {
        const char* what;
        std::function<void(std::string&)> edit;
        uint64_t block;     // the block that fails
        uint64_t fail_byte; // of the image
    };
    auto put = [&](std::string& img, uint64_t at, uint32_t v) {
        put_u32(reinterpret_cast<uint8_t*>(img.data()) + at, v);
    };
    const std::vector<Case> cases = {
        {"a corrupted block",
         [&](std::string& img) {
             uint64_t mid = big.at + (big.pointers[5] + big.pointers[6]) / 2;
             for (int i = 0; i < 8; ++i) img[mid + i] = char(img[mid + i] ^ 0x5A);
         },
         5, big.at + big.pointers[5]},
        {"a wrong magic number", [&](std::string& img) { img[big.at] ^= 1; }, 0, big.at},
        {"a block table that does not fit the extent",
         [&](std::string& img) { iso_put_733(img, big.record + 10, 1000); }, 0, big.at},
        {"a block pointer going backwards",
         [&](std::string& img) { put(img, big.at + 16 + 4 * 3, big.pointers[2] - 10); }, 2,
         big.at + big.pointers[2]},
        {"the last pointer past the extent",
         [&](std::string& img) { put(img, big.at + 16 + 4 * (last + 1), 0xFFFFFF00); }, last,
         big.at + big.pointers[last]},
        {"a block cut short",
         [&](std::string& img) {
             put(img, big.at + 16 + 4 * 8, (big.pointers[7] + big.pointers[8]) / 2);
         },
         7, big.at + big.pointers[7]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = image;
        c.edit(damaged);
        write_file(dir.file("damaged.iso"), damaged);
        RunResult r = dravik(dir.file("damaged.iso"), dir.file("damaged.dr2"));
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("BIG.TXT: read failed at byte " + std::to_string(c.block * BLOCK) +
                             ": Input/output error"),
                  std::string::npos)
            << r.err;
        ResultContent res = read_result(dir.file("damaged.dr2"));
        Extension ext = ext_read_path(dir.file("damaged.dr2"));
        ASSERT_TRUE(ext.present);
        for (size_t i = 0; i < res.records.size(); ++i) {
            SCOPED_TRACE(res.records[i].path);
            if (res.records[i].path != "?:\\BIG.TXT") {
                EXPECT_EQ(res.records[i].flags, PASSED);
                continue;
            }
            EXPECT_EQ(res.records[i].flags, READ_FAULT);
            EXPECT_EQ(ext.files[i].bytes_read, c.block * BLOCK);
            EXPECT_EQ(ext.files[i].fail_sector, c.fail_byte / SECTOR);
            EXPECT_EQ(ext.files[i].error, uint32_t(EIO));
        }
        EXPECT_EQ(r.out.find("could not be read"), std::string::npos) << r.out;
        EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_TAKEN);
        RunResult sum = run_program(find_on_path("sha256sum"), {dir.file("damaged.iso")});
        EXPECT_EQ(source_sha256(ext), sum.out.substr(0, 64));
    }
}

// A read that fails under a block (through the kernel, as a drive's would) is the file's fault at
// that block with the read's own errno; the blocks before it are read whole. The source has no
// digest, for that sector alone: the rest of the file's extent is read.
TEST_F(Zisofs, AFailedReadUnderABlockFailsTheFileThere) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    make(dir.file("disc.iso"), "level=6");
    const Stored big = big_of(read_file(dir.file("disc.iso")));
    ASSERT_EQ(big.pointers.size(), 378u);
    struct Case {
        const char* what;
        uint64_t block;
        const char* err; // the rule's errno, "" for EIO
        uint16_t flags;
        uint32_t error;
    };
    const Case cases[] = {
        {"EIO in the first block", 0, "", READ_FAULT, EIO},
        {"EIO in a block in the middle", 200, "", READ_FAULT, EIO},
        {"another errno", 9, " 61", GENERAL_FAILURE, 61},
    };
    std::filesystem::create_directory(dir.file("mnt"));
    FaultFs mount(dir.file("disc.iso"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last byte of the block's compressed data: the block's own read must fail.
        uint64_t at = big.at + big.pointers[c.block + 1] - 1;
        mount.set_rules("eio /disc.iso " + std::to_string(at) + " 1" + c.err + "\n");
        RunResult r = dravik(dir.file("mnt/disc.iso"), dir.file("fault.dr2"));
        EXPECT_EQ(r.exit_code, 1) << r.err;
        ResultContent res = read_result(dir.file("fault.dr2"));
        Extension ext = ext_read_path(dir.file("fault.dr2"));
        ASSERT_TRUE(ext.present);
        for (size_t i = 0; i < res.records.size(); ++i) {
            SCOPED_TRACE(res.records[i].path);
            if (res.records[i].path != "?:\\BIG.TXT") {
                EXPECT_EQ(res.records[i].flags, PASSED);
                continue;
            }
            EXPECT_EQ(res.records[i].flags, c.flags);
            EXPECT_EQ(ext.files[i].bytes_read, c.block * BLOCK);
            EXPECT_EQ(ext.files[i].fail_sector, (big.at + big.pointers[c.block]) / SECTOR);
            EXPECT_EQ(ext.files[i].error, c.error);
        }
        EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_UNREAD);
        EXPECT_EQ(ext.source.bad_sector, at / SECTOR);
    }
}

} // namespace
