// The sweep of every sector over an image source and over the same bytes as a device: how far
// each is read, the ranges after the volume, and the source's SHA-256 of exactly those bytes.
#include "tester/sweep.h"
#include "tester/sweep_report.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/scripted_cd_host.h"
#include "tests/support/support.h"
#include "verify/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr size_t SECTOR = CD_SECTOR_SIZE;

std::array<uint8_t, 32> sha256_of(const std::string& bytes) {
    DigestSet d;
    d.start({}, true);
    d.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return d.finish({}).sha256;
}

// Reads every file of `source` whole in the order they lie, the sweep filling in before each.
void test_files(Source& source, Sweep& sweep) {
    std::vector<SourceItem> files, items;
    std::vector<std::string> folders = {""};
    PassedOver passed;
    for (size_t f = 0; f < folders.size(); ++f) {
        ASSERT_EQ(source.list(folders[f], items, passed), 0);
        for (const SourceItem& item : items)
            if (item.dir)
                folders.push_back(folders[f].empty() ? item.key : folders[f] + "/" + item.key);
            else
                files.push_back(item);
    }
    std::sort(files.begin(), files.end(),
              [](const SourceItem& a, const SourceItem& b) { return a.place < b.place; });
    std::vector<uint8_t> buf(1 << 16);
    for (const SourceItem& item : files) {
        sweep.fill_to(item.place);
        OpenFile file;
        ASSERT_EQ(source.open(item.key, item.ref, file), 0);
        for (uint64_t got = 0; got < item.size;) {
            ssize_t n = source.read(file, buf.data(),
                                    size_t(std::min<uint64_t>(buf.size(), item.size - got)));
            ASSERT_GT(n, 0);
            got += uint64_t(n);
        }
        source.close(file);
    }
}

TEST(Sweep, AnImageIsReadToItsEndAndADeviceToItsVolumesEnd) {
    if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
    TempDir dir;
    make_tree(dir.file("tree"), {{"A.BIN", "", 100000}, {"B/C.TXT", "", 3000}});
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    // What a drive gives past the volume (a track's run-out), or an appended partition.
    std::string bytes = read_file(dir.file("disc.iso")) + std::string(40 * SECTOR, 'R');
    write_file(dir.file("disc.iso"), bytes);

    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device" : "image");
        ScriptedCdHost host;
        std::string error;
        std::unique_ptr<Source> source =
            iso_source_open(dir.file("disc.iso"), device, error, &host);
        ASSERT_TRUE(source) << error;
        const uint64_t volume = source->volume_bytes();
        ASSERT_GT(volume, 0u);
        ASSERT_LE(volume + 40 * SECTOR, bytes.size());
        uint8_t descriptor[SECTOR];
        std::string why;
        ASSERT_TRUE(source->volume_descriptor(descriptor, why));
        ReadPace pace;
        Sweep sweep(*source, pace, SweepOptions{}, descriptor);
        test_files(*source, sweep);
        sweep.fill_to(UINT64_MAX);
        sweep.finish();
        const uint64_t end = device ? volume : bytes.size();
        const ExtSource& b = sweep.source_block();
        EXPECT_EQ(b.bytes, end);
        EXPECT_EQ(b.digest_state, EXT_DIGEST_TAKEN);
        EXPECT_EQ(b.sha256, sha256_of(bytes.substr(0, size_t(end))));
        EXPECT_EQ(b.volume_sectors * SECTOR, volume);
        // An image's last range is what lies after its volume; a device has none.
        const ExtRange& last = sweep.ranges().back();
        EXPECT_LE((uint64_t(last.first) + last.count) * SECTOR, end);
        if (!device) {
            EXPECT_EQ(last.kind, EXT_AREA_AFTER_VOLUME);
            EXPECT_EQ(last.first * SECTOR, volume);
            EXPECT_EQ(last.count * SECTOR, bytes.size() - volume);
        }
        for (const ExtRange& r : sweep.ranges())
            if (device) {
                EXPECT_NE(r.kind, EXT_AREA_AFTER_VOLUME);
            }
    }
}

} // namespace

namespace {

TEST(Sweep, ABootImageThatTheTreeListsIsThatFile) {
    if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
    TempDir dir;
    make_tree(dir.file("tree"), {{"BOOT.IMG", "", 8192}, {"A.BIN", "", 5000}});
    RunResult r = run_program(find_on_path("xorriso"),
                              {"-outdev", dir.file("boot.iso"), "-map", dir.file("tree"), "/",
                               "-boot_image", "any", "bin_path=/BOOT.IMG"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string error;
    std::unique_ptr<Source> source = iso_source_open(dir.file("boot.iso"), false, error);
    ASSERT_TRUE(source) << error;
    uint8_t descriptor[SECTOR];
    std::string why;
    ASSERT_TRUE(source->volume_descriptor(descriptor, why));
    ReadPace pace;
    Sweep sweep(*source, pace, SweepOptions{}, descriptor);
    test_files(*source, sweep);
    sweep.fill_to(UINT64_MAX);
    sweep.finish();
    EXPECT_EQ(sweep.source_block().digest_state, EXT_DIGEST_TAKEN);
    bool catalog = false;
    for (const ExtRange& x : sweep.ranges()) {
        EXPECT_NE(x.kind, EXT_AREA_BOOT_IMAGE) << x.first; // the file holds it
        catalog |= x.kind == EXT_AREA_BOOT_CATALOG;
    }
    // The catalog that the tree lists is a file too; one it hides is a range.
    std::vector<SourceItem> items;
    PassedOver passed;
    ASSERT_EQ(source->list("", items, passed), 0);
    bool listed = false;
    for (const SourceItem& item : items)
        listed |= item.name == "boot.catalog" || item.name == "boot.cat";
    EXPECT_EQ(catalog, !listed);
}

} // namespace

namespace {

// Bad sectors that alternate with good ones after the volume make two ranges a sector: past the
// number kept the rest are counted (the failure and its figures stay whole), not kept.
TEST(Sweep, RangesPastTheMostKeptAreCountedNotKept) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
    TempDir dir;
    make_tree(dir.file("tree"), {{"A.BIN", "", 10000}});
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    std::string bytes = read_file(dir.file("disc.iso")) + std::string(40 * SECTOR, 'R');
    write_file(dir.file("disc.iso"), bytes);
    const uint64_t after = bytes.size() / SECTOR - 40;
    std::string rules;
    for (uint64_t s = after + 1; s < after + 40; s += 2)
        rules += "eio /disc.iso " + std::to_string(s * SECTOR) + " 1\n"; // 20 bad sectors
    std::filesystem::create_directory(dir.file("mnt"));
    FaultFs mount(dir.file("disc.iso"), dir.file("mnt"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    mount.set_rules(rules);
    std::string error;
    std::unique_ptr<Source> source = iso_source_open(dir.file("mnt/disc.iso"), false, error);
    ASSERT_TRUE(source) << error;
    uint8_t descriptor[SECTOR];
    ASSERT_TRUE(source->volume_descriptor(descriptor, why));
    ReadPace pace;
    SweepOptions options;
    options.ranges_most = 10;
    Sweep sweep(*source, pace, options, descriptor);
    test_files(*source, sweep);
    sweep.fill_to(UINT64_MAX);
    sweep.finish();
    EXPECT_EQ(sweep.ranges().size(), 10u);
    EXPECT_EQ(sweep.unreadable_ranges(), 20u);
    EXPECT_EQ(sweep.unreadable_sectors(), 20u);
    ASSERT_NE(sweep.left_out_from(), EXT_NO_SECTOR);
    const ExtRange& last = sweep.ranges().back();
    EXPECT_EQ(sweep.left_out_from(), uint64_t(last.first) + last.count);
    std::vector<std::string> lines = sweep_warnings(sweep, "");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "more than 10 ranges outside files: those from sector " +
                            std::to_string(sweep.left_out_from()) + " on are counted, not kept"),
              lines.end());
    EXPECT_EQ(sweep_failures(sweep), "; 20 unreadable ranges outside files, 20 sectors");
    // The summary counts every range and sector, kept or not.
    uint64_t kept = 0;
    for (const ExtRange& r : sweep.ranges()) kept += r.count;
    EXPECT_EQ(kept + sweep.left_out_sectors(), bytes.size() / SECTOR - 5); // A.BIN's 5 sectors
    EXPECT_GE(sweep.left_out_ranges(), 30u);
}

} // namespace
