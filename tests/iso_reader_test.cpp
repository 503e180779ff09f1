// The ISO 9660 reader on images made by xorriso and genisoimage: the tree it builds against the
// one xorriso lists, the sectors it reads, and images edited byte by byte for every kind of damage.
#include "platform/le.h"
#include "tester/iso_reader.h"
#include "tests/support/disc_tree.h"
#include "tests/support/iso_edit.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t SECTOR = CD_SECTOR_SIZE;

struct Reading {
    int rc = -1;
    std::string error;
    IsoVolume volume;
    std::vector<std::pair<uint32_t, uint32_t>> reads; // (lba, count) as asked
};

// Reads an image held in memory; `medium_sectors` 0: as many as the bytes hold.
Reading read_image(const std::string& image, uint32_t base = 0, uint64_t medium_sectors = 0) {
    Reading r;
    // A partial sector at the end is not counted. A caller that names more sectors than the bytes
    // hold gets a medium whose last sectors exist but give no data.
    if (medium_sectors == 0) medium_sectors = image.size() / SECTOR;
    IsoBlockRead read = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        r.reads.push_back({lba, count});
        uint64_t at = uint64_t(lba) * SECTOR;
        // This test must come before the subtraction below, which would wrap around for a start
        // past the end. 0 tells the reader that nothing could be read there.
        if (at >= image.size()) return 0;
        // Only whole sectors are handed out, and the return value counts sectors, not bytes. With
        // 5 sectors held, a request for 4 at sector 3 gives 2.
        size_t n = std::min<uint64_t>(uint64_t(count) * SECTOR, image.size() - at) / SECTOR;
        std::memcpy(buf, image.data() + at, n * SECTOR);
        return ssize_t(n);
    };
    r.rc = iso_read_volume(read, base, medium_sectors, r.volume, r.error);
    return r;
}

// The path by the names the records keep (a primary name as the tree has it), or as shown.
std::string node_path(const IsoVolume& v, uint32_t n, bool shown = false) {
    std::string path;
    // Node 0 is the root, so the walk up the parents ends there and the root's own path is empty.
    // Each name goes in front of what was found before. A tree_name_size of 0 means there is no
    // separate tree name, and the shown one serves for both.
    for (; n != 0; n = v.nodes[n].parent) {
        const IsoNode& node = v.nodes[n];
        path = "/" + std::string(shown || node.tree_name_size == 0 ? v.name(node) : v.tree_name(node)) +
               path;
    }
    return path;
}

// "/path size" of every file and "/path/" of every folder, sorted.
std::vector<std::string> tree_lines(const IsoVolume& v, bool shown = false) {
    std::vector<std::string> lines;
    for (uint32_t n = 1; n < v.nodes.size(); ++n)
        lines.push_back(node_path(v, n, shown) +
                        (v.nodes[n].dir ? "/" : " " + std::to_string(v.nodes[n].size)));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The same lines of the tree that xorriso lists of `image` (links and specials left out).
std::vector<std::string> xorriso_lines(const std::string& image) {
    RunResult r =
        run_program(find_on_path("xorriso"), {"-indev", image, "-find", "/", "-exec", "lsdl"});
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        size_t quote = line.find('\'');
        if (line.empty() || (line[0] != '-' && line[0] != 'd') || quote == std::string::npos)
            continue; // links and specials are never listed
        // The path stands between the first and the last quote of the line, so spaces in it, as in
        // "Mixed Case.txt", do no harm.
        std::string path = line.substr(quote + 1, line.rfind('\'') - quote - 1);
        if (path == "/") continue;
        if (line[0] == 'd') {
            lines.push_back(path + "/");
            continue;
        }
        char mode[16], user[32], group[32];
        unsigned long long links = 0, size = 0;
        // The size is the fifth field; the others are read only to get past them. The widths leave
        // room for the closing NUL in the 16 and 32 byte arrays.
        std::sscanf(line.c_str(), "%15s %llu %31s %31s %llu", mode, &links, user, group, &size);
        lines.push_back(path + " " + std::to_string(size));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines of a folder on disk (links and specials left out), with `extra` added.
std::vector<std::string> disk_lines(const std::string& root, std::vector<std::string> extra = {}) {
    std::vector<std::string> lines = std::move(extra);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string path = "/" + fs::relative(e.path(), root).string();
        // The link test is needed besides the other two, because is_directory and is_regular_file
        // follow a link and would list its target.
        if (e.is_symlink() || (!e.is_directory() && !e.is_regular_file())) continue;
        lines.push_back(e.is_directory() ? path + "/" : path + " " + std::to_string(e.file_size()));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// An empty part is found in every warning, so a caller that expects no warning has to test the
// list itself.
bool has_warning(const IsoVolume& v, const std::string& part) {
    for (const std::string& w : v.warnings)
        if (w.find(part) != std::string::npos) return true;
    return false;
}

std::string all_warnings(const IsoVolume& v) {
    std::string out;
    for (const std::string& w : v.warnings) out += w + "\n";
    return out;
}

// The pointer goes into v.nodes and is good only as long as the volume lives. Paths use the tree's
// names, not the shown ones, and the root is never found.
const IsoNode* find_node(const IsoVolume& v, const std::string& path) {
    for (uint32_t n = 1; n < v.nodes.size(); ++n)
        if (node_path(v, n) == path) return &v.nodes[n];
    return nullptr;
}

class IsoReader : public ::testing::Test {
  protected:
    void SetUp() override {
        if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
    }
    std::string xorriso_image(const std::vector<std::string>& options, const std::string& name) {
        std::string image = dir.file(name);
        std::string err = make_image(dir.file("tree"), image, options);
        EXPECT_EQ(err, "");
        return image;
    }
    std::string genisoimage_image(const std::vector<std::string>& options,
                                  const std::string& name) {
        std::string genisoimage = find_on_path("genisoimage");
        // An empty path tells the caller that the program is absent. The callers print a line and
        // pass over that case, so the xorriso cases still run.
        if (genisoimage.empty()) return "";
        std::string image = dir.file(name);
        std::vector<std::string> args = {"-quiet", "-o", image};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(dir.file("tree"));
        RunResult r = run_program(genisoimage, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return image;
    }
    TempDir dir;
};

// A tree deeper than 8 levels (Rock Ridge relocates its deep folders), a link and a FIFO, names of
// both cases and a folder of many files that needs more than one directory sector.
void make_deep_tree(const std::string& root) {
    std::vector<TreeFile> files = {
        {"Mixed Case.txt", "mixed\n"},
        {"a/b/c/d/e/f/g/h/top.txt", "", 3000},
        {"a/b/c/d/e/f/g/h/i/j/k/deep.txt", "", 70000},
        {"a/b/c/d/e/f/g/h/i/other/x.bin", "", 10},
        {"empty/", ""},
        // Its Rock Ridge name does not fit its record: it lies in a continuation area.
        {"names/" + std::string(200, 'n') + ".txt", "long"},
    };
    // 60 records of at least 34 bytes, plus the two for the folder itself and its parent, come to
    // 2108 bytes or more and cannot fit a sector of 2048.
    for (int i = 0; i < 60; ++i)
        files.push_back({"many/file_with_a_long_name_" + std::to_string(i) + ".dat", "", 100});
    make_tree(root, files);
    // Neither the link nor the FIFO becomes a node: they show only in the counts links and
    // specials of the folder "a", which make_tree must have created before.
    fs::create_symlink("../Mixed Case.txt", fs::path(root) / "a" / "link");
    mkfifo((root + "/a/fifo").c_str(), 0644);
}

TEST_F(IsoReader, TreesOfRealImagesAreWhatXorrisoLists) {
    make_deep_tree(dir.file("tree"));
    struct Case {
        const char* what;
        bool genisoimage;
        std::vector<std::string> options;
        IsoNames names;
        std::vector<std::string> extra; // folders the image shows that the disk tree has not
    };
    // genisoimage leaves its emptied relocation folder in the tree, so its cases expect /rr_moved/
    // besides the folders on disk. The xorriso cases add nothing, even where the relocation folder
    // is named rr_moved. Relocated folders must show at their old places in all of them.
    const Case cases[] = {
        {"xorriso Rock Ridge",
         false,
         {"-rockridge", "on", "-compliance", "deep_paths_off"},
         IsoNames::rock_ridge,
         {}},
        {"xorriso Rock Ridge, relocated into rr_moved",
         false,
         {"-compliance", "deep_paths_off", "-rr_reloc_dir", "rr_moved"},
         IsoNames::rock_ridge,
         {}},
        {"xorriso Rock Ridge and Joliet",
         false,
         {"-rockridge", "on", "-joliet", "on"},
         IsoNames::rock_ridge,
         {}},
        {"genisoimage Rock Ridge", true, {"-R"}, IsoNames::rock_ridge, {"/rr_moved/"}},
        {"genisoimage Rock Ridge and Joliet",
         true,
         {"-R", "-J", "-joliet-long"},
         IsoNames::rock_ridge,
         {"/rr_moved/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = c.genisoimage ? genisoimage_image(c.options, "disc.iso")
                                          : xorriso_image(c.options, "disc.iso");
        if (image.empty()) {
            std::printf("genisoimage is not installed: %s not read\n", c.what);
            continue;
        }
        Reading r = read_image(read_file(image));
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.volume.names, c.names);
        // Two references: xorriso's listing of the same image, and the folder it was made from.
        // The second would catch a misreading that both readers share.
        EXPECT_EQ(tree_lines(r.volume), xorriso_lines(image));
        EXPECT_EQ(tree_lines(r.volume), disk_lines(dir.file("tree"), c.extra));
        EXPECT_TRUE(r.volume.warnings.empty()) << all_warnings(r.volume);
        EXPECT_EQ(find_node(r.volume, "/a")->links, 1u);
        EXPECT_EQ(find_node(r.volume, "/a")->specials, 1u);
        fs::remove(image);
    }
}

TEST_F(IsoReader, JolietAndPrimaryNamesWithoutRockRidge) {
    // The mixed case and the long name with spaces tell the name sources apart: primary names come
    // out in capitals with underscores, the others keep them as written.
    make_tree(dir.file("tree"), {{"Notes.txt", "n"},
                                 {"README", "r"},
                                 {"DATA/A.DAT", "", 5000},
                                 {"DATA/Long name of a file.text", "", 7}});
    struct Case {
        const char* what;
        bool genisoimage;
        std::vector<std::string> options;
        IsoNames names;
        std::vector<std::string> lines;
        std::vector<std::string> shown; // as Linux shows them, where not `lines`
    };
    const std::vector<std::string> mixed = {"/DATA/", "/DATA/A.DAT 5000",
                                            "/DATA/Long name of a file.text 7", "/Notes.txt 1",
                                            "/README 1"};
    // The primary cases have two lists. "Long name of a file.text" is LONG_NAME_OF_A_FILE.TEXT in
    // the tree and is shown in small letters; where `shown` is empty both forms must be equal.
    const Case cases[] = {
        {"xorriso Joliet",
         false,
         {"-rockridge", "off", "-joliet", "on"},
         IsoNames::joliet,
         mixed,
         {}},
        {"genisoimage Joliet", true, {"-J"}, IsoNames::joliet, mixed, {}},
        {"genisoimage ISO 9660:1999", true, {"-iso-level", "4"}, IsoNames::iso1999, mixed, {}},
        {"xorriso primary names",
         false,
         {"-rockridge", "off", "-joliet", "off"},
         IsoNames::primary,
         {"/DATA/", "/DATA/A.DAT 5000", "/DATA/LONG_NAME_OF_A_FILE.TEXT 7", "/NOTES.TXT 1",
          "/README 1"},
         {"/data/", "/data/a.dat 5000", "/data/long_name_of_a_file.text 7", "/notes.txt 1",
          "/readme 1"}},
        {"genisoimage level 2",
         true,
         {"-iso-level", "2"},
         IsoNames::primary,
         {"/DATA/", "/DATA/A.DAT 5000", "/DATA/LONG_NAME_OF_A_FILE.TEXT 7", "/NOTES.TXT 1",
          "/README 1"},
         {"/data/", "/data/a.dat 5000", "/data/long_name_of_a_file.text 7", "/notes.txt 1",
          "/readme 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = c.genisoimage ? genisoimage_image(c.options, "disc.iso")
                                          : xorriso_image(c.options, "disc.iso");
        if (image.empty()) {
            std::printf("genisoimage is not installed: %s not read\n", c.what);
            continue;
        }
        Reading r = read_image(read_file(image));
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.volume.names, c.names);
        EXPECT_EQ(tree_lines(r.volume), c.lines);
        EXPECT_EQ(tree_lines(r.volume, true), c.shown.empty() ? c.lines : c.shown);
        EXPECT_TRUE(r.volume.warnings.empty()) << all_warnings(r.volume);
        fs::remove(image);
    }
}

TEST_F(IsoReader, EveryDirectorySectorIsReadOnceInAscendingOrder) {
    make_deep_tree(dir.file("tree"));
    // This image has relocated folders, a second tree in Joliet and a name in a continuation area,
    // so the reads for those have to fit into the ascending order too.
    std::string image = read_file(xorriso_image(
        {"-rockridge", "on", "-joliet", "on", "-compliance", "deep_paths_off"}, "disc.iso"));
    Reading r = read_image(image);
    ASSERT_EQ(r.rc, 0) << r.error;
    std::set<uint32_t> seen;
    uint32_t last = 0;
    for (auto [lba, count] : r.reads) {
        EXPECT_GE(lba, 16u);
        // `last` is the sector after the previous read, so adjacent reads and gaps both pass and
        // only a step back fails. A read of sectors 16 and 17 sets it to 18.
        EXPECT_GE(lba, last) << "a read behind the one before";
        for (uint32_t s = lba; s < lba + count; ++s)
            EXPECT_TRUE(seen.insert(s).second) << "sector " << s << " read twice";
        last = lba + count;
    }
    EXPECT_EQ(r.volume.read_calls, r.reads.size());
    EXPECT_EQ(r.volume.sectors_read, seen.size());
    EXPECT_EQ(std::memcmp(r.volume.first_descriptor.data(), image.data() + 16 * SECTOR, SECTOR), 0);
}

TEST_F(IsoReader, AFileOfSeveralExtentsIsOneFile) {
    make_tree(dir.file("tree"), {{"BIG.BIN", "", 3 * SECTOR + 100}, {"Z.TXT", "z"}});
    std::string image = read_file(xorriso_image({"-rockridge", "off"}, "disc.iso"));
    uint32_t lba = iso_u32_at(image, iso_record_of(image, "BIG.BIN;1") + 2);
    struct Case {
        const char* what;
        int64_t moved_by;
    };
    for (const Case& c : {Case{"extents side by side", 0}, Case{"second extent apart", 5}}) {
        SCOPED_TRACE(c.what);
        // 6244 bytes are cut at 4096: the first extent fills two sectors and the second has the
        // other 2148 bytes. It belongs at lba + 2, or at lba + 7 when moved by 5.
        Reading r = read_image(iso_split_in_two(image, "BIG.BIN;1", 2 * SECTOR, c.moved_by));
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(tree_lines(r.volume), (std::vector<std::string>{"/BIG.BIN 6244", "/Z.TXT 1"}));
        const IsoNode* big = find_node(r.volume, "/BIG.BIN");
        ASSERT_EQ(big->extents.size(), 2u);
        EXPECT_EQ(big->extents[0].lba, lba);
        EXPECT_EQ(big->extents[0].size, 2 * SECTOR);
        EXPECT_EQ(big->extents[1].lba, lba + 2 + c.moved_by);
        EXPECT_EQ(big->extents[1].size, SECTOR + 100);
    }
}

// Damage of every kind: the reader goes on, warns, and the rest of the tree stays.
TEST_F(IsoReader, DamagedRecordsArePassedOverWithAWarning) {
    make_tree(dir.file("tree"),
              {{"A.TXT", "a"}, {"B.TXT", "b"}, {"SUB/C.TXT", "c"}, {"SUB/DEEP/D.TXT", "d"}});
    std::string rock = read_file(xorriso_image({"-rockridge", "on"}, "rock.iso"));
    std::string joliet =
        read_file(xorriso_image({"-rockridge", "off", "-joliet", "on"}, "joliet.iso"));
    std::string plain = read_file(xorriso_image({"-rockridge", "off"}, "plain.iso"));
    struct Case {
        const char* what;
        const std::string& base;
        std::function<void(std::string&)> edit;
        std::string warning; // a part of one warning; "" none
        std::vector<std::string> lines;
        std::string error_at; // a folder that lists as an error
        int error = 0;
    };
    const std::vector<std::string> whole = {"/A.TXT 1",     "/B.TXT 1",   "/SUB/",
                                            "/SUB/C.TXT 1", "/SUB/DEEP/", "/SUB/DEEP/D.TXT 1"};
    auto record = [](const std::string& image, const char* name, bool utf16 = false) {
        size_t r = iso_record_of(image, name, utf16);
        EXPECT_NE(r, std::string::npos) << name;
        return r;
    };
    // The plain edits use the record's fixed part: length at 0, extent at 2, size at 10, name
    // length at 32, name from 33. A length of 20 is below the 33 fixed bytes and gives no way to
    // the next record, so the rest of that folder is lost and only A.TXT stays. A bad name length
    // costs only its own file, since the record's length still leads on. The size 0xFFFFF800 is
    // one sector less than 4 GiB, and the folder's real records are still read.
    const Case cases[] = {
        {"a folder pointing to an ancestor",
         plain,
         [&](std::string& i) {
             // `root` holds the record of SUB. DEEP gets SUB's extent, so SUB would contain
             // itself; the reader keeps DEEP as a folder without content, marked ELOOP.
             size_t root = iso_record_of(i, "SUB");
             iso_put_733(i, record(i, "DEEP") + 2, iso_u32_at(i, root + 2));
         },
         "a loop",
         {"/A.TXT 1", "/B.TXT 1", "/SUB/", "/SUB/C.TXT 1", "/SUB/DEEP/"},
         "/SUB/DEEP",
         ELOOP},
        {"a folder of 4 GiB in a small image", plain,
         [&](std::string& i) { iso_put_733(i, record(i, "DEEP") + 10, 0xFFFFF800u); },
         "runs past the end of the image", whole, "", 0},
        {"a folder past the end",
         plain,
         [&](std::string& i) { iso_put_733(i, record(i, "DEEP") + 2, 0x7FFFFFF0u); },
         "past the end of the image",
         {"/A.TXT 1", "/B.TXT 1", "/SUB/", "/SUB/C.TXT 1", "/SUB/DEEP/"},
         "/SUB/DEEP",
         EIO},
        {"a record too short for its fields",
         plain,
         [&](std::string& i) { i[record(i, "B.TXT;1")] = char(20); },
         "damaged directory record",
         {"/A.TXT 1"},
         "",
         0},
        {"a name running past its record",
         plain,
         [&](std::string& i) { i[record(i, "A.TXT;1") + 32] = char(200); },
         "name runs past",
         {"/B.TXT 1", "/SUB/", "/SUB/C.TXT 1", "/SUB/DEEP/", "/SUB/DEEP/D.TXT 1"},
         "",
         0},
        {"an empty name",
         plain,
         [&](std::string& i) { i[record(i, "A.TXT;1") + 32] = 0; },
         "without a name",
         {"/B.TXT 1", "/SUB/", "/SUB/C.TXT 1", "/SUB/DEEP/", "/SUB/DEEP/D.TXT 1"},
         "",
         0},
        {"a Joliet name with a slash, NUL and a line end",
         joliet,
         [&](std::string& i) {
             size_t r = record(i, "A.TXT", true);
             // Joliet names are big-endian UTF-16 from offset 33, so the low bytes of the first
             // three units are at 34, 36 and 38. A.TXT turns into slash, NUL, line feed, X, T; the
             // first two come out as question marks and the line feed stays.
             i[r + 34] = '/', i[r + 36] = '\0', i[r + 38] = '\n';
         },
         "",
         {"/??\nXT 1", "/B.TXT 1", "/SUB/", "/SUB/C.TXT 1", "/SUB/DEEP/", "/SUB/DEEP/D.TXT 1"},
         "",
         0},
        {"a Joliet name with a lone surrogate and an odd length",
         joliet,
         [&](std::string& i) {
             size_t r = record(i, "C.TXT", true);
             // The first unit becomes 0xD843, a high surrogate without its partner, and 9 bytes
             // leave half a unit at the end. C.TXT reads as ?.TX? with one question mark for each.
             i[r + 33] = char(0xD8);
             i[r + 32] = char(9);
         },
         "",
         {"/A.TXT 1", "/B.TXT 1", "/SUB/", "/SUB/?.TX? 1", "/SUB/DEEP/", "/SUB/DEEP/D.TXT 1"},
         "",
         0},
        {"a Rock Ridge entry without its fields", rock,
         [&](std::string& i) {
             size_t r = record(i, "A.TXT;1");
             // Rock Ridge entries start after the 33 fixed bytes and the 7 of A.TXT;1. Renaming
             // the NM entry hides the Rock Ridge name; the reader falls back to the primary name,
             // which gives the same A.TXT, without a warning.
             for (size_t at = r + 33 + 7; at + 1 < r + uint8_t(i[r]); ++at)
                 if (i[at] == 'N' && i[at + 1] == 'M') i[at] = 'X';
         },
         "", whole, "", 0},
        {"a System Use entry of length zero", rock,
         [&](std::string& i) {
             size_t r = record(i, "B.TXT;1");
             // The third byte of an entry is its length, by which a reader steps on. With 0 it
             // would stay on the same entry for ever, so it has to stop there and still keep the
             // file.
             i[r + 33 + 7 + 2] = 0;
         },
         "of length 0", whole, "", 0},
        {"a System Use entry running past its record", rock,
         [&](std::string& i) {
             size_t r = record(i, "B.TXT;1");
             // 250 reaches beyond the end of the record; taken at its word, the entry would lead
             // into the records that follow.
             i[r + 33 + 7 + 2] = char(250);
         },
         "past its record", whole, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = c.base;
        c.edit(image);
        Reading r = read_image(image);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(tree_lines(r.volume), c.lines);
        if (c.warning.empty())
            EXPECT_TRUE(r.volume.warnings.empty()) << all_warnings(r.volume);
        else
            EXPECT_TRUE(has_warning(r.volume, c.warning)) << all_warnings(r.volume);
        if (!c.error_at.empty()) {
            const IsoNode* n = find_node(r.volume, c.error_at);
            // The folder must still be in the tree; its errno value tells why its content could
            // not be listed.
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->error, c.error);
        }
    }
}

TEST_F(IsoReader, ContinuationAreasThatLoopOrLieOutsideArePassedOver) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}, {"B.TXT", "b"}});
    std::string rock = read_file(xorriso_image({"-rockridge", "on"}, "rock.iso"));
    size_t r = iso_record_of(rock, "B.TXT;1");
    size_t length = uint8_t(rock[r]);
    // A CE entry over the record's first System Use entry that is not needed for its name.
    size_t at = r + 33 + 7; // the name's 7 bytes need no padding byte
    // Each entry gives its length in its third byte, so the walk goes from entry to entry until
    // PX, which holds the file's attributes and no part of its name.
    while (at + 4 <= r + length && !(rock[at] == 'P' && rock[at + 1] == 'X'))
        at += uint8_t(rock[at + 2]);
    ASSERT_LT(at + 28, r + length);
    // The first target is the sector of the record itself, where the offset below leads back to
    // this same entry, a loop. The second is 10 sectors past the end of the image, where the read
    // gives nothing.
    for (uint32_t target : {uint32_t(r / SECTOR), uint32_t(rock.size() / SECTOR + 10)}) {
        std::string image = rock;
        // A CE entry is 28 bytes: signature, length, version, then sector, offset and length of
        // the continuation area, 8 bytes each from offsets 4, 12 and 20.
        const char ce[4] = {'C', 'E', 28, 1};
        image.replace(at, 4, ce, 4);
        iso_put_733(image, at + 4, target);
        iso_put_733(image, at + 12, uint32_t(at % SECTOR)); // itself when in its own sector
        iso_put_733(image, at + 20, 28);
        Reading read = read_image(image);
        ASSERT_EQ(read.rc, 0) << read.error;
        EXPECT_EQ(tree_lines(read.volume), (std::vector<std::string>{"/A.TXT 1", "/B.TXT 1"}));
        EXPECT_FALSE(read.volume.warnings.empty());
    }
}

TEST_F(IsoReader, ShortImagesAndMissingDescriptors) {
    make_tree(dir.file("tree"), {{"A.TXT", "a"}, {"BIG.BIN", "", 200000}});
    std::string image = read_file(xorriso_image({}, "disc.iso"));
    uint32_t sectors = read_image(image).volume.volume_sectors;
    ASSERT_GT(sectors, 100u);
    Reading short_image = read_image(image.substr(0, (sectors - 50) * SECTOR));
    ASSERT_EQ(short_image.rc, 0) << short_image.error;
    EXPECT_EQ(short_image.volume.warnings,
              std::vector<std::string>{"the image holds " + std::to_string(sectors - 50) + " of " +
                                       std::to_string(sectors) + " sectors"});
    EXPECT_EQ(find_node(short_image.volume, "/BIG.BIN")->size, 200000u);

    // The medium ends right before sector 16, so there is no place for a descriptor and the answer
    // is no file system. Below, the same bytes on a medium said to be longer make sector 16 exist
    // but fail to read, which is a different error.
    Reading cut = read_image(image.substr(0, 16 * SECTOR));
    EXPECT_EQ(cut.rc, EINVAL);
    EXPECT_EQ(cut.error, "no ISO 9660 file system");
    Reading unreadable = read_image(image.substr(0, 16 * SECTOR), 0, sectors);
    EXPECT_NE(unreadable.rc, 0);
    EXPECT_EQ(unreadable.error, "its sector 16 cannot be read");
    Reading none = read_image(std::string(40 * SECTOR, '\0'));
    EXPECT_NE(none.rc, 0);
    EXPECT_EQ(none.error, "no ISO 9660 file system");
}

TEST(IsoJolietName, UnitsThatAreNoCharacterBecomeQuestionMarks) {
    struct Case {
        std::string utf16be;
        std::string utf8;
    };
    // The byte counts are needed, because a string built from a bare literal would end at its
    // first NUL. D83D DE00 is one pair: 0x10000 + (0x3D << 10) + 0x200 gives U+1F600, four bytes
    // in UTF-8.
    const Case cases[] = {
        {std::string("\0A\0b", 4), "Ab"},
        {std::string("\x00\xE9", 2), "\xC3\xA9"},
        {std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80"}, // a pair is one character
        {std::string("\xD8\x3D\0A", 4), "?A"},                    // a lone high surrogate
        {std::string("\xDE\x00\xD8\x3D", 4), "??"},               // reversed
        {std::string("\0A\0", 3), "A?"},                          // an odd byte count
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            iso_joliet_name(reinterpret_cast<const uint8_t*>(c.utf16be.data()), c.utf16be.size()),
            c.utf8);
}

} // namespace
