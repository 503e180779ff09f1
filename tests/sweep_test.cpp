// The sweep of every sector over an image source and over the same bytes as a device: how far
// each is read, the ranges after the volume, and the source's SHA-256 of exactly those bytes.
#include "tester/sweep.h"
#include "tests/support/disc_tree.h"
#include "tests/support/scripted_cd_host.h"
#include "tests/support/support.h"
#include "verify/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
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
