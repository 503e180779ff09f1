// The image and device source: a multisession disc read from its last session as the scripted
// drive tells it, and files of several extents read through their extents in order.
#include "platform/cd_host.h"
#include "tester/source.h"
#include "tests/support/disc_tree.h"
#include "tests/support/iso_edit.h"
#include "tests/support/scripted_cd_host.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Builds disc images with genisoimage or the make_image helper, opens them through iso_source_open
// and compares what the source reports with bytes cut from the same images. The two multisession
// tests join a first image, a gap of zeros and a second image into one disc, then open it once
// with a scripted drive that tells the last session and once with one that does not. The extents
// test edits a directory record so that one file lies in two parts. In each test read_all walks
// the opened source from its root and collects the files for comparison.
constexpr size_t SECTOR = CD_SECTOR_SIZE;

// Every file below folder `dir` as "path" -> its bytes, read through the source.
void read_all(Source& s, const std::string& dir, const std::string& shown,
              std::map<std::string, std::string>& out) {
    std::vector<SourceItem> items;
    PassedOver passed;
    // A failed ASSERT leaves only this call: the callers carry on with the map as filled so far,
    // and the test still counts as failed.
    ASSERT_EQ(s.list(dir, items, passed), 0) << shown;
    for (const SourceItem& item : items) {
        // Two paths grow side by side. The key, without a leading slash, is what list and open
        // take; the shown path starts with one, so a file in the root appears as "/OLD.TXT" in the
        // expected maps.
        std::string key = dir.empty() ? item.key : dir + "/" + item.key;
        std::string path = shown + "/" + item.name;
        if (item.dir) {
            read_all(s, key, path, out);
            continue;
        }
        OpenFile f;
        ASSERT_EQ(s.open(key, item.ref, f), 0);
        std::string bytes;
        uint8_t buf[1000];
        // An empty file skips the loop and still gets its entry. A read of 0 bytes before
        // item.size is reached fails the test rather than looping for ever. As 1000 does not
        // divide 2048, full reads straddle sector borders: the fifth asks for bytes 4000 to 4999,
        // across the extent border at 4096 in the split file below.
        while (bytes.size() < item.size) {
            ssize_t got = s.read(f, buf, sizeof buf);
            ASSERT_GT(got, 0) << path;
            bytes.append(reinterpret_cast<char*>(buf), size_t(got));
        }
        s.close(f);
        out[path] = bytes.substr(0, item.size);
    }
}

class IsoSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
    }
    TempDir dir;
};

TEST_F(IsoSourceTest, AMultisessionDiscIsReadFromItsLastSession) {
    std::string genisoimage = find_on_path("genisoimage");
    if (genisoimage.empty()) GTEST_SKIP() << "needs genisoimage";
    make_tree(dir.file("one"), {{"OLD.TXT", "old\n"}, {"KEPT/A.BIN", "", 5000}});
    make_tree(dir.file("two"), {{"NEW.TXT", "new\n"}});
    std::string first = dir.file("first.iso"), second = dir.file("second.iso");
    ASSERT_EQ(run_program(genisoimage, {"-quiet", "-R", "-o", first, dir.file("one")}).exit_code,
              0);
    std::string disc = read_file(first);
    // The second session starts past the first, as a writer leaves a gap between them.
    uint32_t start = uint32_t(disc.size() / SECTOR) + 150;
    // The second number of -C is the sector where the new session will lie, and -M merges the
    // first session's tree into it. The addresses written count from the start of the whole disc,
    // so KEPT/A.BIN and OLD.TXT can still point into the first session.
    RunResult r = run_program(genisoimage, {"-quiet", "-R", "-C", "0," + std::to_string(start),
                                            "-M", first, "-o", second, dir.file("two")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Padding to exactly `start` sectors puts the second image where its own addresses expect it.
    // With a first image of 200 sectors, start is 350 and the second session's descriptor lies at
    // sector 366.
    disc.resize(size_t(start) * SECTOR, '\0');
    disc += read_file(second);
    write_file(dir.file("disc.iso"), disc);

    struct Case {
        const char* what;
        bool multisession;
        uint32_t descriptor_sector;
        std::map<std::string, std::string> files;
    };
    const std::string kept(tree_file_bytes({"KEPT/A.BIN", "", 5000}));
    const Case cases[] = {
        {"the drive tells the last session",
         true,
         start + 16,
         {{"/KEPT/A.BIN", kept}, {"/NEW.TXT", "new\n"}, {"/OLD.TXT", "old\n"}}},
        {"the drive tells no session", false, 16, {{"/KEPT/A.BIN", kept}, {"/OLD.TXT", "old\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the source, so it is destroyed after it; ask() below still reaches this
        // host. A new one for each case also starts the count of asks afresh.
        ScriptedCdHost host;
        host.multisession = c.multisession;
        host.session_start = start;
        std::string error;
        std::unique_ptr<Source> s = iso_source_open(dir.file("disc.iso"), true, error, &host);
        ASSERT_TRUE(s) << error;
        EXPECT_EQ(host.session_asks, 1);
        EXPECT_EQ(s->kind(), SourceKind::device);
        std::map<std::string, std::string> files;
        read_all(*s, "", "", files);
        EXPECT_EQ(files, c.files);
        uint8_t descriptor[SECTOR];
        std::string why;
        ASSERT_TRUE(s->volume_descriptor(descriptor, why));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(descriptor), SECTOR),
                  disc.substr(size_t(c.descriptor_sector) * SECTOR, SECTOR));
        // The disc has not changed, so the answer is "same"; reaching it takes a second question
        // to the drive after the one at opening.
        EXPECT_EQ(s->ask(), DiscAnswer::same);
        EXPECT_EQ(host.session_asks, 2);
    }
}

TEST_F(IsoSourceTest, AFileOfSeveralExtentsIsReadThroughThemInOrder) {
    // 6244 bytes take four sectors. The split after two sectors gives parts of 4096 and 2148
    // bytes.
    const size_t size = 3 * SECTOR + 100;
    make_tree(dir.file("tree"), {{"BIG.BIN", "", size}, {"Z.TXT", "z"}});
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso"), {"-rockridge", "off"}), "");
    std::string image = read_file(dir.file("disc.iso"));
    const std::string big = tree_file_bytes({"BIG.BIN", "", size});
    // In an ISO 9660 directory record the extent's first sector stands at byte 2.
    uint64_t lba = iso_u32_at(image, iso_record_of(image, "BIG.BIN;1") + 2);
    struct Case {
        const char* what;
        int64_t moved_by;
        bool contiguous;
    };
    for (const Case& c : {Case{"side by side", 0, true}, Case{"apart", 3, false}}) {
        SCOPED_TRACE(c.what);
        std::string edited = iso_split_in_two(image, "BIG.BIN;1", 2 * SECTOR, c.moved_by);
        write_file(dir.file("split.iso"), edited);
        std::string error;
        std::unique_ptr<Source> s = iso_source_open(dir.file("split.iso"), false, error);
        ASSERT_TRUE(s) << error;
        std::vector<SourceItem> items;
        PassedOver passed;
        ASSERT_EQ(s->list("", items, passed), 0);
        // Two directory records for BIG.BIN must come out as one item, beside Z.TXT.
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].name, "big.bin"); // as Linux shows a primary name
        EXPECT_EQ(items[0].record_name, "BIG.BIN");
        EXPECT_EQ(items[0].size, size);
        EXPECT_EQ(items[0].place, lba * SECTOR);
        EXPECT_EQ(items[0].contiguous, c.contiguous);

        std::map<std::string, std::string> files;
        read_all(*s, "", "", files);
        // The second part starts at lba + 2 when side by side and at lba + 5 when moved by 3. Its
        // expected bytes are taken from the edited image at that place, not from the file's
        // original content, since the moved extent covers whatever lies there.
        uint64_t second = (lba + 2 + uint64_t(c.moved_by)) * SECTOR;
        EXPECT_EQ(files["/big.bin"],
                  big.substr(0, 2 * SECTOR) + edited.substr(second, SECTOR + 100));
        OpenFile f;
        ASSERT_EQ(s->open(items[0].key, items[0].ref, f), 0);
        EXPECT_EQ(s->medium_offset(f, 10), lba * SECTOR + 10);
        // Offset 4101 is 5 bytes into the second extent, so it must follow the move. The offset
        // equal to the size is already past the last byte and has no place.
        EXPECT_EQ(s->medium_offset(f, 2 * SECTOR + 5), second + 5);
        EXPECT_EQ(s->medium_offset(f, size), NO_PLACE);
        s->close(f);
    }
}

// A first session with a UDF volume and a second of ISO 9660 alone: the kernel looks for UDF
// from the last session's sector 16, finds none and mounts the last ISO 9660 session.
TEST_F(IsoSourceTest, AUdfFirstSessionIsNotReadWhenTheLastSessionHasNoUdf) {
    std::string genisoimage = find_on_path("genisoimage");
    if (genisoimage.empty()) GTEST_SKIP() << "needs genisoimage";
    make_tree(dir.file("one"), {{"OLD.TXT", "old\n"}});
    make_tree(dir.file("two"), {{"NEW.TXT", "new\n"}});
    std::string first = dir.file("first.iso"), second = dir.file("second.iso");
    ASSERT_EQ(
        run_program(genisoimage, {"-quiet", "-R", "-udf", "-o", first, dir.file("one")}).exit_code,
        0);
    std::string disc = read_file(first);
    uint32_t start = uint32_t(disc.size() / SECTOR) + 150;
    RunResult r = run_program(genisoimage, {"-quiet", "-R", "-C", "0," + std::to_string(start),
                                            "-M", first, "-o", second, dir.file("two")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    disc.resize(size_t(start) * SECTOR, '\0');
    disc += read_file(second);
    write_file(dir.file("disc.iso"), disc);
    struct Case {
        const char* what;
        bool multisession;
        FileSystem read_as;
        std::map<std::string, std::string> files;
    };
    // OLD.TXT shows up in the first case too, though UDF is not read: -M carried it into the
    // second session's ISO 9660 tree. Without a session told, the first session's UDF volume is
    // found and NEW.TXT stays unseen.
    const Case cases[] = {
        {"the drive tells the last session",
         true,
         FileSystem::iso9660,
         {{"/NEW.TXT", "new\n"}, {"/OLD.TXT", "old\n"}}},
        {"the drive tells no session", false, FileSystem::udf, {{"/OLD.TXT", "old\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCdHost host;
        host.multisession = c.multisession;
        host.session_start = start;
        std::string error;
        std::unique_ptr<Source> s = iso_source_open(dir.file("disc.iso"), true, error, &host);
        ASSERT_TRUE(s) << error;
        EXPECT_EQ(s->file_system(), c.read_as);
        std::map<std::string, std::string> files;
        read_all(*s, "", "", files);
        EXPECT_EQ(files, c.files);
    }
}

} // namespace
