// Every sector of an image read in the one sweep with the files: the ranges that no file holds
// with their kinds and outcomes, faults in them through faultfs, the source's SHA-256 against
// sha256sum, --files-only, --against IMAGE in its cases, and the implanted MD5 against the
// tools that write and check it.
#include "result/extension.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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
        if (!file_exists(result)) EXPECT_EQ(dravik({image()}, result).exit_code, 0);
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
    // tested first, its bytes kept for the sweep, not read again at its place.
    make_tree(dir.file("listed"), {{"A.BIN", "", 300000}, {"Z/B.BIN", "", 70000}});
    write_file(dir.file("listed/Z/SHA256SUMS"),
               sha256sum(dir.file("listed/Z/B.BIN")) + "  B.BIN\n");
    ASSERT_EQ(make_image(dir.file("listed"), dir.file("listed.iso")), "");
    for (const std::string& iso : {image(), dir.file("listed.iso")}) {
        SCOPED_TRACE(iso);
        std::string log = dir.file("reads.log");
        std::remove(log.c_str());
        FaultFs mount(iso, dir.file("mnt"), log);
        ASSERT_TRUE(mount.ok()) << mount.messages();
        std::string name = iso.substr(iso.rfind('/') + 1);
        RunResult r = dravik({dir.file("mnt/" + name)}, dir.file("r.dr2"));
        mount.stop();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (iso != image())
            EXPECT_NE(r.out.find("Verified:     1 file against 1"), std::string::npos);
        // The folders and descriptors read by the scan are not read again: the bytes that the
        // reads gave, set side by side, cover the image once.
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (const Read& rd : logged_reads(log))
            if (rd.result > 0) spans.push_back({rd.offset, rd.offset + uint64_t(rd.result)});
        std::sort(spans.begin(), spans.end());
        uint64_t next = 0;
        for (const auto& [from, to] : spans) {
            EXPECT_EQ(from, next) << "a byte read twice or never";
            next = to;
        }
        EXPECT_EQ(next, fs::file_size(iso));
        Extension ext = ext_read_path(dir.file("r.dr2"));
        EXPECT_EQ(hex(ext.source.sha256), sha256sum(iso));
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

TEST_F(Sweep, ADriveLostOutsideTheFilesFailsTheTest) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    // Lost for good in the appended partition, after every file passed.
    uint32_t at = ext_read_path(clean()).source.volume_sectors;
    FaultFs mount(image(), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules("lostat /disc.iso " + std::to_string(at * SECTOR) + " -1\n");
    std::string result = dir.file("lost.dr2");
    RunResult r = dravik({"-w", "0", dir.file("mnt/disc.iso")}, result);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("dravik: the drive was lost at sector " + std::to_string(at) +
                         " outside files: the sectors after it were not read\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("All 2 files passed; the drive was lost outside files.\n"),
              std::string::npos)
        << r.out;
    Extension ext = ext_read_path(result);
    EXPECT_EQ(ext.source.digest_state, EXT_DIGEST_STOPPED);
    EXPECT_EQ(ext.source.bytes, uint64_t(at) * SECTOR);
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
        if (!k.err.empty()) EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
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
            EXPECT_NE(json.out.find(R"(, "differs_at": 1234})"), std::string::npos);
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
        if (!k.matches)
            EXPECT_NE(r.out.find("All 2 files passed; the implanted MD5 differs.\n"),
                      std::string::npos);
        Extension ext = ext_read_path(result);
        EXPECT_EQ(ext.source.md5_state, k.matches ? EXT_MD5_MATCHED : EXT_MD5_DIFFERS);
    }
}

} // namespace
