// End-to-end runs of the tester on UDF images made by real tools (genisoimage and pycdlib bridge
// images, mkudffs volumes of every media type, UDF-only images edited from bridge images): the
// tree, sizes and content that the tester records against what 7z extracts, the card and the
// file system in the result file, --iso9660, hard links, and a file over 4 GiB.
#include "platform/le.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/support.h"
#include "tests/support/udf_edit.h"
#include "tests/support/udf_image.h"
#include "verify/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string DRAVIK = DRAVIK_EXE;
const std::string DRAVIKLOG = DRAVIKLOG_EXE;
constexpr size_t SECTOR = 2048;

std::string sha256_hex(const std::string& bytes) {
    DigestSet d;
    d.start({}, true);
    d.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    VerifyResult r = d.finish({});
    DigestBytes b{};
    std::copy(r.sha256.begin(), r.sha256.end(), b.begin());
    return digest_hex(DigestKind::sha256, b);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The tree of a bridge image: deep folders, names beyond ASCII, an empty file, a file of many
// sectors, and a checksum list of them all.
const std::vector<TreeFile> TREE = {
    {"deep/a/b/c/d/e/f/g/h/i/deep.txt", "", 9000},
    {"Grüße/naïve café.txt", "\xc3\xa7"
                             "a\n"},
    {"Grüße/日本語.txt", "nihongo\n"},
    {"empty.bin", ""},
    {"big.bin", "", 300000},
};

class UdfTester : public ::testing::Test {
  protected:
    void SetUp() override {
        if (find_on_path("genisoimage").empty()) GTEST_SKIP() << "needs genisoimage";
        if (find_on_path("jq").empty()) GTEST_SKIP() << "needs jq";
    }
    RunResult dravik(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = dir.path();
        return run_program(DRAVIK, args, o);
    }
    void sh(const std::string& cwd, const std::string& command) {
        RunOptions o;
        o.cwd = cwd;
        RunResult r = run_program("/bin/sh", {"-c", command}, o);
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.err;
    }
    // What jq -r `filter` makes of draviklog --json `result`.
    std::string json(const std::string& result, const std::string& filter) {
        RunOptions o;
        o.stdout_path = dir.file("out.json");
        RunResult r = run_program(DRAVIKLOG, {"--json", result}, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        RunResult q = run_program(find_on_path("jq"), {"-r", filter, dir.file("out.json")});
        EXPECT_EQ(q.exit_code, 0) << filter << "\n" << q.err;
        return q.out;
    }
    // The tree folder with its checksum list.
    std::string make_tree_with_list(const std::vector<TreeFile>& files) {
        std::string tree = dir.file("tree");
        make_tree(tree, files);
        std::string names;
        for (const TreeFile& f : files) names += " '" + f.path + "'";
        sh(tree, "sha256sum" + names + " > SHA256SUMS");
        return tree;
    }
    std::string genisoimage(const std::string& tree, const std::string& image,
                            std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"-quiet", "-R", "-udf",       "-input-charset",
                                         "utf-8",  "-V", "BRIDGE_DISC"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-o", image, tree});
        RunResult r = run_program(find_on_path("genisoimage"), args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return image;
    }
    // "name size sha256" of every file the result file holds, sorted.
    std::vector<std::string> recorded(const std::string& result) {
        std::vector<std::string> out = lines_of(
            json(result, R"jq(.records[] | "\(.name) \(.size) \(.sha256) \(.outcome)")jq"));
        std::sort(out.begin(), out.end());
        return out;
    }
    // The same of what 7z extracts from the image's UDF tree, every file "passed".
    std::vector<std::string> extracted(const std::string& image) {
        std::string out = dir.file("7z");
        fs::remove_all(out);
        RunResult r = run_program(find_on_path("7z"), {"x", "-tudf", "-y", "-o" + out, image});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        std::vector<std::string> lines;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            if (!e.is_regular_file()) continue;
            std::string bytes = read_file(e.path().string());
            lines.push_back(fs::relative(e.path(), out).string() + " " +
                            std::to_string(bytes.size()) + " " + sha256_hex(bytes) + " passed");
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    TempDir dir;
};

TEST_F(UdfTester, BridgeImagesAreReadByTheirUdfTreeAsASecondReaderExtractsIt) {
    if (find_on_path("7z").empty()) GTEST_SKIP() << "needs 7z (p7zip-full)";
    std::string tree = make_tree_with_list(TREE);
    struct Case {
        const char* what;
        std::string image;
        std::string maker;
    };
    std::vector<Case> cases = {
        {"genisoimage", genisoimage(tree, dir.file("bridge.iso")), "*genisoimage"}};
    if (!fs::exists("/usr/bin/python3") ||
        run_program("/usr/bin/python3", {"-c", "import pycdlib"}).exit_code != 0) {
        std::printf("pycdlib is not installed: its bridge image not tried\n");
    } else {
        // pycdlib writes the folders and files it is given into both trees.
        std::string script = "import pycdlib, sys\n"
                             "iso = pycdlib.PyCdlib()\n"
                             "iso.new(udf='2.60', vol_ident='BRIDGE_DISC')\n"
                             "n = 0\n"
                             "for line in sys.stdin.read().splitlines():\n"
                             "    kind, path = line.split(' ', 1)\n"
                             "    n += 1\n"
                             "    iso_path = '/D%d' % n if kind == 'd' else '/F%d.BIN;1' % n\n"
                             "    if kind == 'd':\n"
                             "        iso.add_directory(iso_path, udf_path='/' + path)\n"
                             "    else:\n"
                             "        iso.add_file(sys.argv[1] + '/' + path, iso_path,\n"
                             "                     udf_path='/' + path)\n"
                             "iso.write(sys.argv[2])\n";
        write_file(dir.file("make.py"), script);
        std::string listing;
        std::vector<std::string> entries;
        for (const auto& e : fs::recursive_directory_iterator(tree))
            entries.push_back((e.is_directory() ? "d " : "f ") +
                              fs::relative(e.path(), tree).string());
        std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
            return a.substr(2) < b.substr(2); // a folder before what it holds
        });
        for (const std::string& e : entries) listing += e + "\n";
        write_file(dir.file("listing"), listing);
        RunResult made = run_program(
            "/bin/sh", {"-c", "/usr/bin/python3 '" + dir.file("make.py") + "' '" + tree + "' '" +
                                  dir.file("pycdlib.iso") + "' < '" + dir.file("listing") + "'"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        cases.push_back({"pycdlib", dir.file("pycdlib.iso"), ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(dir.file("r.dr2").c_str());
        RunResult r = dravik({"-q", c.image, "r.dr2"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Verified:     5 files against 1 checksum list, 0 mismatched, 0 "
                             "listed but not found"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(recorded(dir.file("r.dr2")), extracted(c.image));
        EXPECT_EQ(json(dir.file("r.dr2"), ".disc.file_system"), "udf\n");
        if (!c.maker.empty()) {
            EXPECT_EQ(json(dir.file("r.dr2"), "[.disc.label, .disc.maker, .disc.udf_revision] | "
                                              "join(\" \")"),
                      "BRIDGE_DISC " + c.maker + " 1.02\n");
        }
        EXPECT_EQ(json(dir.file("r.dr2"), ".disc.created | test(\"^20[0-9-]{8}T\")"), "true\n");
    }
}

// A bridge disc read by its ISO 9660 tree with --iso9660: the ISO 9660 card as it is on the
// disc; the same disc without its ISO 9660 descriptors is read by UDF alone, and --iso9660 finds
// no file system there.
TEST_F(UdfTester, Iso9660ReadsTheOtherTreeOfABridgeAndNoneOfAUdfOnlyDisc) {
    std::string tree = make_tree_with_list(TREE);
    std::string bridge = genisoimage(tree, dir.file("bridge.iso"));
    std::string image = read_file(bridge);
    write_file(dir.file("udf.iso"), udf_only(image));
    ASSERT_GT(read_file(dir.file("udf.iso")).size(), 0u);

    RunResult r = dravik({"-q", "--iso9660", "bridge.iso", "iso.dr2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json(dir.file("iso.dr2"), "[.disc.file_system, .disc.udf_revision, .disc.maker]"
                                        " | tostring"),
              "[\"iso9660\",null,\"\"]\n");
    ResultContent res = read_result(dir.file("iso.dr2"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(res.header.bytes + HDR_VOLUME_DESCRIPTOR),
                          SECTOR),
              image.substr(16 * SECTOR, SECTOR));
    std::vector<std::string> iso_tree = recorded(dir.file("iso.dr2"));

    r = dravik({"-q", "udf.iso", "udf.dr2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(recorded(dir.file("udf.dr2")), iso_tree); // Rock Ridge shows the same tree
    EXPECT_EQ(json(dir.file("udf.dr2"), "[.disc.file_system, .disc.label, .disc.maker] | tostring"),
              "[\"udf\",\"BRIDGE_DISC\",\"*genisoimage\"]\n");

    r = dravik({"-q", "--iso9660", "udf.iso", "none.dr2"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "dravik: cannot read udf.iso: no ISO 9660 file system\n");
    EXPECT_FALSE(file_exists(dir.file("none.dr2")));
}

// Empty volumes of every media type mkudffs writes (plain, sparable, virtual, metadata
// partitions): no file, no warning, and their card.
TEST_F(UdfTester, EmptyVolumesOfEveryMediaTypeAreReadWithTheirCard) {
    std::string mkudffs = find_on_path("mkudffs");
    if (mkudffs.empty() && file_exists("/usr/sbin/mkudffs")) mkudffs = "/usr/sbin/mkudffs";
    if (mkudffs.empty()) GTEST_SKIP() << "needs mkudffs (udftools)";
    struct Case {
        const char* media;
        const char* revision;
    };
    const Case cases[] = {{"cd", "1.02"},    {"cd", "2.01"},  {"dvdram", "1.50"}, {"cdrw", "1.50"},
                          {"dvdrw", "2.01"}, {"cdr", "1.50"}, {"cdr", "2.60"},    {"dvdr", "2.01"},
                          {"dvdr", "2.50"},  {"bdr", "2.50"}, {"bdr", "2.60"}};
    for (const Case& c : cases) {
        std::string what = std::string(c.media) + " " + c.revision;
        SCOPED_TRACE(what);
        std::string image = dir.file("empty.img"), result = dir.file("empty.dr2");
        std::remove(image.c_str());
        std::remove(result.c_str());
        RunResult made = run_program(mkudffs, {"--utf8", "--media-type=" + std::string(c.media),
                                               "--udfrev=" + std::string(c.revision),
                                               "--label=Étiquette", image, "3000"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        RunResult r = dravik({"-q", image, result});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The volume's size: within the image, a disc written incrementally ending at its
        // allocation table.
        ResultContent res = read_result(result);
        uint32_t volume = get_u32(res.header.bytes + HDR_VOLUME_DESCRIPTOR + 80);
        EXPECT_GT(volume, 256u);
        EXPECT_LE(volume, read_file(image).size() / SECTOR);
        EXPECT_EQ(json(result, "[.disc.label, .disc.maker, .disc.file_system, .disc.udf_revision,"
                               " .counts.files, (.disc.created | test(\"^20[0-9-]{8}T\"))]"
                               " | tostring"),
                  std::string("[\"Étiquette\",\"*Linux UDFFS\",\"udf\",\"") + c.revision +
                      "\",0,true]\n");
    }
}

// Two names of one file entry: each a record with the same outcome and digest, its data read
// once; each name's checksum list line checked; a read error of the data fails both names.
TEST_F(UdfTester, HardLinksAreRecordedEachAndReadOnce) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    const TreeFile a = {"a.bin", "", 300000};
    make_tree(dir.file("tree"), {a, {"b.bin", "other\n"}, {"c.txt", "c\n"}});
    const std::string digest = sha256_hex(tree_file_bytes(a));
    // Only the second name is listed: its digest is computed in the read of the first.
    write_file(dir.file("tree/SHA256SUMS"), digest + "  b.bin\n");
    std::string image =
        udf_link(read_file(genisoimage(dir.file("tree"), dir.file("made.iso"))), "b.bin", "a.bin");
    ASSERT_FALSE(image.empty());
    write_file(dir.file("links.iso"), image);
    fs::create_directory(dir.file("mnt"));

    FaultFs mount(dir.file("links.iso"), dir.file("mnt"), dir.file("reads.log"));
    ASSERT_TRUE(mount.ok()) << mount.messages();
    RunResult r = dravik({"-q", "mnt/links.iso", "links.dr2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Verified:     1 file against 1 checksum list, 0 mismatched"),
              std::string::npos)
        << r.out;
    const std::string fields =
        R"jq(.records[] | select(.name != "SHA256SUMS") | "\(.name) \(.outcome) \(.sha256) )jq"
        R"jq(\(.checksum_list) \(.bytes_read) \(.first_sector)")jq";
    std::vector<std::string> rows = lines_of(json(dir.file("links.dr2"), fields));
    ASSERT_EQ(rows.size(), 3u);
    std::string sector = rows[0].substr(rows[0].rfind(' ') + 1);
    EXPECT_EQ(rows[0], "a.bin passed " + digest + " none 300000 " + sector);
    EXPECT_EQ(rows[1], "b.bin passed " + digest + " matched 300000 " + sector);
    EXPECT_EQ(rows[2].substr(0, 12), "c.txt passed");
    uint64_t data = std::stoull(sector) * SECTOR;
    size_t reads = 0;
    for (const std::string& line : lines_of(read_file(dir.file("reads.log")))) {
        std::istringstream in(line);
        std::string op, path;
        uint64_t offset = 0, size = 0;
        if (in >> op >> path >> offset >> size && op == "read" && offset <= data &&
            data < offset + size)
            ++reads;
    }
    EXPECT_EQ(reads, 1u);

    mount.set_rules("eio /links.iso " + std::to_string(data + 100000) + " 10\n");
    r = dravik({"-q", "mnt/links.iso", "bad.dr2"});
    EXPECT_EQ(r.exit_code, 1);
    rows = lines_of(json(dir.file("bad.dr2"), R"jq(.records[] | select(.name != "SHA256SUMS")
        | "\(.name) \(.reason) \(.errno) \(.failed_sector) \(.checksum_list)")jq"));
    ASSERT_EQ(rows.size(), 3u);
    std::string failed = std::to_string((data + 100000) / SECTOR);
    EXPECT_EQ(rows[0], "a.bin Read fault 5 " + failed + " none");
    EXPECT_EQ(rows[1], "b.bin Read fault 5 " + failed + " unread");
    EXPECT_NE(r.err.find("b.bin: read failed at byte 100000"), std::string::npos) << r.err;
}

// A file over 4 GiB on a bridge disc (genisoimage -allow-limited-size): the UDF tree gives its
// true size, and the disc's checksum list passes; its ISO 9660 tree has the size cut to 32 bits.
TEST_F(UdfTester, AFileOver4GiBHasItsTrueSizeAndItsListPasses) {
    const uint64_t size = (uint64_t(1) << 32) + 4096;
    if (fs::space(dir.path()).available < size + (uint64_t(1) << 30))
        GTEST_SKIP() << "needs 5 GiB free for an image of a 4 GiB file";
    make_tree(dir.file("tree"), {{"A.TXT", "a\n"}});
    write_file(dir.file("tree/BIG.BIN"), "");
    ASSERT_EQ(truncate(dir.file("tree/BIG.BIN").c_str(), off_t(size)), 0);
    // The digest of 4 GiB + 4096 zero bytes, so that the test does not hash them twice.
    write_file(dir.file("tree/SHA256SUMS"),
               "5bc8222d078b1d6dab4a1d75403860f91afffe8a6944d469e496f553d296be3d  BIG.BIN\n"
               "87428fc522803d31065e7bce3cf03fe475096631e5e07bbd7a0fde60c4cf25c7  A.TXT\n");
    genisoimage(dir.file("tree"), dir.file("dvd.iso"), {"-allow-limited-size"});
    fs::remove_all(dir.file("tree"));

    RunResult r = dravik({"-q", "dvd.iso", "dvd.dr2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Verified:     2 files against 1 checksum list, 0 mismatched"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(json(dir.file("dvd.dr2"), R"jq([.records[] | "\(.name) \(.size) \(.outcome)"])jq"
                                        " | join(\",\")"),
              "A.TXT 2 passed,BIG.BIN 4294971392 passed,SHA256SUMS 146 passed\n");

    r = dravik({"-q", "--iso9660", "dvd.iso", "iso.dr2"});
    fs::remove(dir.file("dvd.iso"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("BIG.BIN: SHA-256 differs from /SHA256SUMS line 1"), std::string::npos)
        << r.err;
}

// Images of every kind of partition with files in every form of allocation (the test writer's):
// every file passed with the digest of its content, the disc's checksum list matched, the card
// and the revision from the volume.
TEST_F(UdfTester, EveryKindOfPartitionIsTestedWithItsContent) {
    struct Kind {
        UdfKind kind;
        const char* revision;
    };
    const Kind kinds[] = {{UdfKind::physical, "1.02"},
                          {UdfKind::sparable, "1.50"},
                          {UdfKind::virtual15, "1.50"},
                          {UdfKind::virtual20, "2.01"},
                          {UdfKind::metadata, "2.50"}};
    auto item = [](const std::string& path, std::string data, UdfForm form) {
        UdfItem it;
        it.path = path;
        it.data = std::move(data);
        it.form = form;
        return it;
    };
    std::string pattern(9000, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i * 7 + i / 2048);
    std::vector<UdfItem> items = {
        item("short.bin", pattern.substr(0, 5000), UdfForm::short_ad),
        item("a/long.bin", pattern.substr(1, 4096), UdfForm::long_ad),
        item("a/b/embedded.txt", "in its entry\n", UdfForm::embedded),
        item("chain.bin", pattern.substr(2, 3 * 2048 + 100), UdfForm::chain),
        item("empty", "", UdfForm::short_ad),
        item("sparse.bin", pattern.substr(3, 2048), UdfForm::sparse)};
    items.back().sparse_size = (1 << 20) + 12345;
    std::map<std::string, std::string> content;
    for (const UdfItem& it : items)
        content[it.path] = it.form == UdfForm::sparse
                               ? it.data + std::string(it.sparse_size - it.data.size(), '\0')
                               : it.data;
    UdfItem link;
    link.type = UdfItem::hard_link;
    link.path = "a/short again.bin";
    link.data = "short.bin";
    items.push_back(link);
    content[link.path] = content["short.bin"];
    std::string list;
    for (const auto& [path, bytes] : content) list += sha256_hex(bytes) + "  " + path + "\n";
    items.push_back(item("SHA256SUMS", list, UdfForm::short_ad));
    content["SHA256SUMS"] = list;
    std::vector<std::string> expect;
    for (const auto& [path, bytes] : content)
        expect.push_back(path + " " + std::to_string(bytes.size()) + " " + sha256_hex(bytes) +
                         " passed");
    std::sort(expect.begin(), expect.end());
    // The bytes on the disc: the recorded extents, none for data embedded in the entry.
    std::vector<std::string> on_disc;
    for (const auto& [path, bytes] : content)
        on_disc.push_back(path + " " +
                          (path == "a/b/embedded.txt" || bytes.empty() ? std::string("null")
                           : path == "sparse.bin"                      ? std::string("2048")
                                                  : std::to_string(bytes.size())));
    std::sort(on_disc.begin(), on_disc.end());
    std::string on_disc_text;
    for (const std::string& line : on_disc) on_disc_text += line + "\n";

    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.revision);
        UdfImageOptions o;
        o.kind = k.kind;
        o.items = items;
        o.label = "Kind \xc3\xa9";
        std::string image = udf_image(o).bytes;
        write_file(dir.file("kind.img"), image);
        std::remove(dir.file("kind.dr2").c_str());
        RunResult r = dravik({"-q", "kind.img", "kind.dr2"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Verified:     7 files against 1 checksum list, 0 mismatched"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(recorded(dir.file("kind.dr2")), expect);
        EXPECT_EQ(json(dir.file("kind.dr2"), R"jq([.records[] | "\(.name) \(.medium_bytes)"] )jq"
                                             R"jq(| sort | .[])jq"),
                  on_disc_text);
        EXPECT_EQ(json(dir.file("kind.dr2"), "[.disc.label, .disc.maker, .disc.udf_revision,"
                                             " (.disc.created | test(\"^2024-.*[+]01:00$\"))]"
                                             " | tostring"),
                  std::string("[\"Kind \xc3\xa9\",\"*dravik test\",\"") + k.revision +
                      "\",true]\n");
        // Every sector was swept too, around embedded, unrecorded and linked data alike: the
        // source's SHA-256 is the image's.
        EXPECT_EQ(json(dir.file("kind.dr2"), ".source.sha256"), sha256_hex(image) + "\n");
    }
}

// A file entry that fails its check: a read error of that file at byte 0, with the reader's
// warning; the other files are tested.
TEST_F(UdfTester, AFileEntryThatFailsItsCheckIsAReadErrorOfThatFile) {
    UdfImageOptions o;
    for (const char* name : {"bad.bin", "good.bin"}) {
        UdfItem it;
        it.path = name;
        it.data = std::string(3000, name[0]);
        o.items.push_back(it);
    }
    UdfImage img = udf_image(o);
    img.bytes[size_t(img.entry.at("bad.bin")) * SECTOR + 100] ^= 0x55; // its CRC fails
    write_file(dir.file("bad.img"), img.bytes);
    RunResult r = dravik({"-q", "bad.img", "bad.dr2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("bad.bin: read failed at byte 0: Input/output error"), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err; // and the warning
    EXPECT_EQ(json(dir.file("bad.dr2"), R"jq([.records[] | "\(.name) \(.outcome) \(.reason) )jq"
                                        R"jq(\(.errno)"] | join(","))jq"),
              "bad.bin failed Read fault 5,good.bin passed null null\n");
}

// After a lost drive the UDF disc is known by its primary volume descriptor (sector 16 of a
// UDF-only disc holds no volume descriptor): the same disc lets the test go on, another stops it
// at the next file, not at another name of the file lost (a hard link).
TEST_F(UdfTester, TheSameUdfDiscIsKnownAfterALostDrive) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    make_tree(dir.file("tree"),
              {{"A.BIN", "", 5000}, {"B.BIN", "", 300000}, {"B2.BIN", "b"}, {"C.BIN", "c"}});
    write_file(dir.file("disc.iso"),
               udf_link(udf_only(read_file(genisoimage(dir.file("tree"), dir.file("made.iso")))),
                        "B2.BIN", "B.BIN"));
    make_tree(dir.file("other"), {{"X.BIN", "another disc"}});
    write_file(dir.file("other.iso"),
               udf_only(read_file(
                   genisoimage(dir.file("other"), dir.file("made2.iso"), {"-V", "OTHER_DISC"}))));
    fs::create_directory(dir.file("mnt"));
    RunResult r = dravik({"-q", "-n", "disc.iso", "scan.dr2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string b_at = std::to_string(
        std::stoull(json(dir.file("scan.dr2"), ".records[1].first_sector")) * SECTOR);
    struct Case {
        const char* what;
        std::string rules;
        std::string outcomes;
        const char* says;
    };
    const Case cases[] = {
        {"the same disc", "lostat /disc.iso " + b_at + " 1", "passed,failed,failed,passed",
         "the same disc answers again"},
        {"another disc", "lostat /disc.iso " + b_at + " 1 " + dir.file("other.iso"),
         "passed,failed,failed,stopped", "another disc answers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultFs mount(dir.file("disc.iso"), dir.file("mnt"));
        ASSERT_TRUE(mount.ok()) << mount.messages();
        mount.set_rules(c.rules + "\n");
        std::remove(dir.file("lost.dr2").c_str());
        r = dravik({"-q", "-w", "10", "mnt/disc.iso", "lost.dr2"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(json(dir.file("lost.dr2"), "[.records[].outcome] | join(\",\")"),
                  c.outcomes + "\n");
    }
}

} // namespace
