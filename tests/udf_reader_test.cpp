// The UDF reader on images made by genisoimage, pycdlib and mkudffs and on images the test writer
// builds for every kind of partition: the tree against what 7z lists, the sectors read, and
// images edited byte by byte for every kind of damage.
#include "tester/udf_reader.h"
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"
#include "tests/support/udf_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t SECTOR = CD_SECTOR_SIZE;

// What one run of the reader gives. rc starts at -1, so a Reading that was never filled does not
// look like success, as 0 is the value the tests take for it.
struct Reading {
    int rc = -1;
    std::string error;
    UdfVolume volume;
    std::vector<std::pair<uint32_t, uint32_t>> reads; // (lba, count) as asked
};

// Runs the reader over an image held in memory and logs each read it asks for. The medium is
// counted in whole sectors, so a partial sector at the image's end is neither counted nor
// delivered.
Reading read_image(const std::string& image) {
    Reading r;
    uint64_t medium = image.size() / SECTOR;
    IsoBlockRead read = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        // Logged before the range check, so a read past the end shows in the log too, with the
        // count asked for rather than the count delivered.
        r.reads.push_back({lba, count});
        uint64_t at = uint64_t(lba) * SECTOR;
        if (at >= image.size()) return 0;
        // A read across the end comes back short, in whole sectors: with 10 sectors in the image,
        // 4 asked for at sector 8 leave 4096 bytes, so 2 are copied and returned.
        size_t n = std::min<uint64_t>(uint64_t(count) * SECTOR, image.size() - at) / SECTOR;
        std::memcpy(buf, image.data() + at, n * SECTOR);
        return ssize_t(n);
    };
    r.rc = udf_read_volume(read, medium, r.volume, r.error);
    return r;
}

// Climbs the parent links and puts each name in front of the path until it comes to node 0, the
// root, whose own path is therefore the empty string.
std::string node_path(const UdfVolume& v, uint32_t n) {
    std::string path;
    for (; n != 0; n = v.nodes[n].parent) path = "/" + v.nodes[n].name + path;
    return path;
}

// A file's content read through its extents.
std::string content(const std::string& image, const UdfNode& n) {
    // A node without extents carries its bytes in itself. For an empty file both are empty and the
    // result is "".
    if (n.extents.empty()) return n.embedded;
    std::string out;
    // Zero extents become that many NUL bytes in memory, so a file of several gigabytes must not
    // be passed here. An extent that starts past the image's end makes substr throw, so callers
    // leave such files out.
    for (const UdfExtent& e : n.extents)
        out += e.zeros ? std::string(e.length, '\0')
                       : image.substr(size_t(e.sector) * SECTOR, e.length);
    return out;
}

// "/path size" of every file and "/path/" of every folder, sorted.
std::vector<std::string> tree_lines(const UdfVolume& v) {
    std::vector<std::string> lines;
    // Starts at 1 because node 0 is the root, which has no line of its own.
    for (uint32_t n = 1; n < v.nodes.size(); ++n)
        lines.push_back(node_path(v, n) +
                        (v.nodes[n].dir ? "/" : " " + std::to_string(v.nodes[n].size)));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The same lines from what `7z l -slt` lists of `image`.
std::vector<std::string> seven_zip_lines(const std::string& image) {
    // -slt prints each entry as a block of "Key = value" lines, and -tudf makes 7z read a bridge
    // image through its UDF side instead of choosing a format itself.
    RunResult r = run_program(find_on_path("7z"), {"l", "-slt", "-tudf", image});
    std::vector<std::string> lines;
    std::string path, size;
    bool folder = false, in_list = false;
    // Size and folder flag follow the path they belong to, so an entry is written out when the
    // next path begins or the output ends. The first call finds no path and adds nothing, but it
    // sets the size to "0" for an entry that prints none.
    auto flush = [&] {
        if (!path.empty()) lines.push_back("/" + path + (folder ? "/" : " " + size));
        path.clear();
        size = "0";
        folder = false;
    };
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        // A last line without a newline ends at the output's end; start then lies past that end
        // and the loop stops.
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        // Ahead of the row of dashes 7z describes the archive itself, also with a "Path = " line,
        // which would otherwise be taken for an entry.
        if (line == "----------") in_list = true;
        if (!in_list) continue;
        if (line.rfind("Path = ", 0) == 0) {
            flush();
            path = line.substr(7);
        } else if (line.rfind("Size = ", 0) == 0) {
            size = line.substr(7);
        } else if (line.rfind("Folder = +", 0) == 0) {
            folder = true;
        }
    }
    // The last entry has no following path to write it out.
    flush();
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The programs run with this take names and labels outside ASCII as UTF-8 whatever locale the
// tests themselves run in.
RunOptions utf8_locale() {
    RunOptions o;
    o.env["LC_ALL"] = "C.UTF-8";
    return o;
}

// Declared here because the bridge test below uses it before its definition. The later unnamed
// namespace blocks of this source are the same namespace, so this names that same function.
void expect_ascending(const Reading& r, size_t back);

// Gives each test its own temporary folder with a source tree to make an image from. A skip in
// SetUp also keeps the test's body from running.
class UdfImages : public ::testing::Test {
  protected:
    void SetUp() override {
        if (find_on_path("genisoimage").empty()) GTEST_SKIP() << "needs genisoimage";
    }
    // Writes the tree to disk and returns its path. It holds nested folders, an empty folder, an
    // empty file and a name outside ASCII; the expected lines in the bridge test repeat these
    // names and sizes, so both must change together.
    std::string tree() {
        std::string t = dir_.file("tree");
        fs::create_directories(t + "/sub/deep");
        fs::create_directories(t + "/empty");
        write_file(t + "/a.txt", "hello");
        std::string big;
        // The period of 23 does not divide a sector: 2048 is 89 * 23 + 1, so each sector starts
        // one letter after the one before, and a neighbouring sector read in its place shows. The
        // 100000 bytes fill 48 sectors and 1696 bytes of another.
        for (int i = 0; i < 100000; ++i) big += char('a' + i % 23);
        write_file(t + "/sub/big.bin", big);
        // The name is cut into two literals because the "c" of "code" is a hex digit and would be
        // read as part of the escape before it.
        write_file(t + "/sub/deep/\xc3\x9cn\xc3\xaf"
                       "code.txt",
                   "x");
        write_file(t + "/zero", "");
        return t;
    }
    TempDir dir_;
};

TEST_F(UdfImages, GenisoimageBridgeTreeAsSevenZipListsIt) {
    std::string iso = dir_.file("g.iso");
    RunResult g = run_program(
        find_on_path("genisoimage"),
        {"-quiet", "-input-charset", "utf-8", "-udf", "-V", "Bridge Label", "-o", iso, tree()},
        utf8_locale());
    ASSERT_EQ(g.exit_code, 0) << g.err;
    std::string image = read_file(iso);
    Reading r = read_image(image);
    ASSERT_EQ(r.rc, 0) << r.error;
    // Compared with an empty list instead of asked whether it is empty, so a failure prints the
    // warnings themselves.
    EXPECT_EQ(r.volume.warnings, std::vector<std::string>{});
    EXPECT_EQ(r.volume.revision, 0x0102);
    EXPECT_EQ(r.volume.maker, "*genisoimage");
    EXPECT_EQ(r.volume.label, "Bridge Label");
    // Not sorted afterwards, so the lines must stand here in byte order, as tree_lines gives them.
    std::vector<std::string> expect{"/a.txt 5",
                                    "/empty/",
                                    "/sub/",
                                    "/sub/big.bin 100000",
                                    "/sub/deep/",
                                    "/sub/deep/\xc3\x9cn\xc3\xaf"
                                    "code.txt 1",
                                    "/zero 0"};
    EXPECT_EQ(tree_lines(r.volume), expect);
    // A second opinion where 7z is installed; without it the fixed list above still holds the tree
    // to account.
    if (!find_on_path("7z").empty()) {
        EXPECT_EQ(tree_lines(r.volume), seven_zip_lines(iso));
    }
    for (uint32_t n = 1; n < r.volume.nodes.size(); ++n) {
        const UdfNode& node = r.volume.nodes[n];
        if (node.dir) continue;
        // The node's path leads back to the file the image was made from, so names and contents
        // are checked together, byte for byte.
        EXPECT_EQ(content(image, node), read_file(dir_.file("tree") + node_path(r.volume, n)))
            << node_path(r.volume, n);
    }
    // Back only from the recognition sequence to the anchor's sequence, and to the file set.
    expect_ascending(r, 2);
}

} // namespace

namespace {

// Bytes that depend on the place, the seed and the sector. Since i * 7 alone repeats every 256
// bytes, all sectors would be equal; i / 2048 moves each by one. With seed 1, byte 0 is 13 and
// byte 2048 is 14, so swapped sectors of a small file are noticed.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed * 13 + i / 2048) & 0xFF);
    return s;
}

// Every form a file takes, a folder tree, a hard link, a symbolic link and a FIFO.
std::vector<UdfItem> all_items() {
    std::vector<UdfItem> items;
    // Appends one regular file; settings it does not take are made on items.back() right after the
    // call.
    auto file = [&](const std::string& path, std::string data, UdfForm form,
                    bool extended = false) {
        UdfItem it;
        it.path = path;
        it.data = std::move(data);
        it.form = form;
        it.extended = extended;
        items.push_back(it);
    };
    file("short.bin", pattern(5000, 1), UdfForm::short_ad);
    file("docs/long.bin", pattern(4096, 2), UdfForm::long_ad, true);
    file("docs/inner/embedded.txt", "embedded in its entry", UdfForm::embedded);
    file("docs/extended.bin", pattern(3000, 5), UdfForm::extended_ad, true);
    file("rewritten.txt", "the entry an indirect entry names", UdfForm::embedded);
    // Applies to rewritten.txt, the item just added, so nothing may be put between the two lines.
    items.back().indirect = true;
    // Three full sectors and 100 bytes, 6244 in all, so the last extent ends inside a sector.
    file("chain.bin", pattern(3 * 2048 + 100, 3), UdfForm::chain);
    file("empty", "", UdfForm::short_ad);
    // The name has characters above 0xFF, which cannot be recorded with one byte each and need the
    // 16-bit form.
    file("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", "wide name", UdfForm::embedded, true);
    UdfItem sparse;
    sparse.path = "sparse.bin";
    sparse.data = pattern(2048, 4);
    sparse.form = UdfForm::sparse;
    // 5 GiB and 12345 bytes, 5368721465 in all, of which 2048 are data. The size does not fit in
    // 32 bits, and it exceeds the 30-bit length of a single extent, so the file needs several.
    sparse.sparse_size = (uint64_t(5) << 30) + 12345;
    items.push_back(sparse);
    UdfItem link;
    link.type = UdfItem::hard_link;
    link.path = "docs/short again.bin";
    // For a link, data is the path it leads to, not content.
    link.data = "short.bin";
    items.push_back(link);
    UdfItem sym;
    sym.type = UdfItem::symlink;
    sym.path = "docs/to short";
    sym.data = "short.bin";
    items.push_back(sym);
    UdfItem fifo;
    fifo.type = UdfItem::fifo;
    fifo.path = "fifo";
    items.push_back(fifo);
    UdfItem folder;
    folder.type = UdfItem::dir;
    folder.path = "empty folder";
    items.push_back(folder);
    UdfItem hidden;
    hidden.path = "docs/hidden";
    hidden.data = "h";
    hidden.form = UdfForm::embedded;
    // Bit 0 of the file characteristics marks a hidden entry and bit 2 a deleted one. The expected
    // trees list neither, and the content checks pass over items with any characteristic set.
    hidden.characteristics = 1;
    items.push_back(hidden);
    UdfItem deleted = hidden;
    deleted.path = "docs/deleted";
    deleted.characteristics = 4;
    items.push_back(deleted);
    return items;
}

// Searches by full path and gives null for a name the tree does not list, which the content loops
// rely on for items left out. The root is not found this way. The pointer goes into v.nodes, so it
// holds only while that volume lives unchanged.
const UdfNode* node_at(const UdfVolume& v, const std::string& path) {
    for (uint32_t n = 1; n < v.nodes.size(); ++n)
        if (node_path(v, n) == path) return &v.nodes[n];
    return nullptr;
}

// No sector read twice, each read at or after the end of the one before, but for `back` reads.
void expect_ascending(const Reading& r, size_t back) {
    std::vector<std::pair<uint32_t, uint32_t>> reads = r.reads;
    size_t backwards = 0;
    // Needs the reads in the order they were asked, so it comes before the sort. Reads of (16,3),
    // (256,1), (32,16) count one step back, as 32 lies before 257.
    for (size_t i = 1; i < reads.size(); ++i)
        if (reads[i].first < reads[i - 1].first + reads[i - 1].second) ++backwards;
    EXPECT_LE(backwards, back);
    std::sort(reads.begin(), reads.end());
    // Once sorted, any overlap shows between two neighbours: (10,4) followed by (12,1) fails,
    // because the first runs up to sector 14.
    for (size_t i = 1; i < reads.size(); ++i)
        EXPECT_GE(reads[i].first, reads[i - 1].first + reads[i - 1].second)
            << "sector " << reads[i].first << " read twice";
}

struct KindCase {
    const char* name;
    UdfKind kind;
    // What the reader must report. It is not handed to the image writer, which gets just the kind.
    uint16_t revision;
};

class UdfWriterKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(UdfWriterKinds, EveryFormOfFileReadsBack) {
    UdfImageOptions o;
    o.kind = GetParam().kind;
    o.items = all_items();
    o.label = "Kind \xc3\xa9";
    UdfImage img = udf_image(o);
    Reading r = read_image(img.bytes);
    ASSERT_EQ(r.rc, 0) << r.error;
    const UdfVolume& v = r.volume;
    EXPECT_EQ(v.warnings, std::vector<std::string>{});
    EXPECT_EQ(v.revision, GetParam().revision);
    EXPECT_EQ(v.label, "Kind \xc3\xa9");
    EXPECT_EQ(v.maker, "*dravik test");
    EXPECT_EQ(v.recorded.year, 2024);
    EXPECT_EQ(v.recorded.utc_offset, 60);
    EXPECT_TRUE(v.recorded.offset_known);
    bool incremental = o.kind == UdfKind::virtual15 || o.kind == UdfKind::virtual20;
    // In the incremental kinds the volume goes up to the image's last sector, in the others to the
    // one before it. For 1000 sectors that is 999 or 998.
    EXPECT_EQ(v.last_sector, img.bytes.size() / SECTOR - (incremental ? 1 : 2));
    // The symbolic link, the FIFO and the hidden and deleted files are missing on purpose. The
    // hard link appears as a file with the size of its target, 5000.
    std::vector<std::string> expect{"/chain.bin 6244",
                                    "/docs/",
                                    "/docs/inner/",
                                    "/docs/extended.bin 3000",
                                    "/docs/inner/embedded.txt 21",
                                    "/docs/long.bin 4096",
                                    "/docs/short again.bin 5000",
                                    "/empty 0",
                                    "/rewritten.txt 33",
                                    "/empty folder/",
                                    "/short.bin 5000",
                                    "/sparse.bin " + std::to_string((uint64_t(5) << 30) + 12345),
                                    "/\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt 9"};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(tree_lines(v), expect);
    for (const UdfItem& it : o.items) {
        // Null for the hidden and deleted items. The sparse file is passed over too, as content()
        // would build more than 5 GiB of it; its extents are checked separately below.
        const UdfNode* n = node_at(v, "/" + it.path);
        if (it.type != UdfItem::file || !n || it.form == UdfForm::sparse || it.characteristics)
            continue;
        // Compared inside EXPECT_TRUE, so a failure names the path and does not print binary data.
        EXPECT_TRUE(content(img.bytes, *n) == it.data) << it.path;
    }
    const UdfNode* sparse = node_at(v, "/sparse.bin");
    ASSERT_TRUE(sparse);
    uint64_t zeros = 0;
    for (const UdfExtent& e : sparse->extents) zeros += e.zeros ? e.length : 0;
    // Everything but the one recorded sector must read as zeros: 5368721465 - 2048 = 5368719417
    // bytes.
    EXPECT_EQ(zeros, sparse->size - 2048);
    // A stand-alone node with just the first extent lets content() read the recorded sector
    // without spelling out the zeros after it.
    UdfNode recorded;
    recorded.extents = {sparse->extents[0]};
    EXPECT_TRUE(content(img.bytes, recorded) == pattern(2048, 4));
    const UdfNode* again = node_at(v, "/docs/short again.bin");
    ASSERT_TRUE(again);
    // The link found later points at the node of the first name, so both are known to be one file.
    EXPECT_NE(again->same_as, UDF_NO_NODE);
    EXPECT_EQ(node_path(v, again->same_as), "/short.bin");
    // The FIFO and the symbolic link get no node; they are counted in the folder that holds them,
    // the root and docs.
    EXPECT_EQ(v.nodes[0].specials, 1u);
    const UdfNode* docs = node_at(v, "/docs");
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->links, 1u);
    expect_ascending(r, 6);
}

// A folder whose identifiers run over several sectors, some across a sector's end, in two extents
// of which the first ends within its sector and lies after the second.
TEST_P(UdfWriterKinds, FolderOfSeveralSectors) {
    UdfImageOptions o;
    o.kind = GetParam().kind;
    std::vector<std::string> expect;
    for (int i = 0; i < 60; ++i) {
        UdfItem it;
        // These names have 40 or 41 characters. With 38 fixed bytes, the compression byte and
        // padding to a multiple of 4, an 8-bit identifier takes 80 bytes, so 60 of them take 4800,
        // more than two sectors, and since 80 does not divide 2048 some cross a sector's end.
        it.path = "many/a file with a rather long name, number " + std::to_string(i);
        it.data = std::to_string(i);
        it.form = UdfForm::embedded;
        o.items.push_back(it);
        expect.push_back("/" + it.path + " " + std::to_string(it.data.size()));
    }
    expect.push_back("/many/");
    std::sort(expect.begin(), expect.end());
    // The paths above already imply the folder; it is listed as an item of its own to carry the
    // split flag.
    UdfItem folder;
    folder.type = UdfItem::dir;
    folder.path = "many";
    folder.split = true;
    o.items.push_back(folder);
    UdfImage img = udf_image(o);
    Reading r = read_image(img.bytes);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.volume.warnings, std::vector<std::string>{});
    EXPECT_EQ(tree_lines(r.volume), expect);
    const UdfNode* many = node_at(r.volume, "/many");
    ASSERT_TRUE(many);
    // The children of a folder lie next to each other in the order of its identifiers, so the
    // sixtieth must hold "59". An identifier lost or doubled at a sector's end would shift it.
    EXPECT_EQ(r.volume.nodes[many->first_child + 59].embedded, "59");
}

// Both tests of the suite run for each kind. The last argument makes the kind's name part of the
// test's name.
INSTANTIATE_TEST_SUITE_P(, UdfWriterKinds,
                         ::testing::Values(KindCase{"physical", UdfKind::physical, 0x0102},
                                           KindCase{"sparable", UdfKind::sparable, 0x0150},
                                           KindCase{"virtual15", UdfKind::virtual15, 0x0150},
                                           KindCase{"virtual20", UdfKind::virtual20, 0x0201},
                                           KindCase{"metadata", UdfKind::metadata, 0x0250}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

struct EmptyCase {
    const char* name;
    // Options for the medium and the revision; the test itself adds the label and the path.
    std::vector<std::string> args;
    uint16_t revision;
    bool incremental = false; // a disc written incrementally: its allocation table at its end
};

class MkudffsEmpty : public ::testing::TestWithParam<EmptyCase> {};

// Each media type mkudffs writes: an empty root, its label and revision, and no warning.
TEST_P(MkudffsEmpty, ReadsWithItsLabelAndNoWarning) {
    std::string mkudffs = find_on_path("mkudffs");
    if (mkudffs.empty()) GTEST_SKIP() << "needs mkudffs (udftools)";
    TempDir dir;
    std::string path = dir.file("e.img");
    write_file(path, "");
    // 12 MiB of zeros, 6144 sectors. resize_file needs an existing file, hence the empty one
    // written first.
    fs::resize_file(path, 12 << 20);
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--lvid=Empty \xc3\xa9", path});
    RunResult m = run_program(mkudffs, args, utf8_locale());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    std::string image = read_file(path);
    if (GetParam().incremental) {
        // Read as a disc written incrementally is: up to its last recorded sector.
        size_t end = image.size();
        // Drops whole sectors of zeros from the end, so that the allocation table comes last,
        // where it is on such a disc. The size check stops the loop on an image of nothing but
        // zeros.
        while (end >= SECTOR && std::all_of(image.begin() + (end - SECTOR), image.begin() + end,
                                            [](char c) { return c == 0; }))
            end -= SECTOR;
        image.resize(end);
    }
    Reading r = read_image(image);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.volume.warnings, std::vector<std::string>{});
    EXPECT_EQ(r.volume.label, "Empty \xc3\xa9");
    EXPECT_EQ(r.volume.revision, GetParam().revision);
    // The root alone, which must also be there before its error is looked at.
    ASSERT_EQ(r.volume.nodes.size(), 1u);
    EXPECT_EQ(r.volume.nodes[0].error, 0);
    EXPECT_GT(r.volume.last_sector, 256u);
    EXPECT_LT(r.volume.last_sector, image.size() / SECTOR);
    if (GetParam().incremental) {
        EXPECT_EQ(r.volume.last_sector, image.size() / SECTOR - 1);
    }
    // rfind at position 0 asks whether the string starts with "*"; the rest of the maker's name is
    // left open.
    EXPECT_EQ(r.volume.maker.rfind("*", 0), 0u) << r.volume.maker;
}

// The hd201 case gives no revision and so expects the one mkudffs takes by itself, 2.01.
INSTANTIATE_TEST_SUITE_P(
    , MkudffsEmpty,
    ::testing::Values(
        EmptyCase{"hd", {"--media-type=hd", "--blocksize=2048", "--udfrev=1.02"}, 0x0102},
        EmptyCase{"dvdram", {"--media-type=dvdram", "--udfrev=2.01"}, 0x0201},
        EmptyCase{"cdrw", {"--media-type=cdrw", "--udfrev=1.50"}, 0x0150},
        EmptyCase{"dvdrw", {"--media-type=dvdrw", "--udfrev=2.01"}, 0x0201},
        EmptyCase{"cdr", {"--media-type=cdr", "--udfrev=1.50"}, 0x0150, true},
        EmptyCase{"dvdr", {"--media-type=dvdr", "--udfrev=2.01"}, 0x0201, true},
        EmptyCase{"bdr250", {"--media-type=bdr", "--udfrev=2.50"}, 0x0250, true},
        EmptyCase{"bdr260", {"--media-type=bdr", "--udfrev=2.60"}, 0x0260, true},
        EmptyCase{"hd201", {"--media-type=hd", "--blocksize=2048"}, 0x0201}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

uint32_t le_u32(const std::string& image, size_t at) {
    uint32_t v = 0;
    // Goes from the highest byte down. The cast matters where char is signed: a byte of 0x80 or
    // more would be widened with ones and spoil the bytes above it.
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(image[at + i]);
    return v;
}

// Writes little-endian at any offset and leaves checksums alone. After changing a tagged
// descriptor call udf_reseal, or the reader stops at the CRC and does not get to the damage meant.
void set_u32(std::string& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = char(v >> (8 * i));
}

// The byte offset of the identifier naming `name` (8-bit) in the folder whose identifiers start
// at `sector`.
size_t fid_of(const std::string& image, uint32_t sector, const std::string& name) {
    // A recorded 8-bit name follows its compression byte, 8, and that byte comes 38 bytes after
    // the identifier's start when there is no implementation use field. The search runs on to the
    // image's end, so the name must first occur in this folder.
    size_t at = image.find("\x08" + name, size_t(sector) * SECTOR);
    return at == std::string::npos ? at : at - 38;
}

struct Damage {
    const char* name;
    UdfKind kind;
    // Changes the finished image in place, finding its sectors through the maps the writer fills
    // in, such as entry, dir_data and chain.
    std::function<void(UdfImage&)> edit;
    std::string path; // the node that fails ("" none; "-" the volume)
    int error;
    std::string warning; // a piece of the one warning
    size_t past = 0;     // extents made to point past the medium
};

class UdfDamage : public ::testing::TestWithParam<Damage> {};

// Each damage gives its one warning and its one fault; every other file still reads.
TEST_P(UdfDamage, GivesItsWarningAndFaultAndNothingElse) {
    const Damage& d = GetParam();
    UdfImageOptions o;
    o.kind = d.kind;
    o.items = all_items();
    UdfImage img = udf_image(o);
    d.edit(img);
    Reading r = read_image(img.bytes);
    // Here the reader must fail as a whole with no nodes, so the checks on single files below do
    // not apply.
    if (d.path == "-") {
        // The volume cannot be read: its file set lies where the damage leaves no way to it.
        EXPECT_NE(r.rc, 0);
        EXPECT_NE(r.error.find("file set descriptor"), std::string::npos) << r.error;
        ASSERT_EQ(r.volume.warnings.size(), 1u) << ::testing::PrintToString(r.volume.warnings);
        EXPECT_NE(r.volume.warnings[0].find(d.warning), std::string::npos) << r.volume.warnings[0];
        EXPECT_TRUE(r.volume.nodes.empty());
        return;
    }
    ASSERT_EQ(r.rc, 0) << r.error;
    ASSERT_EQ(r.volume.warnings.size(), 1u) << ::testing::PrintToString(r.volume.warnings);
    EXPECT_NE(r.volume.warnings[0].find(d.warning), std::string::npos) << r.volume.warnings[0];
    uint32_t medium = uint32_t(img.bytes.size() / SECTOR);
    size_t past = 0; // extents that point past the medium, so that their reads fail
    for (uint32_t n = 1; n < r.volume.nodes.size(); ++n) {
        const UdfNode& node = r.volume.nodes[n];
        std::string path = node_path(r.volume, n);
        // A hard link shares the fault of its target: when the entry of short.bin is damaged,
        // "docs/short again.bin" must report the same error.
        bool hit = path == d.path ||
                   (node.same_as != UDF_NO_NODE && node_path(r.volume, node.same_as) == d.path);
        EXPECT_EQ(node.error, hit ? d.error : 0) << path;
        uint64_t held = node.embedded.size();
        for (const UdfExtent& e : node.extents) {
            // An extent that leads nowhere must stay in the list with its length, so it counts in
            // both sums: its read fails later, but the file keeps its size.
            past += !e.zeros && e.sector >= medium;
            held += e.length;
        }
        if (!node.dir && !node.error) {
            EXPECT_EQ(held, node.size) << path;
        }
    }
    EXPECT_EQ(past, d.past);
    // Also holds when chain.bin is the damaged file: it stays listed with its error and does not
    // vanish.
    EXPECT_NE(node_at(r.volume, "/chain.bin"), nullptr);
    for (const UdfItem& it : o.items) {
        const UdfNode* n = node_at(r.volume, "/" + it.path);
        // With extents past the medium short.bin is left out, as content() would throw on it; its
        // hard link is already excluded by its type.
        if (it.type != UdfItem::file || !n || n->error || it.form == UdfForm::sparse ||
            it.characteristics || (d.past && it.path == "short.bin"))
            continue;
        EXPECT_TRUE(content(img.bytes, *n) == it.data) << it.path;
    }
}

size_t at_sector(uint32_t s) {
    // Widened before the multiplication, so the offset does not wrap in 32 bits.
    return size_t(s) * SECTOR;
}

// Edits without udf_reseal break a checksum and are meant to: byte 4 is the tag's own checksum,
// and byte 60 lies behind the 16-byte tag in the part the CRC covers. Cases with an empty path and
// error 0 are those where a second copy stands in or just an extent is lost, so no node fails.
INSTANTIATE_TEST_SUITE_P(
    , UdfDamage,
    ::testing::Values(
        Damage{"tag_checksum", UdfKind::physical,
               [](UdfImage& i) { i.bytes[at_sector(i.entry["short.bin"]) + 4] ^= 1; }, "/short.bin",
               EIO, "fails its tag checksum"},
        Damage{"crc", UdfKind::physical,
               [](UdfImage& i) { i.bytes[at_sector(i.entry["docs/long.bin"]) + 60] ^= 1; },
               "/docs/long.bin", EIO, "fails its CRC"},
        Damage{"tag_location", UdfKind::physical,
               [](UdfImage& i) {
                   // Bytes 12 to 15 of a tag hold its own location. Sealed again, the entry passes
                   // both checksums and is wrong in this alone.
                   set_u32(i.bytes, at_sector(i.entry["chain.bin"]) + 12, 7);
                   udf_reseal(i.bytes, i.entry["chain.bin"]);
               },
               "/chain.bin", EIO, "is not where its tag says"},
        Damage{"folder_loop", UdfKind::physical,
               [](UdfImage& i) {
                   size_t f = fid_of(i.bytes, i.dir_data["docs/inner"], "embedded.txt");
                   // Offset 24 is the block of the entry the identifier names and offset 18 its
                   // characteristics, where 2 means a folder. embedded.txt thus becomes a folder
                   // that leads back to docs, two levels up.
                   set_u32(i.bytes, f + 24, i.entry_block["docs"]);
                   i.bytes[f + 18] = 2;
                   udf_reseal(i.bytes, uint32_t(f / SECTOR), f % SECTOR);
               },
               "/docs/inner/embedded.txt", ELOOP, "a folder entered already"},
        Damage{"chain_loop", UdfKind::physical,
               [](UdfImage& i) {
                   uint32_t aed = i.chain["chain.bin"][0];
                   // The descriptor has 24 bytes ahead of its 8-byte extents, so offset 44 is the
                   // block of the third one, after its length. It is made to name the very
                   // descriptor it stands in; 320 is taken off because blocks count from the
                   // partition's start.
                   set_u32(i.bytes, at_sector(aed) + 24 + 16 + 4, aed - 320);
                   udf_reseal(i.bytes, aed);
               },
               "/chain.bin", EIO, "allocation chain that loops"},
        Damage{"extent_past_the_end", UdfKind::physical,
               [](UdfImage& i) {
                   // The extents of a file entry begin at byte 176 when it has no extended
                   // attributes, and the block follows the 4-byte length. Two extents are expected
                   // past the medium: the one of short.bin and the same one seen through its hard
                   // link.
                   set_u32(i.bytes, at_sector(i.entry["short.bin"]) + 176 + 4, 1000000);
                   udf_reseal(i.bytes, i.entry["short.bin"]);
               },
               "", 0, "outside its partition or the image", 2},
        Damage{"block_unmapped_in_the_allocation_table", UdfKind::virtual20,
               [](UdfImage& i) {
                   // The second block of short.bin, recorded through the table, mapped nowhere.
                   uint32_t first = le_u32(i.bytes, at_sector(i.entry["short.bin"]) + 176 + 4);
                   // The table's data lies in the sector before its entry, with a header of 152
                   // bytes and then 4 bytes a block; all ones means not mapped. For block 10 the
                   // next one's slot is at 152 + 44 = 196. The data has no tag of its own, so
                   // nothing is sealed again.
                   set_u32(i.bytes, at_sector(i.table - 1) + 152 + 4 * (first + 1), 0xFFFFFFFF);
               },
               "", 0, "outside its partition or the image", 2},
        Damage{"anchor_at_256", UdfKind::physical,
               [](UdfImage& i) { i.bytes[at_sector(256) + 4] ^= 1; }, "", 0,
               "anchor at sector 256 cannot be read: the one at sector"},
        Damage{"main_sequence", UdfKind::physical,
               [](UdfImage& i) { i.bytes[at_sector(34) + 4] ^= 1; }, "", 0,
               "its reserve copy is read"},
        Damage{"name_past_its_identifier", UdfKind::physical,
               [](UdfImage& i) {
                   size_t f = fid_of(i.bytes, i.dir_data["docs/inner"], "embedded.txt");
                   // Offset 19 is the length of the name. 200 bytes run past the end of this small
                   // folder's data, so the fault falls on the folder, and embedded.txt is not
                   // expected to appear.
                   i.bytes[f + 19] = char(200);
                   udf_reseal(i.bytes, uint32_t(f / SECTOR), f % SECTOR);
               },
               "/docs/inner", EIO, "name runs past it"},
        Damage{"vat_size", UdfKind::virtual20,
               [](UdfImage& i) {
                   set_u32(i.bytes, at_sector(i.table) + 56, 0);
                   // The size is a 64-bit field at byte 56; low half 0 and high half 1 give
                   // 4294967296. Without the table virtual blocks lead nowhere, so the file set
                   // cannot be found.
                   set_u32(i.bytes, at_sector(i.table) + 60, 1);
                   udf_reseal(i.bytes, i.table);
               },
               "-", 0, "allocation table of 4294967296 bytes passed over"},
        Damage{"sparing_table_size", UdfKind::sparable,
               [](UdfImage& i) {
                   // The partition maps of the logical volume descriptor in sector 34 start at
                   // byte 440, and a sparable map holds the size of its sparing tables at offset
                   // 44.
                   set_u32(i.bytes, at_sector(34) + 440 + 44, 0x7FFFFFFF);
                   udf_reseal(i.bytes, 34);
               },
               "-", 0, "a sparing table of 2147483647 bytes passed over"},
        Damage{"main_metadata_file", UdfKind::metadata,
               [](UdfImage& i) { i.bytes[at_sector(i.meta_entry) + 100] ^= 1; }, "", 0,
               "its mirror is read instead"},
        Damage{"entry_in_main_metadata", UdfKind::metadata,
               [](UdfImage& i) { i.bytes[at_sector(i.entry["docs/long.bin"]) + 4] ^= 1; }, "", 0,
               "its copy in the metadata mirror is read"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

struct NameCase {
    const char* name;
    // A first byte of 8 means one byte a character, 0x10 two bytes with the high one first.
    std::string recorded; // compression byte first
    std::string shown;
};

class UdfNames : public ::testing::TestWithParam<NameCase> {};

// Names as Linux shows them: what a name cannot hold is "_", and such a name gets the CRC of its
// recorded bytes before its extension.
TEST_P(UdfNames, ReadAsLinuxShowsThem) {
    UdfImageOptions o;
    UdfItem it;
    it.path = "x";
    it.data = "d";
    it.form = UdfForm::embedded;
    // Recorded in place of the name in path, so a case can hold bytes that no path could.
    it.raw_name = GetParam().recorded;
    o.items = {it};
    Reading r = read_image(udf_image(o).bytes);
    ASSERT_EQ(r.rc, 0) << r.error;
    // The root and the one file; the check must stop the test here because nodes[1] is read next.
    ASSERT_EQ(r.volume.nodes.size(), 2u) << ::testing::PrintToString(r.volume.warnings);
    EXPECT_EQ(r.volume.nodes[1].name, GetParam().shown);
}

// Takes a std::string because the units may contain NUL bytes, which a plain C string would end
// at.
std::string wide(const std::string& utf16be) {
    return "\x10" + utf16be;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A shown name has at most 254 bytes. In too_long, 127 characters of 3 bytes make 381, so 83 are
// kept: 249 bytes and the 5 of "#0332" come to 254, while 254 plain letters stay as they are. A
// run of NULs becomes a single "_". Names with NULs are built with an explicit length, or they
// would be cut at the first.
INSTANTIATE_TEST_SUITE_P(
    , UdfNames,
    ::testing::Values(
        NameCase{"plain8", "\x08plain.txt", "plain.txt"},
        NameCase{"latin8", "\x08\xe9t\xe9", "\xc3\xa9t\xc3\xa9"},
        NameCase{"wide", wide(std::string("\x65\xe5\x67\x2c", 4)), "\xe6\x97\xa5\xe6\x9c\xac"},
        NameCase{"slash",
                 "\x08"
                 "a/b.txt",
                 "a_b#8810.txt"},
        NameCase{"nul_run",
                 std::string("\x08"
                             "ab\0\0c",
                             6),
                 "ab_c#5BF2"},
        NameCase{"dot", "\x08.", ".#C5AC"},
        // The unit after a high surrogate goes with it, as Linux reads it.
        NameCase{"lone_surrogate",
                 wide(std::string("\xd8\x00\x00"
                                  "a",
                                  4)),
                 "_#5147"},
        NameCase{"too_long", wide(repeat("\x65\xe5", 127)), repeat("\xe6\x97\xa5", 83) + "#0332"},
        NameCase{"longest", "\x08" + std::string(254, 'n'), std::string(254, 'n')},
        NameCase{"only_extension", "\x08.txt", ".txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// A bridge image pycdlib writes: the UDF names, not the ISO 9660 ones.
TEST(UdfPycdlib, BridgeTreeAsSevenZipListsIt) {
    if (!file_exists("/usr/bin/python3") ||
        run_program("/usr/bin/python3", {"-c", "import pycdlib"}).exit_code != 0)
        GTEST_SKIP() << "needs python3-pycdlib";
    TempDir dir;
    std::string iso = dir.file("p.iso");
    // In the raw string the backslashes reach Python untouched, and the image's path arrives as
    // sys.argv[1]. The two sets of names differ, as in /DIR1 and "/dir one", so a tree read from
    // the ISO 9660 side cannot match. The file has 16 * 100 = 1600 bytes.
    RunResult p = run_program("/usr/bin/python3", {"-c", R"(import io, sys, pycdlib
iso = pycdlib.PyCdlib()
iso.new(udf='2.60', vol_ident='PYCD')
iso.add_directory('/DIR1', udf_path='/dir one')
data = b'pycdlib content\n' * 100
iso.add_fp(io.BytesIO(data), len(data), '/DIR1/FILE.TXT;1', udf_path='/dir one/file.txt')
iso.add_fp(io.BytesIO(b'top'), 3, '/TOP.TXT;1', udf_path='/top.txt')
iso.write(sys.argv[1])
)",
                                                   iso});
    ASSERT_EQ(p.exit_code, 0) << p.err;
    std::string image = read_file(iso);
    Reading r = read_image(image);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.volume.warnings, std::vector<std::string>{});
    std::vector<std::string> expect{"/dir one/", "/dir one/file.txt 1600", "/top.txt 3"};
    EXPECT_EQ(tree_lines(r.volume), expect);
    if (!find_on_path("7z").empty()) {
        EXPECT_EQ(tree_lines(r.volume), seven_zip_lines(iso));
    }
    const UdfNode* top = node_at(r.volume, "/top.txt");
    ASSERT_TRUE(top);
    EXPECT_EQ(content(image, *top), "top");
    expect_ascending(r, 3);
}

} // namespace

namespace {

// A volume descriptor pointer in the main sequence: the sequence goes on where it points.
TEST(UdfSequence, FollowsAVolumeDescriptorPointer) {
    UdfImageOptions o;
    o.items = all_items();
    UdfImage img = udf_image(o);
    // The first line of the undamaged tree, taken before the edit for comparison at the end.
    std::string plain = tree_lines(read_image(img.bytes).volume).front();
    size_t at = 33 * SECTOR; // the partition descriptor gives way to a pointer to the reserve's
    std::fill(img.bytes.begin() + at, img.bytes.begin() + at + SECTOR, '\0');
    // Tag 3 is a volume descriptor pointer, and the 2 is the descriptor version.
    img.bytes[at] = 3;
    img.bytes[at + 2] = 2;
    // The CRC length is 2 bytes: 496, the 512-byte descriptor less its tag. This call writes 4 and
    // so also clears the low half of the location at byte 12; the location must therefore be set
    // after it.
    set_u32(img.bytes, at + 10, 512 - 16);
    set_u32(img.bytes, at + 12, 33);
    // The extent to go on with: its length in bytes at 20 and its first sector at 24. The reserve
    // sequence lies 16 sectors after the main one, so sector 49 holds the copy of the partition
    // descriptor removed from 33.
    set_u32(img.bytes, at + 20, 16 * SECTOR);
    set_u32(img.bytes, at + 24, 49);
    // Last of the edits, since a change after it would break the CRC.
    udf_reseal(img.bytes, 33);
    Reading r = read_image(img.bytes);
    ASSERT_EQ(r.rc, 0) << r.error;
    // A pointer is a normal part of a sequence, so unlike a damaged main sequence it gives no
    // warning.
    EXPECT_EQ(r.volume.warnings, std::vector<std::string>{});
    ASSERT_FALSE(r.volume.nodes.empty());
    EXPECT_EQ(tree_lines(r.volume).front(), plain);
}

} // namespace
