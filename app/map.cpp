#include "app/map.h"

#include "app/report.h"
#include "app/result_input.h"
#include "app/run_dates.h"
#include "app/size_text.h"
#include "cdrom/volume_date.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/le.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

constexpr uint64_t SECTOR_SIZE = 2048;
constexpr size_t PVD_VOLUME_SPACE = 80;     // both-endian 32-bit: the little-endian half first
constexpr uint64_t CD_MAX_SECTORS = 450000; // a 99-minute CD: above it the volume is no CD
constexpr double CD_SPEED_1X = 153600.0;    // bytes per second

// The view.
constexpr int WIDTH = 1000;
constexpr int HEIGHT = 640;
constexpr double DISC_X = 305, DISC_Y = 355;
constexpr double RIM_RADIUS = 265;  // the last sector
constexpr double DATA_RADIUS = 100; // sector 0: the data area begins beside the hub, as on a disc
constexpr double HOLE_RADIUS = 30;
// The spiral drawn as rings of equal width: 5.5 pixels, so that a failed file's mark keeps more
// than 4 pixels of its own fill across its ring inside the gap and the outline, and so at least
// 3 whole pixels however the ring falls on the pixel grid.
constexpr int RINGS = 30;
constexpr double RING_GAP = 0.6;      // blank between two rings, so that the track shows
constexpr double OUTLINE_WIDTH = 0.5; // of a failed file's outline, half of it inside the fill
constexpr double MIN_MARK = 5.0;      // the least arc of a failed file along its ring's inner edge
constexpr double MIN_BIN_MS = 10;     // a speed bin read in less time is not measured well enough
constexpr double PLOT_LEFT = 660, PLOT_RIGHT = 945, PLOT_TOP = 115, PLOT_BOTTOM = 315;
constexpr int SPEED_BINS = 95; // steps of 3 pixels: a file or a few each, times in whole ms
constexpr double LEGEND_X = 625, LEGEND_Y = 385, LEGEND_STEP = 21;
constexpr double TITLE_X = 20; // the title's lines begin there and end as far from the right edge

const char* const SYSTEM_COLOUR = "#9e9e9e";
const char* const UNUSED_COLOUR = "#f7f7f7"; // the disc's unused space
const char* const WARNING_COLOUR = "#b00020";

struct OutcomeStyle {
    const char* word; // data-outcome
    const char* text; // the legend's and the titles' words
    const char* fill;
};
// Indexed by MapOutcome. The legend gives the words beside the colours, for black and white; the
// colours stay apart for a reader without green cones too (tests/map_test.cpp checks them).
constexpr std::array<OutcomeStyle, MAP_OUTCOMES> STYLES = {{
    {"passed", "passed", "#4caf50"},
    {"read-error", "read error", "#d50000"},
    {"crc-error", "CRC error", "#aa00ff"},
    {"not-open", "not opened", "#ff8f00"},
    {"drive-lost", "drive lost", "#3e2723"},
    {"stopped", "stopped", "#fdd835"},
    {"untested", "not tested", "#d0d0d0"},
}};
// Drawn bottom first: the failures on top of everything else.
constexpr std::array<MapOutcome, MAP_OUTCOMES> DRAW_ORDER = {
    MapOutcome::untested, MapOutcome::passed,    MapOutcome::stopped,    MapOutcome::drive_lost,
    MapOutcome::not_open, MapOutcome::crc_error, MapOutcome::read_error,
};

bool failed(MapOutcome o) {
    return o == MapOutcome::read_error || o == MapOutcome::crc_error || o == MapOutcome::not_open ||
           o == MapOutcome::drive_lost;
}
bool joinable(MapOutcome o) {
    return o == MapOutcome::passed || o == MapOutcome::untested;
}

// ---- text

// Appends `s` as XML character data: markup characters escaped, and every byte that is not part of
// a character XML allows (invalid UTF-8, control characters, surrogates, U+FFFE/U+FFFF) as '?'.
void put_text(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c < 0x20 || c == 0x7F ? '?' : char(c);
            }
            ++i;
            continue;
        }
        size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
        bool valid = len != 0 && len <= s.size() - i;
        for (size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valid) {
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            if (c == 0xE0 && c1 < 0xA0) valid = false;  // overlong
            if (c == 0xED && c1 >= 0xA0) valid = false; // a surrogate
            if (c == 0xF0 && c1 < 0x90) valid = false;  // overlong
            if (c == 0xF4 && c1 >= 0x90) valid = false; // past U+10FFFF
            if (c == 0xEF && c1 == 0xBF && static_cast<unsigned char>(s[i + 2]) >= 0xBE)
                valid = false; // U+FFFE, U+FFFF
        }
        if (!valid) {
            out += '?';
            ++i;
            continue;
        }
        out.append(s, i, len);
        i += len;
    }
}

// A number with at most one decimal, "12" or "12.5".
void put_num(std::string& out, double v) {
    long tenths = std::lround(v * 10);
    if (tenths < 0) {
        out += '-';
        tenths = -tenths;
    }
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, tenths / 10).ptr;
    if (tenths % 10) {
        *end++ = '.';
        *end++ = char('0' + tenths % 10);
    }
    out.append(buf, end);
}

// A short text of numbers and fixed words; never a name or a path, which could be longer.
template <typename... T> std::string format(const char* f, T... args) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, f, args...);
    return std::string(buf, n < 0 ? 0 : std::min(size_t(n), sizeof buf - 1));
}

// Bytes in the report's size notation.
std::string bytes_text(uint64_t n) {
    return size_text_u64(n);
}

std::string thousands(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The card's text of a descriptor field, as UTF-8.
std::string card_field(const ResultHeader& h, size_t offset, uint16_t width) {
    char field[PVD_PREPARER_ID_SIZE + 1];
    card_text(field, header_pvd_field(h, offset), width);
    return cp437_to_utf8(field);
}

// The descriptor's creation date in ISO 8601 with a blank for the "T"; "none" when unset.
std::string creation_text(const ResultHeader& h) {
    std::string iso = volume_date_iso(header_pvd_field(h, PVD_CREATION_DATE));
    if (iso.empty()) return "none";
    std::replace(iso.begin(), iso.end(), 'T', ' ');
    return iso;
}

// The test's start: the local date and time where the extension keeps them, else the header's
// time of day alone.
std::string tested_text(const MapInput& in) {
    LocalTime t;
    if (in.extension && in.totals.start != 0 &&
        local_time_at(in.totals.start, in.totals.utc_offset, t))
        return format("%04d-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    const uint8_t* day = header_field(in.header, HDR_START_TIME);
    return format("%d:%02d:%02d", day[TIME_HOUR], day[TIME_MINUTE], day[TIME_SECOND]);
}

// ---- layout

struct Placed {
    uint64_t start = 0; // sectors
    uint64_t length = 0;
};

struct Layout {
    std::vector<Placed> at;  // per file
    uint64_t rim = 1;        // sectors from the hub to the rim
    uint64_t system_end = 0; // sectors 0 to this: system area and folders
    bool places = false;     // the files' places are known
    size_t unplaced = 0;     // files without a place, drawn after the last placed one
};

uint64_t sectors_of(uint64_t bytes) {
    return bytes / SECTOR_SIZE + (bytes % SECTOR_SIZE ? 1 : 0);
}

// The bytes a file takes on the disc: its recorded extents where the result file tells them (a
// compressed file's are fewer than its size), else its size.
uint64_t disc_bytes(const MapFile& f) {
    return f.medium_bytes ? f.medium_bytes : f.size;
}

// The bytes read from the disc for the file: the content bytes read, scaled by what its data
// takes on the disc against its size (a compressed file read whole or in part).
double disc_bytes_read(const MapFile& f) {
    if (f.medium_bytes == 0 || f.size == 0) return double(f.bytes_read);
    return double(f.bytes_read) * double(f.medium_bytes) / double(f.size);
}

uint64_t volume_space(const ResultHeader& h) {
    if (!header_has_descriptor(h)) return 0;
    return get_u32(header_pvd_field(h, PVD_VOLUME_SPACE));
}

Layout lay_out(const MapInput& in) {
    Layout l;
    l.at.resize(in.files.size());
    for (const MapFile& f : in.files) l.places = l.places || f.first_sector != EXT_NO_SECTOR;
    uint64_t end = 0, first = UINT64_MAX;
    for (size_t i = 0; i < in.files.size(); ++i) {
        const MapFile& f = in.files[i];
        if (!l.places || f.first_sector == EXT_NO_SECTOR) continue;
        l.at[i] = {f.first_sector, sectors_of(disc_bytes(f))};
        end = std::max(end, l.at[i].start + l.at[i].length);
        first = std::min(first, uint64_t(f.first_sector));
    }
    if (l.places) {
        end = std::max(end, volume_space(in.header));
        l.system_end = first;
    }
    // Without places (or for the few without one), the files follow each other in test order.
    // An empty file holds no sector: where others have places it stands where the record
    // before it ends.
    for (size_t i = 0; i < in.files.size(); ++i) {
        const MapFile& f = in.files[i];
        if (l.places && f.first_sector != EXT_NO_SECTOR) continue;
        if (l.places && f.size == 0) {
            l.at[i].start = i ? l.at[i - 1].start + l.at[i - 1].length : 0;
            continue;
        }
        l.at[i] = {end, sectors_of(f.size)};
        end += l.at[i].length;
        ++l.unplaced;
    }
    // Every sector read: the rim is the source's last sector, past an appended partition.
    end = std::max(end, in.source_sectors);
    if (!in.ranges.empty())
        end = std::max(end, uint64_t(in.ranges.back().first) + in.ranges.back().count);
    l.rim = std::max<uint64_t>(end, 1);
    return l;
}

struct Shape {
    size_t first, last;  // files
    uint64_t start, end; // sectors
};

// Files side by side with consecutive numbers share a shape when all passed or all untested.
std::vector<Shape> join_shapes(const MapInput& in, const Layout& l) {
    std::vector<Shape> shapes;
    for (size_t i = 0; i < in.files.size(); ++i) {
        const MapFile& f = in.files[i];
        const Placed& p = l.at[i];
        if (!shapes.empty()) {
            Shape& s = shapes.back();
            const MapFile& last = in.files[s.last];
            bool beside =
                p.start == s.end || (p.length == 0 && p.start >= s.start && p.start <= s.end);
            if (joinable(f.outcome) && f.outcome == last.outcome && last.number != INT32_MAX &&
                f.number == last.number + 1 && beside) {
                s.last = i;
                s.end = std::max(s.end, p.start + p.length);
                continue;
            }
        }
        shapes.push_back({i, i, p.start, p.start + p.length});
    }
    return shapes;
}

// ---- the disc

constexpr double PI = 3.14159265358979323846;

double ring_inner(int k) {
    return DATA_RADIUS + (RIM_RADIUS - DATA_RADIUS) * k / RINGS;
}
// The share of the disc's area from the hub to ring k's inner edge: equal sectors, equal areas.
double ring_share(int k) {
    double r = ring_inner(k);
    return (r * r - DATA_RADIUS * DATA_RADIUS) /
           (RIM_RADIUS * RIM_RADIUS - DATA_RADIUS * DATA_RADIUS);
}

class Disc {
  public:
    explicit Disc(uint64_t rim) : rim_(double(rim)) {
        for (int k = 0; k <= RINGS; ++k) share_[k] = ring_share(k);
    }

    // The path of sectors [a, b). With `mark` set, a file whose longest piece on one ring is
    // shorter than MIN_MARK along that ring's inner edge is a mark of MIN_MARK about its middle,
    // even where it crosses from one ring to the next.
    void path(std::string& out, uint64_t a, uint64_t b, bool mark) const {
        double ua = std::min(1.0, double(a) / rim_), ub = std::min(1.0, double(b) / rim_);
        int ka = ring_of(ua), kb = ring_of(ub);
        if (mark) {
            double longest = 0;
            for (int k = ka; k <= kb && k < RINGS; ++k) {
                double lo = std::max(ua, share_[k]), hi = std::min(ub, share_[k + 1]);
                if (hi > lo) longest = std::max(longest, (angle(k, hi) - angle(k, lo)) * inner(k));
            }
            if (longest < MIN_MARK) {
                double uc = (ua + ub) / 2;
                int k = ring_of(uc);
                double c = angle(k, uc), half = MIN_MARK / inner(k) / 2;
                band(out, k, c - half, c + half);
                return;
            }
        }
        if (ua >= ub) {
            // Nothing to draw: a point, so that the shape still stands at its place.
            point(out, ka, angle(ka, ua));
            return;
        }
        for (int k = ka; k <= kb && k < RINGS; ++k) {
            double lo = std::max(ua, share_[k]), hi = std::min(ub, share_[k + 1]);
            if (hi <= lo) continue;
            band(out, k, angle(k, lo), k == kb || hi < share_[k + 1] ? angle(k, hi) : 2 * PI);
        }
    }

  private:
    // The radius of ring k's inner edge, inside the gap.
    static double inner(int k) { return ring_inner(k) + RING_GAP / 2; }
    int ring_of(double u) const {
        int k = int(std::upper_bound(share_.begin(), share_.end(), u) - share_.begin()) - 1;
        return std::clamp(k, 0, RINGS - 1);
    }
    double angle(int k, double u) const {
        return 2 * PI * (u - share_[k]) / (share_[k + 1] - share_[k]);
    }
    // Clockwise from twelve o'clock.
    static void xy(std::string& out, double r, double a) {
        put_num(out, DISC_X + r * std::sin(a));
        out += ' ';
        put_num(out, DISC_Y - r * std::cos(a));
    }
    static void point(std::string& out, int k, double a) {
        out += 'M';
        xy(out, ring_inner(k) + RING_GAP / 2, a);
    }
    // Ring k from angle a0 to a1 (a whole ring in two halves: an arc cannot close on itself).
    static void band(std::string& out, int k, double a0, double a1) {
        if (a1 - a0 >= 2 * PI - 1e-9) {
            band(out, k, a0, a0 + PI);
            band(out, k, a0 + PI, a0 + 2 * PI);
            return;
        }
        double r0 = ring_inner(k) + RING_GAP / 2, r1 = ring_inner(k + 1) - RING_GAP / 2;
        // Arcs of at most a quarter circle: an arc's centre follows from its ends, and with ends
        // rounded to a tenth of a pixel a longer arc's centre (near ends, or a half circle's)
        // would move by pixels and the ring with it.
        int pieces = std::max(1, int(std::ceil((a1 - a0) / (PI / 2) - 1e-9)));
        out += 'M';
        xy(out, r1, a0);
        for (int i = 1; i <= pieces; ++i) arc_to(out, r1, a0 + (a1 - a0) * i / pieces, true);
        out += 'L';
        xy(out, r0, a1);
        for (int i = pieces - 1; i >= 0; --i) arc_to(out, r0, a0 + (a1 - a0) * i / pieces, false);
        out += 'Z';
    }

    // An arc of the circle of radius r to angle a, of less than half the circle, with the direction
    // of growing angles (`clockwise` on the screen) or against it.
    static void arc_to(std::string& out, double r, double a, bool clockwise) {
        out += 'A';
        put_num(out, r);
        out += ' ';
        put_num(out, r);
        out += clockwise ? " 0 0 1 " : " 0 0 0 ";
        xy(out, r, a);
    }

    double rim_;
    std::array<double, RINGS + 1> share_{};
};

void put_shape(std::string& out, const MapInput& in, const Layout& l, const Disc& disc,
               const Shape& s) {
    const MapFile& a = in.files[s.first];
    const MapFile& b = in.files[s.last];
    out += "<path d=\"";
    // A failed file is outlined, so that it stands out from its neighbours in any colour.
    disc.path(out, s.start, s.end, failed(a.outcome));
    if (failed(a.outcome)) out += format("\" stroke=\"#000\" stroke-width=\"%g", OUTLINE_WIDTH);
    if (l.places && in.files[s.first].first_sector != EXT_NO_SECTOR)
        out += "\" data-sector=\"" + std::to_string(s.start);
    out += "\" data-number=\"";
    out += std::to_string(a.number);
    if (s.last != s.first) out += "-" + std::to_string(b.number);
    out += "\" data-outcome=\"";
    out += STYLES[size_t(a.outcome)].word;
    out += "\"><title>";
    uint64_t bytes = 0;
    for (size_t i = s.first; i <= s.last; ++i) bytes += in.files[i].size;
    put_text(out, a.name);
    if (s.last != s.first) {
        out += " to ";
        put_text(out, b.name);
        out += ": " + thousands(s.last - s.first + 1) + " files";
    }
    out += ", " + bytes_text(bytes);
    if (s.last == s.first && disc_bytes(a) != a.size)
        out += " (" + bytes_text(disc_bytes(a)) + " on the disc)";
    out += ", ";
    out += STYLES[size_t(a.outcome)].text;
    out += "</title></path>\n";
}

// The ranges outside files at their places: those read in the system area's colour below the
// files, the failed ones (`failures`) in their outcome's colour on top.
void put_ranges(std::string& out, const MapInput& in, const Disc& disc, bool failures) {
    static const char* const KINDS[] = {
        "unknown", "the system area",  "descriptors and path tables",
        "folders", "the boot catalog", "a boot image",
        "a gap",   "after the volume"};
    for (const ExtRange& r : in.ranges) {
        bool bad = r.outcome != EXT_RANGE_READ;
        if (bad != failures) continue;
        const char* fill =
            r.outcome == EXT_RANGE_UNREADABLE ? STYLES[size_t(MapOutcome::read_error)].fill
            : r.outcome == EXT_RANGE_DIFFERS  ? STYLES[size_t(MapOutcome::crc_error)].fill
                                              : SYSTEM_COLOUR;
        out += format("<path fill=\"%s\" d=\"", fill);
        disc.path(out, r.first, uint64_t(r.first) + r.count, bad);
        if (bad) out += format("\" stroke=\"#000\" stroke-width=\"%g", OUTLINE_WIDTH);
        out += "\" data-sector=\"" + std::to_string(r.first) + "\" data-outcome=\"";
        out += r.outcome == EXT_RANGE_UNREADABLE ? "unreadable"
               : r.outcome == EXT_RANGE_DIFFERS  ? "differs"
                                                 : "read";
        out += "\"><title>";
        out += r.kind < 8 ? KINDS[r.kind] : KINDS[0];
        out += r.count == 1 ? ": sector " + std::to_string(r.first)
                            : ": sectors " + std::to_string(r.first) + " to " +
                                  std::to_string(uint64_t(r.first) + r.count - 1);
        if (r.outcome == EXT_RANGE_UNREADABLE)
            out += std::string(", unreadable (") + file_error_text(int(r.error)) + ")";
        else if (r.outcome == EXT_RANGE_DIFFERS)
            out += ", differs from the image";
        out += "</title></path>\n";
    }
}

void put_disc(std::string& out, const MapInput& in, const Layout& l) {
    Disc disc(l.rim);
    out += format("<circle cx=\"%g\" cy=\"%g\" r=\"%g\" fill=\"%s\" stroke=\"#bbb\"/>\n", DISC_X,
                  DISC_Y, RIM_RADIUS + 6, UNUSED_COLOUR);
    out += format("<circle cx=\"%g\" cy=\"%g\" r=\"%g\" fill=\"#fff\" stroke=\"#bbb\"/>\n", DISC_X,
                  DISC_Y, HOLE_RADIUS);
    if (!in.ranges.empty()) {
        put_ranges(out, in, disc, false);
    } else if (l.system_end > 0) {
        out += "<path fill=\"";
        out += SYSTEM_COLOUR;
        out += "\" d=\"";
        disc.path(out, 0, l.system_end, false);
        out += "\"><title>system area and folders: sectors 0 to " +
               std::to_string(l.system_end - 1) + "</title></path>\n";
    }
    std::vector<Shape> shapes = join_shapes(in, l);
    for (MapOutcome o : DRAW_ORDER) {
        bool any = false;
        for (const Shape& s : shapes) {
            if (in.files[s.first].outcome != o) continue;
            if (!any) {
                out += "<g fill=\"";
                out += STYLES[size_t(o)].fill;
                out += "\">\n";
                any = true;
            }
            put_shape(out, in, l, disc, s);
        }
        if (any) out += "</g>\n";
    }
    put_ranges(out, in, disc, true);
}

// ---- the read speed

// A round step for about `count` ticks up to `top`: 1, 2 or 5 times a power of ten.
double tick_step(double top, int count) {
    double raw = top / count;
    double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

void put_label(std::string& out, double x, double y, const char* anchor, const std::string& text,
               int size = 11, const char* more = nullptr) {
    out += "<text x=\"";
    put_num(out, x);
    out += "\" y=\"";
    put_num(out, y);
    out += format("\" font-size=\"%d\"", size);
    if (anchor) out += format(" text-anchor=\"%s\"", anchor);
    if (more) out += format(" %s", more);
    out += '>';
    put_text(out, text);
    out += "</text>\n";
}

void put_line(std::string& out, double x0, double y0, double x1, double y1, const char* colour) {
    out += "<path d=\"M";
    put_num(out, x0);
    out += ' ';
    put_num(out, y0);
    out += 'L';
    put_num(out, x1);
    out += ' ';
    put_num(out, y1);
    out += format("\" stroke=\"%s\"/>\n", colour);
}

void put_speed(std::string& out, const MapInput& in, const Layout& l) {
    // Every timed file's bytes and time, spread over the bins of the sectors it covers.
    std::vector<double> bytes(SPEED_BINS, 0), ms(SPEED_BINS, 0);
    double rim = double(l.rim);
    for (size_t i = 0; i < in.files.size(); ++i) {
        const MapFile& f = in.files[i];
        if (f.milliseconds == 0 || f.bytes_read == 0) continue;
        double a = double(l.at[i].start), b = a + double(std::max<uint64_t>(l.at[i].length, 1));
        int j0 = std::clamp(int(a / rim * SPEED_BINS), 0, SPEED_BINS - 1);
        int j1 = std::clamp(int(b / rim * SPEED_BINS), j0, SPEED_BINS - 1);
        for (int j = j0; j <= j1; ++j) {
            double lo = std::max(a, rim * j / SPEED_BINS),
                   hi = std::min(b, rim * (j + 1) / SPEED_BINS);
            double share = j0 == j1 ? 1.0 : std::max(0.0, hi - lo) / (b - a);
            bytes[j] += share * disc_bytes_read(f);
            ms[j] += share * f.milliseconds;
        }
    }
    // A bin of a few milliseconds (a folder on a fast disk) would draw the rounding of its
    // times, not a speed: it is left out like a bin without reads.
    for (int j = 0; j < SPEED_BINS; ++j)
        if (ms[j] < MIN_BIN_MS) ms[j] = 0;
    bool read_any = false; // bytes read come from the extension: without it none are known
    for (const MapFile& f : in.files) read_any = read_any || f.bytes_read > 0;
    double top = 0;
    for (int j = 0; j < SPEED_BINS; ++j)
        if (ms[j] > 0) top = std::max(top, bytes[j] / ms[j] / 1000);

    put_label(out, PLOT_LEFT - 35, PLOT_TOP - 30, nullptr, "Read speed", 14);
    out += format(
        "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"#999\"/>\n",
        PLOT_LEFT, PLOT_TOP, PLOT_RIGHT - PLOT_LEFT, PLOT_BOTTOM - PLOT_TOP);
    double width = PLOT_RIGHT - PLOT_LEFT, height = PLOT_BOTTOM - PLOT_TOP;

    // The axis along the disc, in MB or GB of its sectors.
    double total = rim * double(SECTOR_SIZE);
    bool gb = total >= 2e9;
    double unit = gb ? 1e9 : 1e6;
    double xstep = tick_step(total / unit, 5);
    for (double v = 0; v <= total / unit + 1e-9; v += xstep) {
        double x = PLOT_LEFT + v * unit / total * width;
        put_line(out, x, PLOT_BOTTOM, x, PLOT_BOTTOM + 4, "#999");
        put_label(out, x, PLOT_BOTTOM + 16, "middle", format("%g", v));
    }
    put_label(out, (PLOT_LEFT + PLOT_RIGHT) / 2, PLOT_BOTTOM + 32, "middle",
              std::string(l.places ? "place on the disc" : "bytes in test order") +
                  (gb ? " (GB)" : " (MB)"));

    if (top <= 0) {
        put_label(out, (PLOT_LEFT + PLOT_RIGHT) / 2, (PLOT_TOP + PLOT_BOTTOM) / 2, "middle",
                  read_any ? "The reads took too little time to measure."
                           : "The result file holds no read times.");
        return;
    }
    double ystep = tick_step(top, 4);
    top = std::ceil(top / ystep - 1e-9) * ystep;
    for (double v = 0; v <= top + 1e-9; v += ystep) {
        double y = PLOT_BOTTOM - v / top * height;
        if (v > 0) put_line(out, PLOT_LEFT, y, PLOT_RIGHT, y, "#eee");
        put_label(out, PLOT_LEFT - 5, y + 4, "end", format("%g", v));
    }
    put_label(out, PLOT_LEFT - 35, PLOT_TOP - 12, nullptr, "MB/s");
    if (header_has_descriptor(in.header) && l.rim <= CD_MAX_SECTORS) {
        // CD speed beside it: 1x is 153,600 bytes a second.
        double x1 = CD_SPEED_1X / 1e6, most = top / x1;
        int step = 1;
        for (int s : {1, 2, 4, 8, 12, 16, 24, 48})
            if (most / s <= 6) {
                step = s;
                break;
            }
        if (most / step > 6) step = int(std::ceil(most / 6 / 48)) * 48;
        for (int n = step; n <= most + 1e-9; n += step) {
            double y = PLOT_BOTTOM - n * x1 / top * height;
            put_line(out, PLOT_RIGHT, y, PLOT_RIGHT + 4, y, "#999");
            put_label(out, PLOT_RIGHT + 6, y + 4, nullptr, format("%dx", n));
        }
        put_label(out, PLOT_RIGHT + 6, PLOT_TOP - 12, nullptr, "CD");
    }

    // The curve: a step a bin, broken where nothing was read.
    std::string d;
    bool open = false;
    for (int j = 0; j < SPEED_BINS; ++j) {
        if (ms[j] <= 0) {
            open = false;
            continue;
        }
        double y = PLOT_BOTTOM - bytes[j] / ms[j] / 1000 / top * height;
        d += open ? 'L' : 'M';
        put_num(d, PLOT_LEFT + width * j / SPEED_BINS);
        d += ' ';
        put_num(d, y);
        d += 'H';
        put_num(d, PLOT_LEFT + width * (j + 1) / SPEED_BINS);
        open = true;
    }
    out += "<path fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1.5\" d=\"" + d + "\"/>\n";
}

// ---- title and legend

void put_legend(std::string& out, const MapInput& in, const Layout& l) {
    std::array<uint64_t, MAP_OUTCOMES> count{}, bytes{};
    for (const MapFile& f : in.files) {
        ++count[size_t(f.outcome)];
        bytes[size_t(f.outcome)] += f.size;
    }
    double y = LEGEND_Y;
    auto swatch = [&](const char* fill, const std::string& text) {
        out += format("<rect x=\"%g\" y=\"%g\" width=\"14\" height=\"14\" fill=\"%s\" "
                      "stroke=\"#555\" stroke-width=\"0.5\"/>\n",
                      LEGEND_X, y - 11, fill);
        put_label(out, LEGEND_X + 22, y, nullptr, text, 12);
        y += LEGEND_STEP;
    };
    for (size_t o = 0; o < MAP_OUTCOMES; ++o)
        swatch(STYLES[o].fill, std::string(STYLES[o].text) + ": " + thousands(count[o]) +
                                   (count[o] == 1 ? " file, " : " files, ") + bytes_text(bytes[o]));
    if (!in.ranges.empty()) {
        // Every sector was read: the grey is all that lies outside files, and the failed ranges
        // share the failures' colours.
        std::array<uint64_t, 3> sectors{}; // by EXT_RANGE_*
        for (const ExtRange& r : in.ranges) sectors[std::min<size_t>(r.outcome, 2)] += r.count;
        auto count = [](uint64_t n) { return thousands(n) + (n == 1 ? " sector" : " sectors"); };
        swatch(SYSTEM_COLOUR, "outside files, read: " + bytes_text(sectors[0] * SECTOR_SIZE));
        if (sectors[EXT_RANGE_UNREADABLE])
            swatch(STYLES[size_t(MapOutcome::read_error)].fill,
                   "outside files, unreadable: " + count(sectors[EXT_RANGE_UNREADABLE]));
        if (sectors[EXT_RANGE_DIFFERS])
            swatch(STYLES[size_t(MapOutcome::crc_error)].fill,
                   "outside files, differ from the image: " + count(sectors[EXT_RANGE_DIFFERS]));
    } else if (l.places) {
        swatch(SYSTEM_COLOUR, "system area and folders" +
                                  (l.system_end ? ": " + bytes_text(l.system_end * SECTOR_SIZE)
                                                : std::string(": none before the files")));
    }
    y += 4;
    if (!l.places && !header_has_descriptor(in.header)) {
        put_label(out, LEGEND_X, y, nullptr,
                  "A folder's files have no places on a disc: they follow", 12);
        put_label(out, LEGEND_X, y + 16, nullptr, "each other in test order.", 12);
    } else if (!l.places)
        put_label(out, LEGEND_X, y, nullptr, "The places of the files on the disc are not known.",
                  12);
    else if (l.unplaced)
        put_label(out, LEGEND_X, y, nullptr,
                  l.unplaced == 1 ? std::string("The place of 1 file is not known; it follows the "
                                                "last file.")
                                  : "The places of " + thousands(l.unplaced) +
                                        " files are not known; they follow the last file.",
                  12);
    if (in.listed_missing || in.lines_not_understood) {
        std::string text = "Checksum lists: ";
        if (in.listed_missing)
            text += thousands(in.listed_missing) +
                    (in.listed_missing == 1 ? " listed file missing" : " listed files missing");
        if (in.listed_missing && in.lines_not_understood) text += ", ";
        if (in.lines_not_understood)
            text +=
                thousands(in.lines_not_understood) +
                (in.lines_not_understood == 1 ? " line not understood" : " lines not understood");
        put_label(out, LEGEND_X, y + LEGEND_STEP, nullptr, text + ".", 12);
    }
}

// `text` of at most `most` characters (UTF-8 sequences), its end replaced by "..." when longer.
std::string shortened(const std::string& text, size_t most) {
    size_t count = 0, cut = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == (most > 3 ? most - 3 : 0)) cut = i;
        ++count;
    }
    if (count <= most) return text;
    return text.substr(0, cut) + "...";
}

// A line of text that fits `width` pixels: its font size from `size` down to 9, and cut with
// "..." only where even that is too wide. `em` is the widest character's share of the font size
// that the text may hold: 1 for the disc's own texts (a "W" or an ideograph), less for lines of
// digits and fixed words.
struct Fitted {
    std::string text;
    int size;
};
Fitted fitted(const std::string& text, int size, double width, double em) {
    size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    while (size > 9 && count * size * em > width) --size;
    return {shortened(text, size_t(width / (size * em))), size};
}

// The map's heading: a disc's label, or for a folder (no volume descriptor) its name.
std::string heading_of(const MapInput& in) {
    if (header_has_descriptor(in.header))
        return card_field(in.header, PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE);
    return in.folder.empty() ? "A folder's test: " + in.result_name : in.folder;
}

// A line in red under the title when the test did not test every file: it did not end (no run
// bit is set: the tester was killed), or it was stopped.
std::string end_warning(const MapInput& in) {
    if (!in.extension) return "";
    size_t left = 0;
    for (const MapFile& f : in.files)
        left += f.outcome == MapOutcome::untested || f.outcome == MapOutcome::stopped;
    std::string files = thousands(left) + (left == 1 ? " file" : " files") + " not tested.";
    uint16_t bits = in.totals.run_bits;
    if (!(bits & (EXT_RUN_TO_END | EXT_RUN_SIGNAL | EXT_RUN_LOST_DRIVE | EXT_RUN_SCAN_ONLY)))
        return "The test did not end: " + files;
    if (bits & EXT_RUN_SCAN_ONLY) return "A scan only: no file was tested.";
    if (left == 0) return "";
    if (bits & EXT_RUN_SIGNAL) return "The test was stopped by a signal: " + files;
    if (bits & EXT_RUN_LOST_DRIVE) return "The test stopped where the drive was lost: " + files;
    return "";
}

void put_title(std::string& out, const MapInput& in, const Layout& l) {
    const double width = WIDTH - 2 * TITLE_X;
    bool disc = header_has_descriptor(in.header);
    auto line = [&](double y, const std::string& text, int size, double em,
                    const char* more = nullptr) {
        Fitted f = fitted(text, size, width, em);
        put_label(out, TITLE_X, y, nullptr, f.text, f.size, more);
    };
    line(30, heading_of(in), 20, 1.0);
    if (disc) line(50, "Maker: " + card_field(in.header, PVD_PREPARER_ID, 80), 12, 1.0);
    uint64_t total = 0;
    for (const MapFile& f : in.files) total += f.size;
    line(disc ? 67 : 50,
         (disc ? "Created: " + creation_text(in.header) + " \u00b7 " : "") +
             "Tested: " + tested_text(in) + " \u00b7 " + thousands(in.files.size()) +
             (in.files.size() == 1 ? " file, " : " files, ") + bytes_text(total) +
             (l.places ? ", " + thousands(l.rim) + " sectors from hub to rim" : ""),
         11, 0.65);
    std::string warning = end_warning(in);
    if (!warning.empty())
        line(disc ? 84 : 67, warning, 12, 0.75,
             format("fill=\"%s\" font-weight=\"bold\"", WARNING_COLOUR).c_str());
}

} // namespace

MapOutcome map_outcome(uint16_t flags) {
    if (!(flags & FR_TESTED)) return MapOutcome::untested;
    if (flags & FR_STOPPED) return MapOutcome::stopped;
    if (!(flags & FR_BAD)) return MapOutcome::passed;
    if (flags & FR_DRIVE_LOST) return MapOutcome::drive_lost;
    if (flags & FR_NOT_OPEN) return MapOutcome::not_open;
    if ((flags & FR_ERROR_CODE) == 4) return MapOutcome::crc_error;
    return MapOutcome::read_error;
}

const char* map_outcome_word(MapOutcome outcome) {
    return STYLES[size_t(outcome)].word;
}

std::string map_svg(const MapInput& in) {
    Layout l = lay_out(in);
    std::string out;
    out.reserve(4096 + in.files.size() * 64);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += format("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" %s=\"%d\" "
                  "width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\">\n",
                  MAP_MARK, MAP_VERSION, WIDTH, HEIGHT, WIDTH, HEIGHT);
    out += "<title>";
    put_text(out, "Map of " + heading_of(in));
    out += "</title>\n";
    out += format("<rect width=\"%d\" height=\"%d\" fill=\"#fff\"/>\n", WIDTH, HEIGHT);
    put_title(out, in, l);
    put_disc(out, in, l);
    put_speed(out, in, l);
    put_legend(out, in, l);
    out += "</svg>\n";
    return out;
}

bool map_read(const char* path, MapInput& out, std::string& error) {
    out = MapInput();
    ResultInput in;
    if (!result_input_read(path, in, &error)) {
        error = "cannot read the result file " + error;
        return false;
    }
    out.header = in.header;
    std::string_view name(path);
    out.result_name = std::string(name.substr(name.find_last_of('/') + 1));
    out.extension = in.ext.present;
    out.totals = in.ext.totals;
    for (const ExtListFinding& f : in.ext.findings)
        ++(f.what == EXT_FIND_MISSING ? out.listed_missing : out.lines_not_understood);
    out.ranges = in.ext.ranges;
    if (in.ext.has_source) out.source_sectors = sectors_of(in.ext.source.bytes);
    out.files.reserve(in.records.size());
    for (size_t i = 0; i < in.records.size(); ++i) {
        const FileRecord& rec = in.records[i];
        MapFile f;
        f.number = rec.number;
        f.outcome = map_outcome(rec.flags);
        f.name = record_name(in, i);
        if (const ExtFile* e = result_ext_file(in.ext, i, rec.number)) {
            f.size = e->size;
            f.first_sector = e->first_sector;
            f.bytes_read = e->bytes_read;
            f.milliseconds = e->milliseconds;
            f.medium_bytes = e->medium_bytes;
        } else {
            f.size = rec.size < 0 ? 0 : uint64_t(rec.size);
        }
        out.files.push_back(std::move(f));
    }
    return true;
}

namespace {

// Where the root element's start tag begins in `s` when it is an SVG document's, else npos.
size_t svg_root_at(std::string_view s) {
    size_t at = s.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    auto skip_space = [&] {
        while (at < s.size() && std::strchr(" \t\r\n", s[at]) && s[at]) ++at;
    };
    auto skip_past = [&](std::string_view end) {
        size_t e = s.find(end, at);
        at = e == std::string_view::npos ? s.size() : e + end.size();
        return e != std::string_view::npos;
    };
    for (;;) {
        skip_space();
        std::string_view rest = s.substr(at);
        if (rest.starts_with("<?")) {
            if (!skip_past("?>")) return std::string_view::npos;
        } else if (rest.starts_with("<!--")) {
            if (!skip_past("-->")) return std::string_view::npos;
        } else if (rest.starts_with("<!DOCTYPE")) {
            size_t bracket = rest.find('['), close = rest.find('>');
            if (bracket != std::string_view::npos && bracket < close && !skip_past("]"))
                return std::string_view::npos;
            if (!skip_past(">")) return std::string_view::npos;
        } else {
            break;
        }
    }
    std::string_view rest = s.substr(at);
    bool svg =
        rest.size() > 4 && rest.starts_with("<svg") && std::strchr(" \t\r\n>/", rest[4]) && rest[4];
    return svg ? at : std::string_view::npos;
}

} // namespace

bool map_is_svg(std::string_view s) {
    return svg_root_at(s) != std::string_view::npos;
}

bool map_is_disc_map(std::string_view s) {
    size_t at = svg_root_at(s);
    if (at == std::string_view::npos) return false;
    // The mark among the root's attributes: blank, the name, ="digits".
    std::string_view tag = s.substr(at, s.find('>', at) - at);
    std::string name = std::string(MAP_MARK) + "=\"";
    for (size_t p = tag.find(name); p != std::string_view::npos; p = tag.find(name, p + 1)) {
        if (!tag[p - 1] || !std::strchr(" \t\r\n", tag[p - 1])) continue;
        size_t digits = p + name.size(), end = digits;
        while (end < tag.size() && tag[end] >= '0' && tag[end] <= '9') ++end;
        if (end > digits && end < tag.size() && tag[end] == '"') return true;
    }
    return false;
}

bool map_may_replace(const std::string& path, std::string& error) {
    if (!fs_entry_exists(path.c_str())) return true;
    // Only a regular file is opened: a FIFO would hold the run.
    bool map_there = false;
    if (fs_is_regular_file(path.c_str())) {
        int fd = file_open_read(path.c_str());
        if (fd >= 0) {
            std::string head(64 * 1024, '\0');
            head.resize(file_read(fd, head.data(), head.size()));
            file_close(fd);
            map_there = map_is_disc_map(head);
        }
    }
    if (!map_there) error = path + " is not a disc map; it is never replaced";
    return map_there;
}

bool map_write(const std::string& path, const std::string& svg, std::string& error) {
    if (!map_may_replace(path, error)) return false;
    std::string temp = path + ".XXXXXX";
    int fd = fs_create_unique(temp);
    if (fd < 0) {
        error = "cannot write the map " + path + ": " + file_error_text(errno);
        return false;
    }
    bool written = file_write(fd, svg.data(), svg.size());
    int err = written ? 0 : errno, close_err = 0;
    if (!file_close_checked(fd, &close_err) && written) {
        written = false;
        err = close_err;
    }
    if (written && !fs_rename(temp.c_str(), path.c_str())) {
        err = errno;
        written = false;
    }
    if (!written) {
        fs_unlink(temp.c_str());
        error = "cannot write the map " + path + ": " + file_error_text(err ? err : EIO);
        return false;
    }
    return true;
}

std::string map_folder_name(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::path(path).lexically_normal();
    std::string name = p.filename().string();
    if (name.empty() && p.has_parent_path()) name = p.parent_path().filename().string(); // "a/"
    if (name.empty() || name == "." || name == "..") {
        fs::path whole = fs::absolute(path, ec).lexically_normal();
        if (!ec) {
            if (whole.filename().empty()) whole = whole.parent_path();
            name = whole.filename().string();
        }
    }
    return name.empty() ? path.empty() ? path : "/" : name;
}

bool map_make(const char* result, const char* map, std::string& error, const std::string& folder) {
    MapInput in;
    if (!map_read(result, in, error)) return false;
    in.folder = folder;
    return map_write(map, map_svg(in), error);
}
