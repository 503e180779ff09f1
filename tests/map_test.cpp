// The map: outcomes, places on the disc, joined runs, the fallback without places, the speed
// curve, text that must stay valid XML, and the write that never replaces anything but a map.
#include "app/map.h"

#include "platform/fs.h"
#include "platform/le.h"
#include "tests/support/disc_tree.h"
#include "tests/support/fault_fs.h"
#include "tests/support/iso_edit.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const std::string EXE = DRAVIKLOG_EXE;
const std::string DRAVIK = DRAVIK_EXE;
constexpr uint16_t PASSED = FR_TESTED;
// The low bits carry an error code: with FR_BAD set, 4 makes the outcome a CRC error and 0x0B a
// read error.
constexpr uint16_t READ_FAULT = FR_TESTED | FR_BAD | 0x0B;
constexpr uint16_t CRC = FR_TESTED | FR_BAD | 4;

// The disc's geometry as the map draws it: the data area from radius 100 to 265 about (305, 355).
constexpr double CX = 305, CY = 355, R_DATA = 100, R_RIM = 265;

struct Entry {
    std::string path;
    uint64_t size;
    uint16_t flags;
    uint32_t sector = EXT_NO_SECTOR;
    uint64_t bytes_read = 0;
    uint32_t ms = 0;
    uint64_t medium = 0; // its data's bytes on the disc; 0 not known
};

// A result file of `entries`, with the extension unless `extension` is false; the descriptor's
// volume space size is `volume` sectors.
std::string result_bytes(const std::vector<Entry>& entries, bool extension = true,
                         uint32_t volume = 0, int64_t start = 0, int16_t offset = 0,
                         uint16_t run_bits = EXT_RUN_TO_END,
                         const std::string& maker = "MAKER & SONS") {
    ResultFileWriter w;
    w.set_time(HDR_START_TIME, 9, 5, 7);
    w.set_pvd_text(PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE, "MAP_DISC");
    w.set_pvd_text(PVD_PREPARER_ID, PVD_PREPARER_ID_SIZE, maker);
    w.set_pvd_text(PVD_CREATION_DATE, PVD_DATE_SIZE - 1, "2024031512300000");
    uint8_t* pvd = w.header.bytes + HDR_VOLUME_DESCRIPTOR;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    put_u32(pvd + 80, volume);
    for (const Entry& e : entries)
        w.add(e.path, int32_t(std::min<uint64_t>(e.size, INT32_MAX)), e.flags);
    std::string out = w.bytes();
    if (!extension) return out;
    ExtTotals t;
    t.file_blocks = uint32_t(entries.size());
    t.start = start;
    t.utc_offset = offset;
    t.run_bits = run_bits;
    auto add = [&](const ExtBlock& b) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    };
    add(ext_totals_block(t));
    for (size_t i = 0; i < entries.size(); ++i) {
        ExtFile f;
        f.number = int32_t(i + 1);
        f.size = entries[i].size;
        f.first_sector = entries[i].sector;
        f.bytes_read = entries[i].bytes_read;
        f.milliseconds = entries[i].ms;
        f.medium_bytes = entries[i].medium;
        add(ext_file_block(f));
    }
    return out;
}

std::string map_of(const std::string& bytes) {
    TempDir dir;
    std::string path = dir.path() + "/r.dr2";
    write_file(path, bytes);
    MapInput in;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After a failed read the map is still drawn from whatever `in` holds, and the test is already
    // marked as failed.
    EXPECT_TRUE(map_read(path.c_str(), in, error)) << error;
    return map_svg(in);
}

struct ShapeSeen {
    // The sector is empty when the shape carries no data-sector, which is how a file without a
    // known place appears.
    std::string number, outcome, sector, d;
};
std::vector<ShapeSeen> shapes(const std::string& svg) {
    // The groups are the path, the sector, the number and the outcome. The attributes must stand
    // in just this order in the document, so moving one in the map's writer makes shapes() find
    // nothing. The result keeps document order, in which later shapes are painted over earlier
    // ones.
    static const std::regex re(R"re(<path d="([^"]*)"(?: stroke="[^"]*" stroke-width="[^"]*")?)re"
                               R"re((?: data-sector="(\d+)")? data-number="([^"]+)" )re"
                               R"re(data-outcome="([^"]+)")re");
    std::vector<ShapeSeen> out;
    for (std::sregex_iterator it(svg.begin(), svg.end(), re), end; it != end; ++it)
        out.push_back({(*it)[3], (*it)[4], (*it)[2], (*it)[1]});
    return out;
}
// The pointer leads into `all`, so that vector must outlive it; null means no shape has this
// number.
const ShapeSeen* shape_of(const std::vector<ShapeSeen>& all, const std::string& number) {
    for (const ShapeSeen& s : all)
        if (s.number == number) return &s;
    return nullptr;
}

// The points of a path, as distances from the disc's centre.
std::vector<double> radii(const std::string& d) {
    // Only points that follow an M or an L are taken. The end point of an arc stands behind the
    // arc's own parameters and is left out.
    static const std::regex re(R"([ML](-?[\d.]+) (-?[\d.]+))");
    std::vector<double> out;
    for (std::sregex_iterator it(d.begin(), d.end(), re), end; it != end; ++it)
        out.push_back(std::hypot(std::stod((*it)[1]) - CX, std::stod((*it)[2]) - CY));
    return out;
}
// The radius at which `sector` of `rim` lies when equal sectors take equal areas.
double radius_at(double sector, double rim) {
    // Area grows with the square of the radius, so the squares are interpolated. Halfway through
    // the disc this gives sqrt(10000 + 60225 / 2), about 200.3, and not the 182.5 midway between
    // the two radii.
    return std::sqrt(R_DATA * R_DATA + (R_RIM * R_RIM - R_DATA * R_DATA) * sector / rim);
}

// The sectors a shape covers: each band of a ring (outer arc from angle a0 to a1, then the inner
// edge back) holds the ring's sectors in proportion to its angle.
double sectors_drawn(const std::string& d, double rim) {
    static const std::regex band(R"(M(-?[\d.]+) (-?[\d.]+)A[^L]*L(-?[\d.]+) (-?[\d.]+)A)");
    const double gap = 0.3, width = (R_RIM - R_DATA) / 30;
    auto share = [&](double r) {
        return (r * r - R_DATA * R_DATA) / (R_RIM * R_RIM - R_DATA * R_DATA);
    };
    auto angle = [](double x, double y) {
        double a = std::atan2(x - CX, CY - y);
        return a < 0 ? a + 2 * M_PI : a;
    };
    double total = 0;
    for (std::sregex_iterator it(d.begin(), d.end(), band), end; it != end; ++it) {
        double x0 = std::stod((*it)[1]), y0 = std::stod((*it)[2]);
        double x1 = std::stod((*it)[3]), y1 = std::stod((*it)[4]);
        double inner = std::hypot(x1 - CX, y1 - CY) - gap;
        double a0 = angle(x0, y0), a1 = angle(x1, y1);
        if (a1 <= a0 + 1e-6) a1 += 2 * M_PI; // a half ring from beyond twelve o'clock
        total += (a1 - a0) / (2 * M_PI) * (share(inner + width) - share(inner)) * rim;
    }
    return total;
}

// The farthest that the middle of any arc of `svg` lies off its circle about the disc's centre,
// with the arc's centre found from its ends, radius and flags as a renderer finds it.
double worst_arc_off(const std::string& svg) {
    static const std::regex step(R"(([MLA])((?:-?[\d.]+ ?)+))");
    double worst = 0, x = 0, y = 0;
    for (std::sregex_iterator it(svg.begin(), svg.end(), step), end; it != end; ++it) {
        std::vector<double> v;
        std::istringstream in((*it)[2]);
        for (double n; in >> n;) v.push_back(n);
        if ((*it)[1] != "A") {
            if (v.size() == 2) x = v[0], y = v[1];
            continue;
        }
        if (v.size() != 7) continue;
        double r = v[0], x1 = v[5], y1 = v[6];
        bool large = v[3] == 1, sweep = v[4] == 1;
        double mx = (x + x1) / 2, my = (y + y1) / 2, half = std::hypot(x1 - x, y1 - y) / 2;
        r = std::max(r, half); // too small a radius is scaled up
        double h = std::sqrt(r * r - half * half);
        double nx = -(y1 - y) / (2 * half), ny = (x1 - x) / (2 * half);
        for (int side : {1, -1}) {
            double cx = mx + side * h * nx, cy = my + side * h * ny;
            double a0 = std::atan2(y - cy, x - cx), a1 = std::atan2(y1 - cy, x1 - cx);
            double turn = std::fmod((sweep ? a1 - a0 : a0 - a1) + 4 * M_PI, 2 * M_PI);
            if ((turn > M_PI) != large) continue;
            double mid = a0 + (sweep ? turn : -turn) / 2;
            double px = cx + r * std::cos(mid), py = cy + r * std::sin(mid);
            worst = std::max(worst, std::abs(std::hypot(px - CX, py - CY) - r));
            break;
        }
        x = x1, y = y1;
    }
    return worst;
}

// Whether xmllint takes the document as well-formed; skipped (true) without xmllint.
bool xml_ok(const std::string& svg) {
    std::string lint = find_on_path("xmllint");
    if (lint.empty()) return true;
    TempDir dir;
    write_file(dir.path() + "/m.svg", svg);
    return run_program(lint, {"--noout", dir.path() + "/m.svg"}).exit_code == 0;
}

} // namespace

TEST(Map, OutcomeOfTheFlags) {
    // Several cases set more than one flag to fix which one wins. Without FR_TESTED a file is
    // untested whatever else is set; among bad files, stopped comes before drive-lost, drive-lost
    // before not-open, and not-open before the error code.
    struct Case {
        uint16_t flags;
        const char* word;
    } cases[] = {
        {0, "untested"},
        {FR_BAD | FR_NOT_OPEN, "untested"},
        {FR_TESTED, "passed"},
        {FR_TESTED | FR_NOT_OPEN | FR_DRIVE_LOST | 4, "passed"}, // without FR_BAD, as the report
        {FR_TESTED | FR_STOPPED | FR_BAD | FR_DRIVE_LOST, "stopped"},
        {FR_TESTED | FR_BAD | FR_DRIVE_LOST | FR_NOT_OPEN, "drive-lost"},
        {FR_TESTED | FR_BAD | FR_NOT_OPEN | 4, "not-open"},
        {FR_TESTED | FR_BAD | 4, "crc-error"},
        {FR_TESTED | FR_BAD | 0x0B, "read-error"},
        {FR_TESTED | FR_BAD, "read-error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(map_outcome_word(map_outcome(c.flags)), c.word) << std::hex << c.flags;
}

TEST(Map, FilesLieAtTheirSectorsAndFailuresStandAlone) {
    // 10,000 sectors: passed files side by side join; a failed byte still shows as a mark.
    std::vector<Entry> e = {
        {"?:\\A\\ONE.DAT", 4096, PASSED, 40},
        {"?:\\A\\TWO.DAT", 3000, PASSED, 42},
        {"?:\\A\\THREE.DAT", 0, PASSED, 44},
        {"?:\\A\\BAD.DAT", 1, READ_FAULT, 5000},
        {"?:\\A\\FOUR.DAT", 2048, PASSED, 5001},
        {"?:\\A\\FIVE.DAT", 2048, PASSED, 9000}, // not beside FOUR
        {"?:\\A\\SUM.DAT", 20480, CRC, 9980},
        {"?:\\A\\LATER.DAT", 2048, 0, 9990},
        {"?:\\A\\LATER2.DAT", 2048, 0, 9991},
    };
    std::string svg = map_of(result_bytes(e, true, 10000));
    ASSERT_TRUE(xml_ok(svg));
    std::vector<ShapeSeen> all = shapes(svg);
    ASSERT_EQ(all.size(), 6u);
    struct Want {
        const char* number;
        const char* outcome;
        const char* sector;
    } want[] = {{"1-3", "passed", "40"},    {"5", "passed", "5001"},
                {"6", "passed", "9000"},    {"8-9", "untested", "9990"},
                {"7", "crc-error", "9980"}, {"4", "read-error", "5000"}};
    // Drawn from the bottom up: untested, passed, ..., read errors last.
    for (const Want& w : want) {
        const ShapeSeen* s = shape_of(all, w.number);
        ASSERT_TRUE(s) << w.number;
        EXPECT_EQ(s->outcome, w.outcome) << w.number;
        EXPECT_EQ(s->sector, w.sector) << w.number;
    }
    EXPECT_EQ(all.back().number, "4");

    // The failed byte halfway lies at the radius of half the area, and is a visible mark.
    std::vector<double> bad = radii(shape_of(all, "4")->d);
    ASSERT_FALSE(bad.empty());
    for (double r : bad) EXPECT_NEAR(r, radius_at(5000, 10000), 5.0);
    EXPECT_NE(svg.find("data-sector=\"5000\" data-number=\"4\""), std::string::npos);
    std::vector<double> crc = radii(shape_of(all, "7")->d);
    for (double r : crc) EXPECT_NEAR(r, radius_at(9985, 10000), 5.0);
    static const std::regex mark(R"(M(-?[\d.]+) (-?[\d.]+)A[^L]*? (-?[\d.]+) (-?[\d.]+)L)");
    std::smatch m;
    std::string d = shape_of(all, "4")->d;
    ASSERT_TRUE(std::regex_search(d, m, mark));
    EXPECT_GE(std::hypot(std::stod(m[3]) - std::stod(m[1]), std::stod(m[4]) - std::stod(m[2])),
              5.0);
    // Every failed file is outlined, the passed ones are not.
    EXPECT_NE(svg.find("stroke=\"#000\" stroke-width=\"0.5\" data-sector=\"9980\""),
              std::string::npos);
    EXPECT_EQ(svg.find("stroke-width=\"0.5\" data-sector=\"40\""), std::string::npos);

    // Sizes in the report's notation.
    EXPECT_NE(svg.find("<title>A/ONE.DAT to A/THREE.DAT: 3 files, 6k, passed</title>"),
              std::string::npos);
    EXPECT_NE(svg.find("read error: 1 file, 1b"), std::string::npos);
    EXPECT_NE(svg.find("passed: 5 files, 10k"), std::string::npos);
    EXPECT_NE(svg.find("system area and folders"), std::string::npos);
    EXPECT_EQ(svg.find("are not known"), std::string::npos);
}

TEST(Map, EveryArcKeepsToItsRing) {
    // Files of a few sectors to nearly two rings, side by side, on small and large discs: with
    // its ends rounded to a tenth of a pixel, no arc strays from its ring.
    for (uint32_t rim : {400u, 10'000u, 2'300'000u}) {
        std::vector<Entry> e;
        uint32_t at = 20;
        for (int i = 0; at < rim; ++i) {
            uint32_t sectors = rim / 30 * (i % 7) / 3 + 1 + uint32_t(i * 37 % 11);
            e.push_back(
                {"?:\\F" + std::to_string(i), uint64_t(sectors) * 2048, i % 2 ? CRC : PASSED, at});
            at += sectors;
        }
        std::string svg = map_of(result_bytes(e, true, rim));
        EXPECT_LT(worst_arc_off(svg), 0.2) << rim;
    }
}

TEST(Map, TheLegendTellsTheSectorsOutsideFilesWhereEveryOneWasRead) {
    std::vector<Entry> e = {{"?:\\A", 20480, PASSED, 30}};
    MapInput in;
    std::string error;
    TempDir dir;
    write_file(dir.file("r.dr2"), result_bytes(e, true, 100));
    ASSERT_TRUE(map_read(dir.file("r.dr2").c_str(), in, error)) << error;
    in.ranges = {{0, 16, EXT_AREA_SYSTEM},
                 {16, 14, EXT_AREA_GAP},
                 {40, 1, EXT_AREA_GAP, EXT_RANGE_UNREADABLE, 5},
                 {41, 59, EXT_AREA_AFTER_VOLUME},
                 {100, 412, EXT_AREA_AFTER_VOLUME, EXT_RANGE_DIFFERS}};
    std::string svg = map_svg(in);
    EXPECT_NE(svg.find(">outside files, read: 178k</text>"), std::string::npos); // 89 sectors
    EXPECT_NE(svg.find(">outside files, unreadable: 1 sector</text>"), std::string::npos);
    EXPECT_NE(svg.find(">outside files, differ from the image: 412 sectors</text>"),
              std::string::npos);
    EXPECT_EQ(svg.find("system area and folders"), std::string::npos);
    in.ranges.resize(2); // all read: no lines of failures
    svg = map_svg(in);
    EXPECT_NE(svg.find(">outside files, read: 60k</text>"), std::string::npos);
    EXPECT_EQ(svg.find("unreadable"), std::string::npos);
    EXPECT_EQ(svg.find("differ from"), std::string::npos);
}

TEST(Map, WithoutPlacesTheFilesFollowInTestOrder) {
    std::vector<Entry> e = {
        {"?:\\ONE", 1 << 20, PASSED},
        {"?:\\TWO", 1 << 20, PASSED},
        {"?:\\BAD", 1 << 20, READ_FAULT},
        {"?:\\THREE", 1 << 20, PASSED},
    };
    // A file without the extension and one whose blocks name no sector must lead to the same
    // fallback.
    for (bool extension : {false, true}) {
        std::string svg = map_of(result_bytes(e, extension));
        ASSERT_TRUE(xml_ok(svg));
        EXPECT_NE(svg.find(">The places of the files on the disc are not known.</text>"),
                  std::string::npos);
        EXPECT_EQ(svg.find("data-sector="), std::string::npos);
        std::vector<ShapeSeen> all = shapes(svg);
        // The failed third file breaks the run, so the passed ones show as 1-2 and 4.
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(shape_of(all, "1-2")->outcome, "passed");
        EXPECT_EQ(shape_of(all, "4")->outcome, "passed");
        // The third megabyte of four: between half and three quarters of the area.
        for (double r : radii(shape_of(all, "3")->d)) {
            // The allowed band runs from about 200.3 to 234.9, with 5 units to spare on either
            // side.
            EXPECT_GE(r, radius_at(2, 4) - 5);
            EXPECT_LE(r, radius_at(3, 4) + 5);
        }
    }
}

TEST(Map, FilesWithoutAPlaceFollowTheLastPlacedOne) {
    // Empty files without a place stand where the record before them ends (joining its run);
    // a file with data but no place follows the rim, and the map says so.
    std::vector<Entry> e = {
        {"?:\\A", 204800, PASSED, 50},  {"?:\\EMPTY", 0, PASSED},
        {"?:\\B", 204800, PASSED, 150}, {"?:\\LOST", 0, FR_TESTED | FR_BAD | FR_DRIVE_LOST | 2},
        {"?:\\C", 4096, READ_FAULT},
    };
    std::string svg = map_of(result_bytes(e, true, 250));
    ASSERT_TRUE(xml_ok(svg));
    EXPECT_NE(svg.find("The place of 1 file is not known; it follows the last file."),
              std::string::npos);
    std::vector<ShapeSeen> all = shapes(svg);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(shape_of(all, "1-3")->sector, "50");
    for (const char* number : {"4", "5"}) {
        const ShapeSeen* s = shape_of(all, number);
        ASSERT_TRUE(s) << number;
        EXPECT_EQ(s->outcome, number[0] == '4' ? "drive-lost" : "read-error");
        EXPECT_EQ(s->sector, "");
        for (double r : radii(s->d)) EXPECT_NEAR(r, R_RIM, 6.0); // on the last ring
    }
}

TEST(Map, TitleShowsTheDiscAndTheDateOfTheTest) {
    // 2026-12-24 08:05:07 UTC, an hour east of it.
    std::string svg = map_of(result_bytes({{"?:\\X", 10, PASSED, 20}}, true, 100, 1798099507, 60));
    EXPECT_NE(svg.find(">MAP_DISC</text>"), std::string::npos);
    EXPECT_NE(svg.find(">Maker: MAKER &amp; SONS</text>"), std::string::npos);
    EXPECT_NE(svg.find(">Created: 2024-03-15 12:30:00+00:00 \u00b7 Tested: 2026-12-24 09:05:07 "
                       "\u00b7 1 file, 10b, 100 sectors from hub to rim<"),
              std::string::npos);
    EXPECT_EQ(svg.find("The test"), std::string::npos);
    std::string old = map_of(result_bytes({{"?:\\X", 10, PASSED}}, false));
    EXPECT_NE(old.find("Tested: 9:05:07 "), std::string::npos);

    // The title's lines stay inside the picture whatever their characters (at most one font
    // size wide each): a maker text of 80 of the widest letters gets a smaller font, a folder's
    // name of 300 is cut with "...".
    static const std::regex text_line(
        R"re(<text x="20" y="[\d.]+" font-size="(\d+)"[^>]*>([^<]*)<)re");
    auto widest = [](const std::string& svg) {
        double most = 0;
        for (std::sregex_iterator it(svg.begin(), svg.end(), text_line), end; it != end; ++it) {
            std::string text = (*it)[2];
            // The disc's own texts, which may hold any character: the heading and the maker.
            if (std::stoi((*it)[1]) < 14 && text.rfind("Maker: ", 0) != 0) continue;
            size_t chars = 0;
            for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            most = std::max(most, double(chars) * std::stoi((*it)[1]));
        }
        return most;
    };
    std::string wide = map_of(result_bytes({{"?:\\X", 10, PASSED, 20}}, true, 100, 0, 0,
                                           EXT_RUN_TO_END, std::string(80, 'W')));
    EXPECT_NE(wide.find(">Maker: " + std::string(80, 'W') + "</text>"), std::string::npos);
    EXPECT_LE(widest(wide), 960);
    MapInput folder;
    folder.files.push_back({1, "A", 10, EXT_NO_SECTOR, MapOutcome::passed, 10, 20});
    folder.folder = std::string(299, 'F') + "\u00e9";
    std::string long_name = map_svg(folder);
    EXPECT_NE(long_name.find("FFF...</text>"), std::string::npos);
    EXPECT_LE(widest(long_name), 960);
}

TEST(Map, ATestThatDidNotEndSaysSoUnderTheTitle) {
    std::vector<Entry> e = {{"?:\\A", 10, PASSED, 20},
                            {"?:\\B", 10, FR_TESTED | FR_BAD | FR_STOPPED, 21},
                            {"?:\\C", 10, 0, 22},
                            {"?:\\D", 10, 0, 23}};
    const struct {
        uint16_t bits;
        const char* line; // "" for none
    } cases[] = {
        {0, "The test did not end: 3 files not tested."},
        {EXT_RUN_SIGNAL, "The test was stopped by a signal: 3 files not tested."},
        {EXT_RUN_TO_END, ""},
    };
    for (const auto& c : cases) {
        std::string svg = map_of(result_bytes(e, true, 100, 0, 0, c.bits));
        ASSERT_TRUE(xml_ok(svg));
        if (*c.line)
            EXPECT_NE(svg.find(std::string(">") + c.line + "</text>"), std::string::npos) << c.bits;
        else
            EXPECT_EQ(svg.find("The test"), std::string::npos);
    }
    // Without the extension nothing tells how the run ended: no line.
    EXPECT_EQ(map_of(result_bytes(e, false)).find("The test"), std::string::npos);
}

// sRGB (0-255) to CIE L*a*b* (D65) as a reader with deuteranopia sees it: the colour made linear,
// the simulation's matrix of full severity on linear RGB, then XYZ and Lab.
std::array<double, 3> deuteranope_lab(const std::string& hex) {
    double rgb[3];
    for (int i = 0; i < 3; ++i) {
        double c = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
        rgb[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    const double sim[3][3] = {{0.367322, 0.860646, -0.227968},
                              {0.280085, 0.672501, 0.047413},
                              {-0.011820, 0.042940, 0.968881}};
    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = std::clamp(sim[i][0] * rgb[0] + sim[i][1] * rgb[1] + sim[i][2] * rgb[2], 0.0, 1.0);
    double x = (0.4124 * v[0] + 0.3576 * v[1] + 0.1805 * v[2]) / 0.95047;
    double y = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
    double z = (0.0193 * v[0] + 0.1192 * v[1] + 0.9505 * v[2]) / 1.08883;
    auto f = [](double t) {
        return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
    };
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

double delta_e(const std::string& a, const std::string& b) {
    std::array<double, 3> p = deuteranope_lab(a), q = deuteranope_lab(b);
    return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

// A PNG of 8-bit RGB or RGBA without interlace, as RGB bytes; empty when it is none.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
Picture png_pixels(const std::string& png) {
    Picture p;
    std::string idat;
    int channels = 0;
    for (size_t at = 8; at + 12 <= png.size();) {
        auto u32 = [&](size_t o) {
            const auto* b = reinterpret_cast<const uint8_t*>(png.data() + o);
            return uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
        };
        uint32_t len = u32(at);
        std::string type = png.substr(at + 4, 4);
        if (at + 12 + len > png.size()) return {};
        if (type == "IHDR") {
            p.width = int(u32(at + 8));
            p.height = int(u32(at + 12));
            channels = png[at + 17] == 6 ? 4 : png[at + 17] == 2 ? 3 : 0;
            if (png[at + 16] != 8 || png[at + 20] != 0) channels = 0;
        } else if (type == "IDAT") {
            idat += png.substr(at + 8, len);
        }
        at += 12 + len;
    }
    if (channels == 0) return {};
    size_t stride = size_t(p.width) * channels;
    std::vector<uint8_t> raw((stride + 1) * p.height);
    uLongf raw_size = raw.size();
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()),
                   idat.size()) != Z_OK)
        return {};
    std::vector<uint8_t> prev(stride, 0), row(stride);
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* in = raw.data() + y * (stride + 1);
        for (size_t x = 0; x < stride; ++x) {
            int a = x >= size_t(channels) ? row[x - channels] : 0, b = prev[x];
            int c = x >= size_t(channels) ? prev[x - channels] : 0;
            int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            int predict[] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
            row[x] = uint8_t(in[1 + x] + (in[0] < 5 ? predict[in[0]] : 0));
        }
        for (int x = 0; x < p.width; ++x)
            p.rgb.insert(p.rgb.end(), row.begin() + x * channels, row.begin() + x * channels + 3);
        prev = row;
    }
    return p;
}

// Whether the picture holds a block of 3 x 3 pixels all of the colour `hex`.
bool has_block_of(const Picture& p, const std::string& hex) {
    uint8_t want[3];
    for (int i = 0; i < 3; ++i) want[i] = uint8_t(std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16));
    auto is = [&](int x, int y) {
        return std::memcmp(&p.rgb[(size_t(y) * p.width + x) * 3], want, 3) == 0;
    };
    for (int y = 0; y + 2 < p.height; ++y)
        for (int x = 0; x + 2 < p.width; ++x) {
            bool all = true;
            for (int k = 0; k < 9 && all; ++k) all = is(x + k % 3, y + k / 3);
            if (all) return true;
        }
    return false;
}

TEST(Map, AFailedFileOfAFewKilobytesIsAMarkOfItsOwnColour) {
    std::string rsvg = find_on_path("rsvg-convert");
    if (rsvg.empty()) GTEST_SKIP() << "needs rsvg-convert (librsvg2-bin)";
    // A DVD of 2,300,000 sectors: a 3 kB file is a thousandth of a pixel along its ring. Each
    // failure has a colour of its own; one lies at the hub, one where a ring ends, one at the rim.
    std::vector<Entry> e = {
        {"?:\\LOW", 3000, CRC, 10},
        {"?:\\A", 2'000'000'000, PASSED, 12},
        {"?:\\MID", 3000, READ_FAULT, 1'150'000},
        {"?:\\B", 2'000'000'000, PASSED, 1'150'002},
        {"?:\\RIM", 3000, FR_TESTED | FR_BAD | FR_NOT_OPEN, 2'299'998},
    };
    TempDir dir;
    // The legend's swatches hold the colours too: without them only the marks are left.
    std::string svg = std::regex_replace(map_of(result_bytes(e, true, 2'300'000)),
                                         std::regex("<rect [^>]*height=\"14\"[^>]*/>"), "");
    write_file(dir.file("m.svg"), svg);
    ASSERT_EQ(
        run_program(rsvg, {"-w", "1000", dir.file("m.svg"), "-o", dir.file("m.png")}).exit_code, 0);
    Picture p = png_pixels(read_file(dir.file("m.png")));
    ASSERT_EQ(p.width, 1000);

    for (const char* colour : {"#aa00ff", "#d50000", "#ff8f00"})
        EXPECT_TRUE(has_block_of(p, colour)) << colour;
    EXPECT_FALSE(has_block_of(p, "#3e2723")); // no drive lost: the search finds only what is there
}

TEST(Map, OutcomeColoursStayApartForAReaderWithoutGreenCones) {
    // The simulation itself: red and green, far apart for most readers, come close.
    EXPECT_LT(delta_e("#ff0000", "#7f8f00"), 10);
    EXPECT_GT(delta_e("#ff0000", "#0000ff"), 50);

    std::string svg = map_of(result_bytes({{"?:\\X", 10, PASSED, 20}}, true, 100));
    static const std::regex swatch(R"re(<rect [^>]*height="14" fill="(#[0-9a-f]{6})")re");
    std::vector<std::string> fills;
    for (std::sregex_iterator it(svg.begin(), svg.end(), swatch), end; it != end; ++it)
        fills.push_back((*it)[1]);
    ASSERT_EQ(fills.size(), MAP_OUTCOMES + 1); // and the system area's grey
    fills.pop_back();
    for (size_t i = 0; i < fills.size(); ++i)
        for (size_t j = i + 1; j < fills.size(); ++j)
            EXPECT_GE(delta_e(fills[i], fills[j]), 10) << fills[i] << " " << fills[j];
    // "not tested" against the disc's unused space.
    static const std::regex unused(R"re(<circle [^>]* fill="(#[0-9a-f]{6})" stroke="#bbb")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, unused));
    EXPECT_GE(delta_e(fills[size_t(MapOutcome::untested)], m[1]), 10);
}

TEST(Map, NamesStayValidXml) {
    std::vector<Entry> e = {{"?:\\A&B\\<C>\"D\x01\x82.TXT", 10, READ_FAULT, 20}};
    std::string bytes = result_bytes(e, true, 100);
    for (const ExtBlock& b : ext_name_blocks(1, "bad\xff\xfe utf8 \xed\xa0\x80 \x1b[0m"))
        bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    std::string named = map_of(bytes);
    EXPECT_TRUE(xml_ok(named));
    EXPECT_NE(named.find("<title>bad?? utf8 ??? ?[0m, 10b, read error</title>"), std::string::npos);
    std::string plain = map_of(result_bytes(e, true, 100));
    EXPECT_TRUE(xml_ok(plain));
    EXPECT_NE(plain.find("<title>A&amp;B/&lt;C&gt;&quot;D?\u00e9.TXT, 10b"), std::string::npos);
}

TEST(Map, ReadSpeedCurveWithGapsAndCdSpeed) {
    // A CD: two read stretches with an untested one between them (a gap in the curve).
    std::vector<Entry> cd = {
        {"?:\\A", 70'000'000, PASSED, 100, 70'000'000, 10'000}, // 7 MB/s
        {"?:\\B", 70'000'000, 0, 40'000},
        {"?:\\C", 70'000'000, READ_FAULT, 80'000, 35'000'000, 10'000},
    };
    std::string svg = map_of(result_bytes(cd, true, 300'000));
    static const std::regex curve(R"re(<path fill="none" stroke="#1565c0"[^>]* d="([^"]*)")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, curve));
    std::string d = m[1];
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 2);
    EXPECT_NE(svg.find(">48x</text>"), std::string::npos);
    EXPECT_NE(svg.find(">MB/s</text>"), std::string::npos);

    // A DVD-sized volume has no CD speed; a result file without times says so.
    std::vector<Entry> dvd = {{"?:\\A", 4'000'000'000ull, PASSED, 100, 4'000'000'000ull, 400'000}};
    std::string big = map_of(result_bytes(dvd, true, 2'300'000));
    EXPECT_EQ(big.find("48x"), std::string::npos);
    EXPECT_NE(big.find("place on the disc (GB)"), std::string::npos);
    EXPECT_NE(map_of(result_bytes(cd, false)).find("The result file holds no read times."),
              std::string::npos);
    // A folder: no descriptor, no CD speed; a stretch read in a few milliseconds from the page
    // cache is no measured speed and leaves a gap. Its name, where given, is the title.
    MapInput folder;
    folder.folder = "My Photos";
    for (int i = 0; i < 4; ++i)
        folder.files.push_back({i + 1, "F" + std::to_string(i), 50'000'000, EXT_NO_SECTOR,
                                MapOutcome::passed, 50'000'000, uint32_t(i == 1 ? 3 : 2000)});
    std::string fast = map_svg(folder);
    ASSERT_TRUE(std::regex_search(fast, m, curve));
    d = m[1];
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 2) << d;
    EXPECT_EQ(fast.find(">CD</text>"), std::string::npos);
    EXPECT_EQ(fast.find(">12x</text>"), std::string::npos);
    EXPECT_NE(fast.find("<title>Map of My Photos</title>"), std::string::npos);
    EXPECT_NE(fast.find(">My Photos</text>"), std::string::npos);
    EXPECT_EQ(fast.find("Maker:"), std::string::npos);
    EXPECT_NE(fast.find(">A folder's files have no places on a disc: they follow</text>"),
              std::string::npos);
    for (MapFile& f : folder.files) f.milliseconds = 1;
    EXPECT_NE(map_svg(folder).find("The reads took too little time to measure."),
              std::string::npos);
}

TEST(Map, ACompressedFileLiesOverItsBytesOnTheDiscAndIsTimedInThem) {
    // Files of 70 MB stored in 7 MB, read whole and half in 0.7 MB/s of the disc's bytes; a file
    // of an older tester (no bytes on the disc) over its size, read at the same speed.
    std::vector<Entry> e = {
        {"?:\\WHOLE.Z", 70'000'000, PASSED, 100, 70'000'000, 10'000, 7'000'000},
        {"?:\\HALF.Z", 70'000'000, READ_FAULT, 50'000, 35'000'000, 5'000, 7'000'000},
        {"?:\\OLD", 7'000'000, PASSED, 90'000, 7'000'000, 10'000},
    };
    std::string svg = map_of(result_bytes(e, true, 100'000));
    std::vector<ShapeSeen> all = shapes(svg);
    ASSERT_EQ(all.size(), 3u);
    const double rim = 100'000, stored = std::ceil(7e6 / 2048);
    EXPECT_NEAR(sectors_drawn(shape_of(all, "1")->d, rim), stored, 2);
    EXPECT_NEAR(sectors_drawn(shape_of(all, "2")->d, rim), stored, 2);
    EXPECT_NEAR(sectors_drawn(shape_of(all, "3")->d, rim), stored, 2);
    EXPECT_NE(svg.find(", 100,000 sectors from hub to rim"), std::string::npos);
    EXPECT_NE(svg.find("<title>WHOLE.Z, 66.7M (6.6M on the disc), passed</title>"),
              std::string::npos);

    static const std::regex curve(R"re(<path fill="none" stroke="#1565c0"[^>]* d="([^"]*)")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, curve));
    std::string d = m[1];
    static const std::regex step(R"([ML][\d.]+ ([\d.]+)H)");
    int steps = 0;
    for (std::sregex_iterator it(d.begin(), d.end(), step), end; it != end; ++it, ++steps)
        EXPECT_EQ((*it)[1], "140") << d; // 0.7 of a scale to 0.8 MB/s: 315 - 0.7 / 0.8 * 200
    EXPECT_GT(steps, 0);
    EXPECT_NE(svg.find(">0.8</text>"), std::string::npos);
}

// The tester's map of an image whose one file xorriso stored compressed: the file lies from its
// extent's first sector over the sectors of its compressed bytes, and the rim stays the image's
// end rather than the end of the content's size.
TEST(Map, TheTesterDrawsACompressedFileOverItsCompressedExtent) {
    if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
    TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 2'000'000; ++i) text += "line " + std::to_string(i) + "\n";
    make_tree(dir.file("tree"), {{"BIG.TXT", text}});
    RunResult x = run_program(find_on_path("xorriso"),
                              {"-outdev", dir.file("z.iso"), "-zisofs", "level=6", "-map",
                               dir.file("tree"), "/", "-set_filter_r", "--zisofs", "/", "--"});
    ASSERT_EQ(x.exit_code, 0) << x.err;
    std::string image = read_file(dir.file("z.iso"));
    size_t record = iso_record_of(image, "BIG.TXT;1");
    ASSERT_NE(record, std::string::npos);
    uint32_t lba = iso_u32_at(image, record + 2), stored = iso_u32_at(image, record + 10);
    const uint64_t rim = image.size() / 2048; // every sector read: to the image's end
    ASSERT_LT(stored * 3ull, text.size()) << "xorriso did not compress the file";

    RunResult r = run_program(
        DRAVIK, {"-q", "--map", dir.file("m.svg"), dir.file("z.iso"), dir.file("r.dr2")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string svg = read_file(dir.file("m.svg"));
    std::vector<ShapeSeen> all = shapes(svg);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].sector, std::to_string(lba));
    EXPECT_NEAR(sectors_drawn(all[0].d, double(rim)), std::ceil(stored / 2048.0), 0.5);
    EXPECT_NE(svg.find(", " + std::to_string(rim) + " sectors from hub to rim"), std::string::npos);

    // draviklog --json gives the bytes on the disc beside the content's size.
    RunResult json = run_program(EXE, {"--json", dir.file("r.dr2")});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("\"size\": " + std::to_string(text.size()) + ","), std::string::npos);
    EXPECT_NE(json.out.find("\"medium_bytes\": " + std::to_string(stored) + "}"), std::string::npos)
        << json.out;
}

// A folder's test is titled with the folder's name, however the folder was named to the tester.
TEST(Map, AFolderTestIsTitledWithTheFolderName) {
    TempDir dir;
    make_tree(dir.file("My Photos"), {{"A.JPG", "a"}, {"B/C.JPG", "c"}});
    struct Case {
        std::string cwd, source;
    } cases[] = {{"", dir.file("My Photos/")}, {dir.file("My Photos/B"), ".."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        RunOptions o;
        o.cwd = c.cwd;
        std::remove(dir.file("r.dr2").c_str());
        RunResult r =
            run_program(DRAVIK, {"-q", "--map", dir.file("m.svg"), c.source, dir.file("r.dr2")}, o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string svg = read_file(dir.file("m.svg"));
        EXPECT_NE(svg.find("<title>Map of My Photos</title>"), std::string::npos);
        EXPECT_NE(svg.find(">My Photos</text>"), std::string::npos);
        RunResult json = run_program(EXE, {"--json", dir.file("r.dr2")});
        EXPECT_NE(json.out.find("\"medium_bytes\": null}"), std::string::npos) << json.out;
    }
    struct Name {
        const char* path;
        const char* name;
    } names[] = {{"/media/disc/Photos//", "Photos"},
                 {"Photos/./", "Photos"},
                 {"a/Photos/b/..", "Photos"},
                 {"/", "/"}};
    for (const Name& n : names) EXPECT_EQ(map_folder_name(n.path), n.name) << n.path;
}

TEST(Map, SvgDocumentsAreKnownByTheirRoot) {
    struct Case {
        const char* head;
        bool svg;
    } cases[] = {
        {"<svg xmlns=\"http://www.w3.org/2000/svg\">", true},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<svg>", true},
        {"<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x\" [ <!ENTITY a \"b\"> ]>\n<svg\n",
         true},
        {"<svgx>", false},
        {"<html><svg>", false},
        {"<!-- <svg> never closed", false},
        {"\x01\x00\x00\x00\x00\x00\x00\x00", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(map_is_svg(c.head), c.svg) << c.head;

    // A disc map is an SVG document whose root carries the mark.
    struct Mark {
        const char* head;
        bool map;
    } marks[] = {
        {"<svg xmlns=\"x\" data-dravik-map=\"1\" width=\"9\">", true},
        {"<?xml version=\"1.0\"?>\n<svg\ndata-dravik-map=\"27\">", true},
        {"<svg xmlns=\"x\">", false},
        {"<svg xmlns=\"x\"><g data-dravik-map=\"1\"/>", false}, // not on the root
        {"<svg x-data-dravik-map=\"1\">", false},
        {"<svg data-dravik-map=\"\">", false},
        {"<svg data-dravik-map=\"1", false},
        {"<html data-dravik-map=\"1\">", false},
    };
    for (const Mark& m : marks) EXPECT_EQ(map_is_disc_map(m.head), m.map) << m.head;
}

TEST(Map, DraviklogWritesTheMapAndReplacesOnlyAMap) {
    TempDir dir;
    std::string result = dir.path() + "/r.dr2", map = dir.path() + "/m.svg";
    std::string bytes = result_bytes({{"?:\\A", 4096, READ_FAULT, 30}}, true, 100);
    write_file(result, bytes);

    RunResult r = run_program(EXE, {"--map", result, map});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::string first = read_file(map);
    EXPECT_TRUE(map_is_svg(first));
    EXPECT_TRUE(xml_ok(first));
    EXPECT_LT(first.size(), 20000u);

    EXPECT_TRUE(map_is_disc_map(first));
    // A map drawn before is replaced: the mark, not the drawing, tells it.
    write_file(map, "<svg xmlns=\"http://www.w3.org/2000/svg\" data-dravik-map=\"1\">old</svg>");
    EXPECT_EQ(run_program(EXE, {"--map", result, map}).exit_code, 0);
    EXPECT_EQ(read_file(map), first);
#ifdef ZB2PACK_EXE
    // A compressed result file gives the same map.
    ASSERT_EQ(run_program(ZB2PACK_EXE, {result, dir.file("r.zb2")}).exit_code, 0);
    EXPECT_EQ(run_program(EXE, {"--map", dir.file("r.zb2"), map}).exit_code, 0);
    EXPECT_EQ(read_file(map), first);
    std::remove(dir.file("r.zb2").c_str());
#endif

    // Never over the user's own picture, a result file, a folder or a FIFO; never a new map from
    // a file that is no result.
    mkdir((dir.path() + "/folder").c_str(), 0755);
    mkfifo((dir.path() + "/fifo").c_str(), 0644);
    write_file(dir.path() + "/text", "not a result");
    const std::string art = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\">"
                            "<circle r=\"5\"/></svg>\n";
    write_file(dir.file("art.svg"), art);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--map", result, dir.file("art.svg")},
         "draviklog: " + dir.file("art.svg") + " is not a disc map; it is never replaced\n"},
        {{"--map", result, result},
         "draviklog: " + result + " is not a disc map; it is never replaced\n"},
        {{"--map", result, dir.path() + "/folder"},
         "draviklog: " + dir.path() + "/folder is not a disc map; it is never replaced\n"},
        {{"--map", result, dir.path() + "/fifo"},
         "draviklog: " + dir.path() + "/fifo is not a disc map; it is never replaced\n"},
        {{"--map", dir.path() + "/text", dir.path() + "/new.svg"},
         "draviklog: cannot read the result file " + dir.path() +
             "/text: not a result file of version 1\n"},
        {{"--map", dir.path() + "/none", dir.path() + "/new.svg"},
         "draviklog: cannot read the result file " + dir.path() +
             "/none: No such file or directory\n"},
        {{"--map", result, dir.path() + "/no/such/m.svg"},
         "draviklog: cannot write the map " + dir.path() +
             "/no/such/m.svg: No such file or directory\n"},
        {{"--map", result}, "draviklog: --map needs RESULT-FILE and MAP.svg\n"},
    };
    for (const Case& c : cases) {
        RunResult bad = run_program(EXE, c.args);
        EXPECT_EQ(bad.exit_code, 1) << c.line;
        EXPECT_EQ(bad.err, c.line);
        EXPECT_EQ(bad.out, "");
    }
    EXPECT_EQ(read_file(result), bytes);
    EXPECT_EQ(read_file(dir.file("art.svg")), art);
    EXPECT_FALSE(file_exists(dir.path() + "/new.svg"));
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"art.svg", "fifo", "folder", "m.svg", "r.dr2", "text"}));
}

TEST(MapOfATest, ReadErrorsLieAtTheFailedFilesPlaces) {
    std::string why;
    if (!fault_fs_available(&why)) GTEST_SKIP() << why;
    if (find_on_path("xorriso").empty()) GTEST_SKIP() << "needs xorriso";
    TempDir dir;
    std::vector<TreeFile> files;
    for (int i = 0; i < 12; ++i)
        files.push_back({std::string(1, char('A' + i)) + ".BIN", "", uint64_t(20000 + i * 37000)});
    make_tree(dir.file("tree"), files);
    ASSERT_EQ(make_image(dir.file("tree"), dir.file("disc.iso")), "");
    mkdir(dir.file("mnt").c_str(), 0755);
    // Read faults inside C.BIN and J.BIN: their places in the image by their bytes.
    std::string image = read_file(dir.file("disc.iso"));
    std::map<std::string, uint64_t> sector_of;
    std::string rules;
    for (int i : {2, 9}) {
        uint64_t at = image.find(tree_file_bytes(files[i]).substr(0, 4096));
        ASSERT_NE(at, std::string::npos);
        sector_of[files[i].path] = at / 2048;
        rules += "eio /disc.iso " + std::to_string(at + 5000) + " 1\n";
    }
    RunResult r;
    {
        FaultFs mount(dir.file("disc.iso"), dir.file("mnt"));
        ASSERT_TRUE(mount.ok());
        mount.set_rules(rules);
        r = run_program(DRAVIK_EXE, {"-q", "--map", dir.file("map.svg"), dir.file("mnt/disc.iso"),
                                     dir.file("r.dr2")});
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::string svg = read_file(dir.file("map.svg"));
    ASSERT_TRUE(xml_ok(svg));
    std::map<std::string, std::string> number_of; // record path -> number
    for (const ResultRecord& rec : read_result(dir.file("r.dr2")).records)
        number_of[rec.path.substr(3)] = std::to_string(rec.number);
    std::vector<ShapeSeen> errors;
    for (const ShapeSeen& s : shapes(svg))
        if (s.outcome != "passed") errors.push_back(s);
    ASSERT_EQ(errors.size(), 2u);
    for (const ShapeSeen& s : errors) {
        EXPECT_EQ(s.outcome, "read-error");
        std::string name = s.number == number_of["C.BIN"] ? "C.BIN" : "J.BIN";
        EXPECT_EQ(s.number, number_of[name]);
        EXPECT_EQ(s.sector, std::to_string(sector_of[name])) << name;
    }
    EXPECT_NE(errors[0].number, errors[1].number);
    EXPECT_EQ(svg.find("are not known"), std::string::npos);

    // A full disc under the map: the old map stays as it was, and no piece of the new one.
    mkdir(dir.file("out").c_str(), 0755);
    mkdir(dir.file("outmnt").c_str(), 0755);
    const std::string old_map = "<svg data-dravik-map=\"1\">old</svg>";
    write_file(dir.file("out/m.svg"), old_map);
    {
        FaultFs out(dir.file("out"), dir.file("outmnt"));
        ASSERT_TRUE(out.ok());
        out.set_rules("nospace 1000\n");
        RunResult full =
            run_program(DRAVIKLOG_EXE, {"--map", dir.file("r.dr2"), dir.file("outmnt/m.svg")});
        EXPECT_EQ(full.exit_code, 1);
        EXPECT_EQ(full.err, "draviklog: cannot write the map " + dir.file("outmnt/m.svg") +
                                ": No space left on device\n");
    }
    EXPECT_EQ(read_file(dir.file("out/m.svg")), old_map);
    EXPECT_EQ(fs_list_dir(dir.file("out").c_str()), std::vector<std::string>{"m.svg"});

    // A map that would replace anything but a map stops the test before it begins: here the
    // user's own SVG picture.
    write_file(dir.file("text"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    RunResult refused = run_program(
        DRAVIK_EXE, {"-q", "--map", dir.file("text"), dir.file("tree"), dir.file("r2.dr2")});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.err,
              "dravik: " + dir.file("text") + " is not a disc map; it is never replaced\n");
    EXPECT_EQ(read_file(dir.file("text")), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    EXPECT_FALSE(file_exists(dir.file("r2.dr2")));
}
