// Every sector of an image read in the one sweep with the files: the ranges that no file holds
// with their kinds and outcomes, faults in them through faultfs, the source's SHA-256 against
// sha256sum, --files-only, --against IMAGE in its cases, and the implanted MD5 against the
// tools that write and check it.
#include "result/extension.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/iso_edit.h"
#include "tests/support/support.h"
#include "tests/support/udf_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string DRAVIK = DRAVIK_EXE;
const std::string DRAVIKLOG = DRAVIKLOG_EXE;
constexpr uint64_t SECTOR = 2048;
constexpr uint16_t PASSED = FR_TESTED;
constexpr uint16_t CRC_ERROR = FR_TESTED | FR_BAD | 4;

struct Read {
    uint64_t offset, size;
    int64_t result;
};

// The reads of faultfs's log.
std::vector<Read> logged_reads(const std::string& log) {
    std::vector<Read> out;
    std::istringstream in(read_file(log));
    std::string word, path;
    while (in >> word) {
        if (word == "open") {
            in >> word;
            continue;
        }
        Read r;
        in >> path >> r.offset >> r.size >> r.result;
        out.push_back(r);
    }
    return out;
}

std::string sha256sum(const std::string& path) {
    RunResult r = run_program(find_on_path("sha256sum"), {path});
    return r.out.substr(0, 64);
}

std::string hex(const std::array<uint8_t, 32>& d) {
    std::string out;
    char two[3];
    for (uint8_t b : d) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// An image with what an installer image has outside its files: a boot catalog and a boot image
// that the tree does not list, and a partition appended after the volume.
class Sweep : public ::testing::Test {
  protected:
    void SetUp() override {
        if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
        make_tree(dir.file("tree"),
                  {{"A.BIN", "", 300000}, {"SUB/B.TXT", "", 5000}, {"BOOT.IMG", "", 8192}});
        write_file(dir.file("part.img"), std::string(1 << 20, 'P'));
        RunResult r = run_program(find_on_path("xorriso"),
                                  {"-outdev", image(), "-map", dir.file("tree"), "/", "-boot_image",
                                   "any", "bin_path=/BOOT.IMG", "-boot_image", "any",
                                   "cat_hidden=on", "-hide", "on", "/BOOT.IMG", "--",
                                   "-append_partition", "2", "0xef", dir.file("part.img")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string bytes = read_file(image());
        a_at = bytes.find(tree_file_bytes({"A.BIN", "", 300000}).substr(0, 4096));
        ASSERT_NE(a_at, std::string::npos);
        fs::create_directory(dir.file("mnt"));
    }
    std::string image() const { return dir.file("disc.iso"); }
    RunResult dravik(std::vector<std::string> args, const std::string& result) {
        std::remove(result.c_str());
        args.insert(args.begin(), "-q");
        args.push_back(result);
        return run_program(DRAVIK, args);
    }
    // The first sector of the first range of `kind` in a run without faults.
    uint32_t first_of(uint8_t kind) {
        Extension ext = ext_read_path(clean());
        for (const ExtRange& r : ext.ranges)
            if (r.kind == kind) return r.first;
        ADD_FAILURE() << "no range of kind " << int(kind);
        return 0;
    }
    std::string clean() {
        std::string result = dir.file("clean.dr2");
        if (!file_exists(result)) {
            EXPECT_EQ(dravik({image()}, result).exit_code, 0);
        }
        return result;
    }
    TempDir dir;
    uint64_t a_at = 0;
};

TEST_F(Sweep, EverySectorOutsideTheFilesIsARangeOfItsKindAndTheDigestIsTheImages) {
    std::string result = clean();
    Extension ext = ext_read_path(result);
    ASSERT_TRUE(ext.present);
    ASSERT_TRUE(ext.has_source);
    // The ranges and the files' sectors tile the image from sector 0 to its end, once each.
    uint64_t sectors = fs::file_size(image()) / SECTOR;
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    for (const ExtRange& r : ext.ranges) {
        EXPECT_EQ(r.outcome, EXT_RANGE_READ);
        parts.push_back({r.first, r.count});
    }
    for (const ExtFile& f : ext.files)
        parts.push_back({f.first_sector, (f.size + SECTOR - 1) / SECTOR});
    std::sort(parts.begin(), parts.end());
    uint64_t next = 0;
    for (const auto& [first, count] : parts) {
        EXPECT_EQ(first, next);
        next = first + count;
    }
    EXPECT_EQ(next, sectors);
    // Each kind where it lies: the volume ends before the appended partition.
    std::vector<uint8_t> kinds;
    for (const ExtRange& r : ext.ranges)
        if (kinds.empty() || kinds.back() != r.kind) kinds.push_back(r.kind);
    for (uint8_t k : {EXT_AREA_SYSTEM, EXT_AREA_DESCRIPTORS, EXT_AREA_FOLDERS,
                      EXT_AREA_BOOT_CATALOG, EXT_AREA_BOOT_IMAGE, EXT_AREA_GAP})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << int(k);
    EXPECT_EQ(ext.ranges.front().kind, EXT_AREA_SYSTEM);
    EXPECT_EQ(ext.ranges.front().count, 16u);
    EXPECT_EQ(ext.ranges.back().kind, EXT_AREA_AFTER_VOLUME);
    EXPECT_EQ(ext.ranges.back().first, ext.source.volume_sectors);
    EXPECT_EQ(uint64_t(ext.ranges.back().first) + ext.ranges.back().count, sectors);

    EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_TAKEN);
    EXPECT_EQ(hex(ext.source.sha256), sha256sum(image()));
    EXPECT_EQ(ext.source.bytes, fs::file_size(image()));
    EXPECT_EQ(ext.source.against_state, EXT_AGAINST_NONE);
    EXPECT_EQ(ext.source.md5_state, EXT_MD5_NONE);

    // --no-digest leaves the source's digest out too, not the ranges.
    Extension plain = ext_read_path(result);
    ASSERT_EQ(dravik({"--no-digest", image()}, dir.file("nd.dr2")).exit_code, 0);
    Extension nd = ext_read_path(dir.file("nd.dr2"));
    EXPECT_EQ(nd.source.digest_state, EXT_DIGEST_LEFT_OUT);
    EXPECT_EQ(nd.ranges.size(), plain.ranges.size());
}

TEST_F(Sweep, EveryByteIsReadOnceInOneAscendingSweep) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    // The image, and one with a checksum list that lies after the files it lists: the list is
    // tested first, its bytes kept for the sweep, not read again at its place. With --no-digest
    // the folders' bytes are not kept, only where they lay, and are not read again either.
    make_tree(dir.file("listed"), {{"A.BIN", "", 300000}, {"Z/B.BIN", "", 70000}});
    write_file(dir.file("listed/Z/SHA256SUMS"),
               sha256sum(dir.file("listed/Z/B.BIN")) + "  B.BIN\n");
    ASSERT_EQ(make_image(dir.file("listed"), dir.file("listed.iso")), "");
    // And one of many folders, most of them far past the descriptors.
    std::vector<TreeFile> many;
    for (int i = 0; i < 120; ++i) many.push_back({"D" + std::to_string(i) + "/F.BIN", "", 100});
    make_tree(dir.file("many"), many);
    ASSERT_EQ(make_image(dir.file("many"), dir.file("many.iso")), "");
    const std::pair<std::string, bool> cases[] = {{image(), true},
                                                  {dir.file("listed.iso"), true},
                                                  {image(), false},
                                                  {dir.file("many.iso"), true},
                                                  {dir.file("many.iso"), false}};
    for (const auto& [iso, digest] : cases) {
        SCOPED_TRACE(iso + (digest ? "" : " --no-digest"));
        std::string log = dir.file("reads.log");
        std::remove(log.c_str());
        FaultFs mount(iso, dir.file("mnt"), log);
        ASSERT_TRUE(mount.ok()) << mount.messages();
        std::string name = iso.substr(iso.rfind('/') + 1);
        std::vector<std::string> args = {dir.file("mnt/" + name)};
        if (!digest) args.insert(args.begin(), "--no-digest");
        std::remove(dir.file("r.dr2").c_str());
        RunResult r = dravik(args, dir.file("r.dr2"));
        mount.stop();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (iso == dir.file("listed.iso")) {
            EXPECT_NE(r.out.find("Verified:     1 file against 1"), std::string::npos);
        }
        // The folders and descriptors read by the scan are not read again: the bytes that the
        // reads gave, set side by side, cover the image once.
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (const Read& rd : logged_reads(log))
            if (rd.result > 0) spans.push_back({rd.offset, rd.offset + uint64_t(rd.result)});
        std::sort(spans.begin(), spans.end());
        // Without a sum the rest of a file's last sector is not read again past the file's end.
        uint64_t next = 0;
        for (const auto& [from, to] : spans) {
            if (digest) {
                EXPECT_EQ(from, next) << "a byte read twice or never";
            } else {
                EXPECT_TRUE(from >= next && from - next < SECTOR) << "a byte read twice or never";
            }
            next = to;
        }
        EXPECT_LE(fs::file_size(iso) - next, digest ? 0 : SECTOR);
        Extension ext = ext_read_path(dir.file("r.dr2"));
        if (digest) {
            EXPECT_EQ(hex(ext.source.sha256), sha256sum(iso));
        }
    }
}

// A sector in the middle of a file that cannot be read: the file fails there, and the sweep
// reads the rest of the file's sectors that its test never came to, so that the source lacks its
// digest for that sector alone. Only the sectors of the failed read are read twice.
TEST_F(Sweep, TheSectorsOfAFileAfterItsFailedReadAreReadByTheSweep) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    const uint64_t bad = a_at / SECTOR + 100; // A.BIN holds 147 sectors
    std::string log = dir.file("reads.log");
    FaultFs mount(image(), dir.file("mnt"), log);
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("eio /disc.iso " + std::to_string(bad * SECTOR + 100) + " 1\n");
    std::string result = dir.file("bad.dr2");
    RunResult r = dravik({dir.file("mnt/disc.iso")}, result);
    mount.stop();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    ResultContent res = read_result(result);
    Extension ext = ext_read_path(result);
    ASSERT_TRUE(ext.has_source);
    for (size_t i = 0; i < res.records.size(); ++i) {
        SCOPED_TRACE(res.records[i].path);
        bool a = res.records[i].path == "?:\\A.BIN";
        EXPECT_EQ(res.records[i].flags, a ? (FR_TESTED | FR_BAD | 11) : PASSED);
        if (a) {
            EXPECT_LE(ext.files[i].fail_sector, bad);
            EXPECT_LT(ext.files[i].bytes_read, (bad - a_at / SECTOR + 1) * SECTOR);
        }
    }
    EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_UNREAD);
    EXPECT_EQ(ext.source.bad_sector, bad);
    EXPECT_NE(r.out.find("Source:       no SHA-256: sector " + std::to_string(bad) +
                         " could not be read\n"),
              std::string::npos)
        << r.out;
    // The file's sectors are no ranges: those are the clean run's, all read.
    Extension plain = ext_read_path(clean());
    ASSERT_EQ(ext.ranges.size(), plain.ranges.size());
    for (size_t i = 0; i < ext.ranges.size(); ++i) {
        EXPECT_EQ(ext.ranges[i].first, plain.ranges[i].first);
        EXPECT_EQ(ext.ranges[i].count, plain.ranges[i].count);
        EXPECT_EQ(ext.ranges[i].outcome, EXT_RANGE_READ);
    }
    // The bytes that the reads gave cover the image once but for the bad sector (after a
    // failed read the source reads the descriptor again, to see that the disc is there): the
    // sectors after it were read. Only the failed read's sectors are read again, one by one,
    // and a read that fails holds the bad sector: the file's, and the sweep's once more.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    int failed = 0;
    for (const Read& rd : logged_reads(log)) {
        if (rd.result > 0 && rd.offset != 16 * SECTOR)
            spans.push_back({rd.offset, rd.offset + uint64_t(rd.result)});
        if (rd.result < 0) {
            ++failed;
            EXPECT_LE(rd.offset, bad * SECTOR + 100);
            EXPECT_GT(rd.offset + rd.size, bad * SECTOR + 100);
        }
    }
    EXPECT_EQ(failed, 2);
    spans.push_back({16 * SECTOR, 17 * SECTOR});
    std::sort(spans.begin(), spans.end());
    uint64_t next = 0;
    for (const auto& [from, to] : spans) {
        if (from != next) {
            EXPECT_GT(from, next) << "a byte read twice";
            EXPECT_EQ(next / SECTOR, bad) << "a hole outside the bad sector at byte " << next;
            EXPECT_EQ(from, (bad + 1) * SECTOR);
        }
        next = to;
    }
    EXPECT_EQ(next, fs::file_size(image()));
}

// The drive lost in the middle of a file: back, the test goes on with the next file and the
// sweep reads what the lost file's test did not (the digest is the image's); away for good,
// the sweep does not read on.
TEST_F(Sweep, AFileWhoseDriveWasLostIsReadOnOnlyWhenTheDriveIsBack) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    const uint64_t at = (a_at / SECTOR + 100) * SECTOR + 100;
    for (int seconds : {1, -1}) {
        SCOPED_TRACE(seconds);
        FaultFs mount(image(), dir.file("mnt"));
        ASSERT_TRUE(mount.ok()) << mount.messages();
        mount.set_rules("lostat /disc.iso " + std::to_string(at) + " " + std::to_string(seconds) +
                        "\n");
        std::string result = dir.file("lost.dr2");
        RunResult r = dravik({"-w", seconds < 0 ? "1" : "30", dir.file("mnt/disc.iso")}, result);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        Extension ext = ext_read_path(result);
        ASSERT_TRUE(ext.has_source);
        if (seconds > 0) {
            EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_TAKEN) << r.out;
            EXPECT_EQ(hex(ext.source.sha256), sha256sum(image()));
        } else {
            EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_STOPPED) << r.out;
            EXPECT_LE(ext.source.bytes, at);
        }
    }
}

TEST_F(Sweep, UnreadableSectorsOutsideFilesAreRangesWithTheirErrnoAndFailTheTest) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    struct Fault {
        uint32_t sector;
        uint8_t kind;
        int err;
    };
    Extension ext = ext_read_path(clean());
    const Fault faults[] = {
        {3, EXT_AREA_SYSTEM, EIO},
        {first_of(EXT_AREA_GAP) + 1, EXT_AREA_GAP, EIO},
        {first_of(EXT_AREA_BOOT_IMAGE), EXT_AREA_BOOT_IMAGE, EIO},
        {ext.source.volume_sectors + 100, EXT_AREA_AFTER_VOLUME, ENODATA},
    };
    std::string rules;
    for (const Fault& f : faults)
        rules += "eio /disc.iso " + std::to_string(f.sector * SECTOR + 100) + " 1 " +
                 std::to_string(f.err) + "\n";
    FaultFs mount(image(), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules(rules);
    std::string result = dir.file("bad.dr2");
    RunResult r = dravik({dir.file("mnt/disc.iso")}, result);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("\nAll 2 files passed; 4 unreadable ranges outside files, 4 sectors.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Outside files: "), std::string::npos);
    EXPECT_NE(
        r.err.find("dravik: sector 3 (the system area): cannot be read: Input/output error\n"),
        std::string::npos)
        << r.err;
    Extension bad = ext_read_path(result);
    std::vector<ExtRange> unreadable;
    for (const ExtRange& x : bad.ranges)
        if (x.outcome == EXT_RANGE_UNREADABLE) unreadable.push_back(x);
    ASSERT_EQ(unreadable.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(unreadable[i].first, faults[i].sector);
        EXPECT_EQ(unreadable[i].count, 1u);
        EXPECT_EQ(unreadable[i].kind, faults[i].kind);
        EXPECT_EQ(unreadable[i].error, uint32_t(faults[i].err));
    }
    // The sectors around them were read, and the files passed.
    uint64_t all = 0;
    for (const ExtRange& x : bad.ranges) all += x.count;
    uint64_t clean_all = 0;
    for (const ExtRange& x : ext.ranges) clean_all += x.count;
    EXPECT_EQ(all, clean_all);
    for (const ResultRecord& rec : read_result(result).records) EXPECT_EQ(rec.flags, PASSED);
    EXPECT_EQ(bad.source.digest_state, EXT_DIGEST_UNREAD);
    EXPECT_EQ(bad.source.bad_sector, 3u);
    EXPECT_NE(r.out.find("Source:       no SHA-256: sector 3 could not be read\n"),
              std::string::npos);
    // The views: the comparison with the run before puts the ranges in their groups, the
    // JSON lists them and says why there is no digest.
    RunResult went = run_program(DRAVIKLOG, {"--compare", clean(), result});
    EXPECT_EQ(went.exit_code, 1);
    EXPECT_NE(went.out.find("went bad (4):\n  sector 3 (the system area): unreadable "
                            "(Input/output error)\n"),
              std::string::npos)
        << went.out;
    EXPECT_NE(went.out.find("; outside files 4 ranges went bad, 0 readable again\n"),
              std::string::npos);
    RunResult back = run_program(DRAVIKLOG, {"--compare", result, clean()});
    EXPECT_NE(back.out.find("readable again (4):\n  sector 3 (the system area): was unreadable "
                            "(Input/output error)\n"),
              std::string::npos)
        << back.out;
    // The views: the ranges and why there is no digest in the JSON.
    // The map draws each at its place in the colour of its outcome.
    ASSERT_EQ(run_program(DRAVIKLOG, {"--map", result, dir.file("bad.svg")}).exit_code, 0);
    std::string svg = read_file(dir.file("bad.svg"));
    for (const Fault& f : faults)
        EXPECT_NE(svg.find("data-sector=\"" + std::to_string(f.sector) +
                           "\" data-outcome=\"unreadable\"><title>"),
                  std::string::npos)
            << f.sector;
    EXPECT_NE(svg.find("<title>the system area: sector 3, unreadable (Input/output error)</title>"),
              std::string::npos);
    RunResult json = run_program(DRAVIKLOG, {"--json", result});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find(R"({"first_sector": 3, "sectors": 1, "kind": "system_area", )"
                            R"("outcome": "unreadable", "errno": 5, "differs_at": null})"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(R"("kind": "after_volume", "outcome": "unreadable", "errno": 61)"),
              std::string::npos);
    EXPECT_NE(json.out.find(R"("sha256": null,)"
                            "\n"
                            R"(    "sha256_missing": "a sector could not be read",)"
                            "\n"
                            R"(    "first_unread_sector": 3,)"),
              std::string::npos);
}

// A drive lost while the sweep reads outside files is waited for as for a file: back, the sweep
// reads the failed read again and goes on (the digest is the image's); away for good, the rest
// is not read and the test stops there. The gap is the one before the first file, the
// partition lies after the last.
TEST_F(Sweep, ADriveLostOutsideTheFilesIsWaitedForAndTheSweepGoesOn) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    Extension ext = ext_read_path(clean());
    uint32_t gap = 0;
    for (const ExtRange& r : ext.ranges)
        if (r.kind == EXT_AREA_GAP && r.first + r.count == ext.files[0].first_sector) gap = r.first;
    ASSERT_NE(gap, 0u) << "no gap before the first file";
    struct Case {
        const char* what;
        uint32_t sector;
        int seconds; // -1 for good
        uint16_t a, b;
        const char* verdict;
        bool twice = false; // lost again by the read after the wait, nothing read between
    } cases[] = {
        {"a gap, for a while", gap, 1, PASSED, PASSED, "\nAll 2 files passed.\n"},
        {"a gap, for good", gap, -1, FR_TESTED | FR_BAD | FR_STOPPED, 0,
         "; the drive was lost at sector SECTOR outside files.\n"},
        {"a gap, lost again at once", gap, 1, FR_TESTED | FR_BAD | FR_STOPPED, 0,
         "; the drive was lost at sector SECTOR outside files.\n", true},
        {"after the last file, for a while", ext.source.volume_sectors, 1, PASSED, PASSED,
         "\nAll 2 files passed.\n"},
        {"after the last file, for good", ext.source.volume_sectors, -1, PASSED, PASSED,
         "\nAll 2 files passed; the drive was lost at sector SECTOR outside files.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FaultFs mount(image(), dir.file("mnt"));
        ASSERT_TRUE(mount.ok()) << mount.messages();
        std::string rule = "lostat /disc.iso " + std::to_string(k.sector * SECTOR + 100) + " " +
                           std::to_string(k.seconds) + "\n";
        mount.set_rules(k.twice ? rule + rule : rule);
        const bool stops = k.seconds < 0 || k.twice;
        std::string result = dir.file("lost.dr2");
        RunResult r = dravik({"-w", k.seconds < 0 ? "1" : "30", dir.file("mnt/disc.iso")}, result);
        Extension got = ext_read_path(result);
        // Where the failed read began: the sweep stands there.
        uint64_t at = stops ? got.source.bytes / SECTOR : 0;
        if (stops) {
            EXPECT_LE(at, k.sector);
            EXPECT_GT(at + 512, k.sector);
        }
        std::string s = std::to_string(at);
        std::string verdict = k.verdict;
        if (size_t at = verdict.find("SECTOR"); at != std::string::npos) verdict.replace(at, 6, s);
        EXPECT_NE(r.out.find(verdict), std::string::npos) << r.out;
        std::vector<uint16_t> flags;
        for (const ResultRecord& rec : read_result(result).records) flags.push_back(rec.flags);
        EXPECT_EQ(flags, (std::vector<uint16_t>{k.a, k.b}));
        if (!stops) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_NE(r.err.find("the same disc answers again; the sweep goes on at sector "),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(got.source.digest_state, EXT_DIGEST_TAKEN);
            EXPECT_EQ(hex(got.source.sha256), sha256sum(image()));
            EXPECT_EQ(got.ranges.size(), ext.ranges.size());
        } else {
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_NE(r.err.find("dravik: the drive was lost at sector " + s +
                                 " outside files: the sectors after it were not read\n"),
                      std::string::npos)
                << r.err;
            if (k.twice) {
                EXPECT_NE(r.err.find("dravik: warning: the drive was lost again at sector " + s +
                                     " outside files; testing stops\n"),
                          std::string::npos)
                    << r.err;
            }
            EXPECT_EQ(got.source.digest_state, EXT_DIGEST_STOPPED);
            EXPECT_TRUE(got.totals.run_bits & EXT_RUN_LOST_DRIVE);
            for (const ExtRange& x : got.ranges) EXPECT_LE(x.first + x.count, at);
        }
    }
}

// Ctrl-C while the sweep reads the appended partition: faultfs holds that read until the notice
// is out, so the signal comes while it is under way; the run ends after it with the ranges read
// so far and a source block that says the test stopped.
TEST_F(Sweep, CtrlCStopsTheSweepAfterTheReadUnderWay) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    uint32_t volume = ext_read_path(clean()).source.volume_sectors;
    std::string log = dir.file("reads.log");
    FaultFs mount(image(), dir.file("mnt"), log);
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("hold /disc.iso " + std::to_string(volume * SECTOR + SECTOR) + "\n");
    std::string result = dir.file("stopped.dr2");
    // Compared with an image longer than the disc: how many sectors the disc lacks is known
    // from its size, however far the sweep came.
    write_file(dir.file("longer.iso"), read_file(image()) + std::string(10 * SECTOR, 'L'));
    TerminalRun run(DRAVIK,
                    {"--against", dir.file("longer.iso"), dir.file("mnt/disc.iso"), result});
    // The log's line comes as the held read starts. Each look first reads what the program
    // printed (up to 100 ms, so that the terminal never fills); a bound of 30 s fails the test
    // rather than hangs it.
    bool held = false;
    for (int i = 0; i < 300 && !held && run.wait_exit(0) < 0; ++i)
        held = read_file(log).find("hold /disc.iso ") != std::string::npos;
    ASSERT_TRUE(held) << run.output();
    run.signal(SIGINT);
    EXPECT_TRUE(run.wait_for("dravik: stopping after the current read...\n")) << run.output();
    mount.set_rules("");
    EXPECT_EQ(run.wait_exit(), 128 + SIGINT) << run.output();
    Extension ext = ext_read_path(result);
    for (const char* line : {"Source:       no SHA-256: the test stopped before the end",
                             "All 2 files passed; stopped at sector ",
                             "is larger than the disc: the disc lacks its last 10 sectors\n"})
        EXPECT_NE(run.output().find(line), std::string::npos) << line << "\n" << run.output();
    EXPECT_NE(run.output().find("; stopped at sector " + std::to_string(ext.source.bytes / SECTOR) +
                                " outside files."),
              std::string::npos);
    ASSERT_TRUE(ext.has_source);
    EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_STOPPED);
    EXPECT_TRUE(ext.totals.run_bits & EXT_RUN_SIGNAL);
    for (const ResultRecord& rec : read_result(result).records) EXPECT_EQ(rec.flags, PASSED);
    // The ranges up to the held read are kept, the partition's after it not read.
    ASSERT_FALSE(ext.ranges.empty());
    EXPECT_EQ(ext.ranges.front().first, 0u);
    EXPECT_GE(ext.source.bytes, uint64_t(volume) * SECTOR);
    EXPECT_LT(ext.source.bytes, ext_read_path(clean()).source.bytes);
    EXPECT_EQ(uint64_t(ext.ranges.back().first + ext.ranges.back().count) * SECTOR,
              ext.source.bytes);
    RunResult json = run_program(DRAVIKLOG, {"--json", result});
    EXPECT_NE(json.out.find(R"("sha256_missing": "the test stopped before the end")"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(R"("stopped_by_signal": true)"), std::string::npos);
}

// Sizes and places that the descriptors and the boot catalog claim, byte-edited: the sweep reads
// the image once to its end whatever they say, its ranges lie in order within it, and a volume
// that claims more sectors than the image holds fails the test.
TEST_F(Sweep, ClaimsOfTheDescriptorsAreBoundedByTheImage) {
    std::string original = read_file(image());
    const uint64_t sectors = original.size() / SECTOR;
    const size_t pvd = 16 * SECTOR;
    const size_t entry = size_t(first_of(EXT_AREA_BOOT_CATALOG)) * SECTOR + 32;
    struct Case {
        const char* what;
        std::function<void(std::string&)> edit;
        bool cut; // the volume's end lies beyond the image's
    } cases[] = {
        {"a volume far beyond the image",
         [&](std::string& b) { iso_put_733(b, pvd + 80, 4000000); }, true},
        {"a volume of no sector", [&](std::string& b) { iso_put_733(b, pvd + 80, 0); }, false},
        {"a path table past the end",
         [&](std::string& b) {
             for (int i = 0; i < 4; ++i) b[pvd + 140 + i] = char(0xF0);
         },
         false},
        {"a boot image of 65535 sectors of 512 bytes",
         [&](std::string& b) { b[entry + 6] = b[entry + 7] = char(0xFF); }, false},
        {"a boot image past the end",
         [&](std::string& b) {
             for (int i = 0; i < 4; ++i) b[entry + 8 + i] = char(0xFE);
         },
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string bytes = original;
        k.edit(bytes);
        write_file(dir.file("edited.iso"), bytes);
        std::string result = dir.file("edited.dr2");
        RunResult r = dravik({dir.file("edited.iso")}, result);
        EXPECT_EQ(r.exit_code, k.cut ? 1 : 0) << r.err;
        Extension ext = ext_read_path(result);
        uint64_t at = 0, outside = 0;
        for (const ExtRange& x : ext.ranges) {
            EXPECT_GE(x.first, at);
            EXPECT_EQ(x.outcome, EXT_RANGE_READ);
            at = uint64_t(x.first) + x.count;
            outside += x.count;
        }
        EXPECT_LE(at, sectors);
        uint64_t in_files = 0;
        for (const ExtFile& f : ext.files) in_files += (f.size + SECTOR - 1) / SECTOR;
        EXPECT_EQ(outside + in_files, sectors);
        EXPECT_EQ(ext.source.bytes, bytes.size());
        if (k.cut) {
            EXPECT_NE(r.err.find("dravik: the medium ends at sector " + std::to_string(sectors) +
                                 ", before its volume's end at sector 4,000,000: the volume's "
                                 "last "),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_UNREAD);
            EXPECT_EQ(ext.source.bad_sector, sectors);
        } else {
            EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_TAKEN);
            EXPECT_EQ(hex(ext.source.sha256), sha256sum(dir.file("edited.iso")));
        }
    }
}

TEST_F(Sweep, FilesOnlyAndAFolderReadTheFilesAlone) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    std::string log = dir.file("files.log");
    {
        FaultFs mount(image(), dir.file("mnt"), log);
        ASSERT_TRUE(mount.ok()) << mount.messages();
        RunResult r = dravik({"--files-only", dir.file("mnt/disc.iso")}, dir.file("f.dr2"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.find("Outside files:"), std::string::npos);
    }
    Extension ext = ext_read_path(dir.file("f.dr2"));
    ASSERT_TRUE(ext.present);
    EXPECT_TRUE(ext.ranges.empty());
    EXPECT_FALSE(ext.has_source);
    for (const Read& rd : logged_reads(log)) {
        EXPECT_GE(rd.offset, 16 * SECTOR) << "the system area is not read";
        EXPECT_LT(rd.offset, uint64_t(ext.files.back().first_sector + 200) * SECTOR);
    }
    RunResult r = dravik({dir.file("tree")}, dir.file("folder.dr2"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Extension folder = ext_read_path(dir.file("folder.dr2"));
    EXPECT_TRUE(folder.ranges.empty());
    EXPECT_FALSE(folder.has_source);
}

TEST_F(Sweep, AgainstAnImageEverySectorIsCompared) {
    std::string original = read_file(image());
    Extension clean_ext = ext_read_path(clean());
    const uint64_t volume = clean_ext.source.volume_sectors;
    const uint64_t gap = first_of(EXT_AREA_GAP);
    std::string spoilt = original;
    spoilt[a_at + 1234] ^= 1;
    spoilt[gap * SECTOR + 7] ^= 1;
    struct Case {
        const char* what;
        std::string bytes;
        int exit_code;
        uint8_t state;
        std::string verdict;
        std::string err;
    } cases[] = {
        {"the image itself", original, 0, EXT_AGAINST_EQUAL,
         "The disc holds copy.iso: " + std::string("896") + " sectors equal.", ""},
        {"spoilt in a file and a gap", spoilt, 1, EXT_AGAINST_DIFFERS,
         "The disc does not hold copy.iso: 2 sectors differ, the first at byte ",
         "A.BIN: differs from "},
        {"shorter, but past the volume", original.substr(0, (volume + 100) * SECTOR), 0,
         EXT_AGAINST_EQUAL,
         "The disc holds copy.iso: " + std::to_string(volume + 100) + " sectors equal.", ""},
        {"shorter than the volume", original.substr(0, (volume - 10) * SECTOR), 1,
         EXT_AGAINST_SMALLER,
         "The disc does not hold copy.iso: the image is smaller than the disc's volume.",
         "is smaller than the disc's volume"},
        {"longer", original + std::string(10 * SECTOR, 'L'), 1, EXT_AGAINST_LARGER,
         "The disc does not hold copy.iso: the image is larger than the disc.",
         "is larger than the disc: the disc lacks its last 10 sectors\n"},
    };
    ASSERT_EQ(original.size(), 896 * SECTOR);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string copy = dir.file("copy.iso");
        write_file(copy, k.bytes);
        std::string result = dir.file("against.dr2");
        RunResult r = dravik({"--against", copy, image()}, result);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
        EXPECT_NE(r.out.find("\n" + k.verdict), std::string::npos) << r.out;
        if (!k.err.empty()) {
            EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
        }
        Extension ext = ext_read_path(result);
        ASSERT_TRUE(ext.has_source);
        EXPECT_EQ(ext.source.against_state, k.state);
        EXPECT_EQ(ext.source.image_bytes, k.bytes.size());
        EXPECT_EQ(hex(ext.source.sha256), sha256sum(image()));
        std::vector<uint16_t> flags;
        for (const ResultRecord& rec : read_result(result).records) flags.push_back(rec.flags);
        if (k.state == EXT_AGAINST_DIFFERS) {
            // Exactly the file and the range that differ fail, each at its own first byte.
            EXPECT_EQ(flags, (std::vector<uint16_t>{CRC_ERROR, PASSED}));
            EXPECT_EQ(ext.files[0].list_state, EXT_LIST_DIFFERS);
            EXPECT_EQ(ext.files[0].diff_at, 1234u);
            EXPECT_EQ(ext.files[1].list_state, EXT_LIST_NONE);
            EXPECT_NE(r.err.find("A.BIN: differs from " + copy + " at byte 1234\n"),
                      std::string::npos);
            std::vector<ExtRange> differing;
            for (const ExtRange& x : ext.ranges)
                if (x.outcome == EXT_RANGE_DIFFERS) differing.push_back(x);
            ASSERT_EQ(differing.size(), 1u);
            EXPECT_EQ(differing[0].first, gap);
            EXPECT_EQ(differing[0].count, 1u);
            EXPECT_EQ(differing[0].diff_at, gap * SECTOR + 7);
            EXPECT_EQ(ext.source.diff_sectors, 2u);
            EXPECT_NE(r.out.find("\n1 of 2 files failed; 1 range outside files differs from the "
                                 "image, 1 sector.\n"),
                      std::string::npos)
                << r.out;
            RunResult json = run_program(DRAVIKLOG, {"--json", result});
            EXPECT_NE(json.out.find(R"("checksum_list": "differs", "bytes_read": 300000, )"
                                    R"("failed_sector": null, "errno": null, "milliseconds": )"),
                      std::string::npos)
                << json.out;
            EXPECT_NE(json.out.find(R"(, "differs_at": 1234, "medium_bytes": 300000})"),
                      std::string::npos);
            EXPECT_NE(json.out.find(R"("against": {"image_bytes": 1835008, "outcome": "differs", )"
                                    R"("differing_sectors": 2, "first_differing_byte": )" +
                                    std::to_string(gap * SECTOR + 7) + "}"),
                      std::string::npos);
        } else {
            EXPECT_EQ(flags, (std::vector<uint16_t>{PASSED, PASSED}));
        }
    }
    // An image that cannot be read: one line, before the test, and no result file.
    const std::pair<std::string, std::string> unreadable[] = {
        {dir.file("missing.iso"), "No such file or directory"},
        {dir.file("tree"), "not an image file or a device"},
    };
    for (const auto& [path, why] : unreadable) {
        std::string result = dir.file("none.dr2");
        RunResult r = dravik({"--against", path, image()}, result);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "dravik: cannot read the image " + path + ": " + why + "\n");
        EXPECT_FALSE(file_exists(result));
    }
}

// An image that fails a read in the middle of the comparison: what it did not give is not
// compared and differs nowhere; whether the disc holds it is not known, and the test fails.
TEST_F(Sweep, AnImageThatCannotBeReadWholeIsNoDifference) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    FaultFs mount(image(), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("eio /disc.iso " + std::to_string(a_at + 5000) + " 1\n");
    std::string copy = dir.file("mnt/disc.iso");
    std::string result = dir.file("against.dr2");
    RunResult r = dravik({"--against", copy, image()}, result);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("dravik: " + copy +
                         ": cannot be read whole: not every sector was "
                         "compared\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("differs from"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\nWhether the disc holds disc.iso is not known: not every sector was "
                         "compared.\n"),
              std::string::npos)
        << r.out;
    Extension ext = ext_read_path(result);
    EXPECT_EQ(ext.source.against_state, EXT_AGAINST_INCOMPLETE);
    EXPECT_EQ(ext.source.diff_sectors, 0u);
    for (const ResultRecord& rec : read_result(result).records) EXPECT_EQ(rec.flags, PASSED);
}

TEST_F(Sweep, TheImplantedMd5IsCheckedAsTheToolsCheckIt) {
    for (const char* tool : {"implantisomd5", "checkisomd5"})
        if (find_on_path(tool).empty()) GTEST_SKIP() << "needs " << tool << " (isomd5sum)";
    make_tree(dir.file("md5tree"), {{"DATA.BIN", "", 1000000}, {"README.TXT", "an image"}});
    std::string iso = dir.file("md5.iso");
    ASSERT_EQ(make_image(dir.file("md5tree"), iso), "");
    ASSERT_EQ(run_program(find_on_path("implantisomd5"), {iso}).exit_code, 0);
    std::string bytes = read_file(iso);
    std::string spoilt = bytes;
    spoilt[bytes.find(tree_file_bytes({"DATA.BIN", "", 1000000}).substr(0, 4096)) + 99] ^= 1;
    struct Case {
        const char* what;
        std::string bytes;
        bool matches;
    } cases[] = {{"as implanted", bytes, true}, {"a spoilt byte", spoilt, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        write_file(iso, k.bytes);
        EXPECT_EQ(run_program(find_on_path("checkisomd5"), {iso}).exit_code == 0, k.matches);
        std::string result = dir.file("md5.dr2");
        RunResult r = dravik({iso}, result);
        EXPECT_EQ(r.exit_code, k.matches ? 0 : 1) << r.err;
        EXPECT_NE(r.out.find(k.matches ? "Implanted MD5: matched, " : "Implanted MD5: differs: "),
                  std::string::npos)
            << r.out;
        if (!k.matches) {
            EXPECT_NE(r.out.find("All 2 files passed; the implanted MD5 differs.\n"),
                      std::string::npos);
        }
        Extension ext = ext_read_path(result);
        EXPECT_EQ(ext.source.md5_state, k.matches ? EXT_MD5_MATCHED : EXT_MD5_DIFFERS);
    }
}

// UDF images read by their UDF tree: a bridge image (genisoimage -udf) and a UDF-only image
// edited from it.
class UdfSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        if (find_on_path("genisoimage").empty()) GTEST_SKIP() << "needs genisoimage";
        make_tree(dir.file("tree"), {{"a.bin", "", 300000}, {"sub/b.txt", "", 5000}});
        RunResult r =
            run_program(find_on_path("genisoimage"), {"-quiet", "-R", "-udf", "-V", "BRIDGE", "-o",
                                                      dir.file("bridge.iso"), dir.file("tree")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string only = udf_only(read_file(dir.file("bridge.iso")));
        ASSERT_FALSE(only.empty());
        write_file(dir.file("udf.img"), only);
        fs::create_directory(dir.file("mnt"));
    }
    RunResult dravik(std::vector<std::string> args, const std::string& result) {
        std::remove(result.c_str());
        args.insert(args.begin(), "-q");
        args.push_back(result);
        return run_program(DRAVIK, args);
    }
    TempDir dir;
};

TEST_F(UdfSweep, EveryByteIsReadOnceTheRangesHaveTheirKindsAndTheDigestIsTheImages) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    for (const char* name : {"bridge.iso", "udf.img"}) {
        SCOPED_TRACE(name);
        std::string image = dir.file(name);
        std::string log = dir.file("reads.log");
        std::remove(log.c_str());
        std::string result = dir.file("r.dr2");
        {
            FaultFs mount(image, dir.file("mnt"), log);
            ASSERT_TRUE(mount.ok()) << mount.messages();
            RunResult r = dravik({dir.file("mnt/") + name}, result);
            ASSERT_EQ(r.exit_code, 0) << r.err;
        }
        // The descriptors, anchors, file entries and folders read as the tree was read are not
        // read again by the sweep: the reads, set side by side, cover the image once.
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (const Read& rd : logged_reads(log))
            if (rd.result > 0) spans.push_back({rd.offset, rd.offset + uint64_t(rd.result)});
        std::sort(spans.begin(), spans.end());
        uint64_t next = 0;
        for (const auto& [from, to] : spans) {
            EXPECT_EQ(from, next) << "a byte read twice or never";
            next = to;
        }
        uint64_t bytes = fs::file_size(image);
        EXPECT_EQ(next, bytes);

        Extension ext = ext_read_path(result);
        ASSERT_TRUE(ext.has_source);
        EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_TAKEN);
        EXPECT_EQ(hex(ext.source.sha256), sha256sum(image));
        EXPECT_EQ(ext.source.bytes, bytes);
        // The volume ends with its last anchor, the image's last sector.
        EXPECT_EQ(ext.source.volume_sectors, bytes / SECTOR);
        // The ranges and the files' sectors tile the image, once each.
        std::vector<std::pair<uint64_t, uint64_t>> parts;
        std::vector<uint8_t> kinds;
        for (const ExtRange& r : ext.ranges) {
            EXPECT_EQ(r.outcome, EXT_RANGE_READ);
            parts.push_back({r.first, r.count});
            kinds.push_back(r.kind);
        }
        ASSERT_EQ(ext.files.size(), 2u);
        for (const ExtFile& f : ext.files)
            parts.push_back({f.first_sector, (f.size + SECTOR - 1) / SECTOR});
        std::sort(parts.begin(), parts.end());
        next = 0;
        for (const auto& [first, count] : parts) {
            EXPECT_EQ(first, next);
            next = first + count;
        }
        EXPECT_EQ(next, bytes / SECTOR);
        EXPECT_EQ(ext.ranges.front().kind, EXT_AREA_SYSTEM);
        EXPECT_EQ(ext.ranges.front().count, 16u);
        for (uint8_t k : {EXT_AREA_DESCRIPTORS, EXT_AREA_FOLDERS, EXT_AREA_GAP})
            EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << int(k);
        // The anchor at sector 256 and the one at the end are descriptors.
        for (uint64_t anchor : {uint64_t(256), bytes / SECTOR - 1}) {
            auto holds = std::find_if(ext.ranges.begin(), ext.ranges.end(), [&](const ExtRange& r) {
                return r.first <= anchor && anchor < uint64_t(r.first) + r.count;
            });
            ASSERT_NE(holds, ext.ranges.end());
            EXPECT_EQ(holds->kind, EXT_AREA_DESCRIPTORS) << anchor;
        }

        // Against the image itself: every sector equal.
        RunResult against = dravik({"--against", image, image}, dir.file("a.dr2"));
        EXPECT_EQ(against.exit_code, 0) << against.err;
        EXPECT_NE(against.out.find("The disc holds " + std::string(name) + ": " +
                                   std::to_string(bytes / SECTOR) + " sectors equal."),
                  std::string::npos)
            << against.out;
        EXPECT_EQ(ext_read_path(dir.file("a.dr2")).source.against_state, EXT_AGAINST_EQUAL);
    }
}

TEST_F(UdfSweep, FaultsAndDifferencesOutsideAndInsideUdfFilesFailTheTest) {
    std::string image = dir.file("udf.img");
    ASSERT_EQ(dravik({image}, dir.file("clean.dr2")).exit_code, 0);
    Extension clean = ext_read_path(dir.file("clean.dr2"));
    uint32_t gap = 0;
    for (const ExtRange& r : clean.ranges)
        if (r.kind == EXT_AREA_GAP && r.first > 16 && !gap) gap = r.first;
    ASSERT_NE(gap, 0u);
    uint64_t a_at = read_file(image).find(tree_file_bytes({"a.bin", "", 300000}).substr(0, 4096));
    ASSERT_NE(a_at, std::string::npos);

    // A copy spoilt in a file and in a gap: exactly those fail, each at its first byte.
    std::string spoilt = read_file(image);
    spoilt[a_at + 1234] ^= 1;
    spoilt[uint64_t(gap) * SECTOR + 7] ^= 1;
    write_file(dir.file("copy.img"), spoilt);
    RunResult r = dravik({"--against", dir.file("copy.img"), image}, dir.file("d.dr2"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("a.bin: differs from " + dir.file("copy.img") + " at byte 1234\n"),
              std::string::npos)
        << r.err;
    Extension d = ext_read_path(dir.file("d.dr2"));
    EXPECT_EQ(d.source.against_state, EXT_AGAINST_DIFFERS);
    EXPECT_EQ(d.source.diff_sectors, 2u);
    std::vector<uint16_t> flags;
    for (const ResultRecord& rec : read_result(dir.file("d.dr2")).records)
        flags.push_back(rec.flags);
    EXPECT_EQ(flags, (std::vector<uint16_t>{CRC_ERROR, PASSED}));
    std::vector<ExtRange> differing;
    for (const ExtRange& x : d.ranges)
        if (x.outcome == EXT_RANGE_DIFFERS) differing.push_back(x);
    ASSERT_EQ(differing.size(), 1u);
    EXPECT_EQ(differing[0].first, gap);
    EXPECT_EQ(differing[0].diff_at, uint64_t(gap) * SECTOR + 7);

    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    // A sector of a gap that cannot be read: a range with its errno, the files passed.
    FaultFs mount(image, dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("eio /udf.img " + std::to_string((uint64_t(gap) + 1) * SECTOR + 100) +
                    " 1 61\n");
    r = dravik({dir.file("mnt/udf.img")}, dir.file("bad.dr2"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("All 2 files passed; 1 unreadable range outside files, 1 sector.\n"),
              std::string::npos)
        << r.out;
    Extension bad = ext_read_path(dir.file("bad.dr2"));
    std::vector<ExtRange> unreadable;
    for (const ExtRange& x : bad.ranges)
        if (x.outcome == EXT_RANGE_UNREADABLE) unreadable.push_back(x);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].first, gap + 1);
    EXPECT_EQ(unreadable[0].count, 1u);
    EXPECT_EQ(unreadable[0].kind, EXT_AREA_GAP);
    EXPECT_EQ(unreadable[0].error, uint32_t(ENODATA));
    EXPECT_EQ(bad.source.digest_state, EXT_DIGEST_UNREAD);
    EXPECT_EQ(bad.source.bad_sector, gap + 1);

    // --files-only reads the files alone: the fault is not met.
    r = dravik({"--files-only", dir.file("mnt/udf.img")}, dir.file("f.dr2"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Extension files = ext_read_path(dir.file("f.dr2"));
    EXPECT_TRUE(files.ranges.empty());
    EXPECT_FALSE(files.has_source);
}

// The implanted MD5 of a bridge image lies in its ISO 9660 descriptor, not in the card of the
// UDF volume: it is checked as the tools check it.
TEST_F(UdfSweep, TheImplantedMd5OfABridgeImageIsChecked) {
    for (const char* tool : {"implantisomd5", "checkisomd5"})
        if (find_on_path(tool).empty()) GTEST_SKIP() << "needs " << tool << " (isomd5sum)";
    std::string iso = dir.file("bridge.iso");
    ASSERT_EQ(run_program(find_on_path("implantisomd5"), {iso}).exit_code, 0);
    std::string bytes = read_file(iso);
    std::string spoilt = bytes;
    spoilt[bytes.find(tree_file_bytes({"a.bin", "", 300000}).substr(0, 4096)) + 99] ^= 1;
    for (bool matches : {true, false}) {
        SCOPED_TRACE(matches);
        write_file(iso, matches ? bytes : spoilt);
        EXPECT_EQ(run_program(find_on_path("checkisomd5"), {iso}).exit_code == 0, matches);
        RunResult r = dravik({iso}, dir.file("md5.dr2"));
        EXPECT_EQ(r.exit_code, matches ? 0 : 1) << r.err;
        EXPECT_EQ(ext_read_path(dir.file("md5.dr2")).source.md5_state,
                  matches ? EXT_MD5_MATCHED : EXT_MD5_DIFFERS);
    }
}

} // namespace
