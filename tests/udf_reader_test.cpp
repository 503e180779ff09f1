// The UDF reader on images made by genisoimage, pycdlib and mkudffs and on images the test writer
// builds for every kind of partition: the tree against what 7z lists, the sectors read, and
// images edited byte by byte for every kind of damage.
#include "tester/udf_reader.h"
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t SECTOR = CD_SECTOR_SIZE;

struct Reading {
    int rc = -1;
    std::string error;
    UdfVolume volume;
    std::vector<std::pair<uint32_t, uint32_t>> reads; // (lba, count) as asked
};

Reading read_image(const std::string& image) {
    Reading r;
    uint64_t medium = image.size() / SECTOR;
    IsoBlockRead read = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        r.reads.push_back({lba, count});
        uint64_t at = uint64_t(lba) * SECTOR;
        if (at >= image.size()) return 0;
        size_t n = std::min<uint64_t>(uint64_t(count) * SECTOR, image.size() - at) / SECTOR;
        std::memcpy(buf, image.data() + at, n * SECTOR);
        return ssize_t(n);
    };
    r.rc = udf_read_volume(read, medium, r.volume, r.error);
    return r;
}

std::string node_path(const UdfVolume& v, uint32_t n) {
    std::string path;
    for (; n != 0; n = v.nodes[n].parent) path = "/" + v.nodes[n].name + path;
    return path;
}

// A file's content read through its extents.
std::string content(const std::string& image, const UdfNode& n) {
    if (n.extents.empty()) return n.embedded;
    std::string out;
    for (const UdfExtent& e : n.extents)
        out += e.zeros ? std::string(e.length, '\0')
                       : image.substr(size_t(e.sector) * SECTOR, e.length);
    return out;
}

// "/path size" of every file and "/path/" of every folder, sorted.
std::vector<std::string> tree_lines(const UdfVolume& v) {
    std::vector<std::string> lines;
    for (uint32_t n = 1; n < v.nodes.size(); ++n)
        lines.push_back(node_path(v, n) +
                        (v.nodes[n].dir ? "/" : " " + std::to_string(v.nodes[n].size)));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The same lines from what `7z l -slt` lists of `image`.
std::vector<std::string> seven_zip_lines(const std::string& image) {
    RunResult r = run_program(find_on_path("7z"), {"l", "-slt", "-tudf", image});
    std::vector<std::string> lines;
    std::string path, size;
    bool folder = false, in_list = false;
    auto flush = [&] {
        if (!path.empty()) lines.push_back("/" + path + (folder ? "/" : " " + size));
        path.clear();
        size = "0";
        folder = false;
    };
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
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
    flush();
    std::sort(lines.begin(), lines.end());
    return lines;
}

RunOptions utf8_locale() {
    RunOptions o;
    o.env["LC_ALL"] = "C.UTF-8";
    return o;
}

class UdfImages : public ::testing::Test {
  protected:
    void SetUp() override {
        if (find_on_path("genisoimage").empty()) GTEST_SKIP() << "needs genisoimage";
    }
    std::string tree() {
        std::string t = dir_.file("tree");
        fs::create_directories(t + "/sub/deep");
        fs::create_directories(t + "/empty");
        write_file(t + "/a.txt", "hello");
        std::string big;
        for (int i = 0; i < 100000; ++i) big += char('a' + i % 23);
        write_file(t + "/sub/big.bin", big);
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
    EXPECT_EQ(r.volume.warnings, std::vector<std::string>{});
    EXPECT_EQ(r.volume.revision, 0x0102);
    EXPECT_EQ(r.volume.maker, "*genisoimage");
    EXPECT_EQ(r.volume.label, "Bridge Label");
    std::vector<std::string> expect{"/a.txt 5",
                                    "/empty/",
                                    "/sub/",
                                    "/sub/big.bin 100000",
                                    "/sub/deep/",
                                    "/sub/deep/\xc3\x9cn\xc3\xaf"
                                    "code.txt 1",
                                    "/zero 0"};
    EXPECT_EQ(tree_lines(r.volume), expect);
    if (!find_on_path("7z").empty()) EXPECT_EQ(tree_lines(r.volume), seven_zip_lines(iso));
    for (uint32_t n = 1; n < r.volume.nodes.size(); ++n) {
        const UdfNode& node = r.volume.nodes[n];
        if (node.dir) continue;
        EXPECT_EQ(content(image, node), read_file(dir_.file("tree") + node_path(r.volume, n)))
            << node_path(r.volume, n);
    }
}

} // namespace
