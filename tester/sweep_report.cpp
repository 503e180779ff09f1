/*
 * Turns the results of a sweep into text for people: warnings, a printed summary, a one-line list
 * of failures and a verdict on an image. Nothing here keeps state or changes the sweep; the
 * functions read its accessors, most of which hold their values only after finish, so finish comes
 * first. The ranges give the detail, while the source block's states decide what is said of the
 * whole medium. The summary takes its failure text from the function that lists failures, so both
 * word them alike.
 */
#include "tester/sweep_report.h"

#include "tester/progress.h"

#include <cstring>

namespace {

// Two lower-case digits a byte, the high half first: 0x3c gives "3c".
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// What differs of an implanted MD5: the whole sum, or one of its fragment sums.
std::string md5_difference(const Md5Outcome& m) {
    // The fragment sum is named only when the whole sums agree, with first_bad_fragment 0 meaning
    // that none differs. When the whole sums differ, both are shown and a bad fragment goes
    // unmentioned.
    if (m.found_hex == m.expected_hex && m.first_bad_fragment)
        return "fragment sum " + std::to_string(m.first_bad_fragment) + " (bytes 0 to " +
               std::to_string(m.bad_fragment_end) + ") differs; the whole sum " + m.expected_hex +
               " matches";
    return "expected " + m.expected_hex + ", found " + m.found_hex;
}

// The last sector is inclusive: first 100 and count 3 give "sectors 100 to 102". `count` must be
// at least 1, since with 0 the end would fall before the start.
std::string sectors_text(uint64_t first, uint64_t count) {
    if (count == 1) return "sector " + grouped(first);
    return "sectors " + grouped(first) + " to " + grouped(first + count - 1);
}

} // namespace

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three. For 1234567 that is at i = 1 (six left) and i = 4 (three left): "1,234,567". The
        // test of i keeps "123" from starting with a comma.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Gives string literals, which the caller must not free; a kind not listed gives "unknown" rather
// than null.
const char* area_words(uint8_t kind) {
    switch (kind) {
    case EXT_AREA_SYSTEM:
        return "the system area";
    case EXT_AREA_DESCRIPTORS:
        return "descriptors and path tables";
    case EXT_AREA_FOLDERS:
        return "folders";
    case EXT_AREA_BOOT_CATALOG:
        return "the boot catalog";
    case EXT_AREA_BOOT_IMAGE:
        return "a boot image";
    case EXT_AREA_GAP:
        return "a gap";
    case EXT_AREA_AFTER_VOLUME:
        return "after the volume";
    default:
        return "unknown";
    }
}

// With an image to compare, every state but equal is a failure, so a comparison that was not
// completed fails too. A stop by a signal, or an implanted MD5 not checked to the end, does not
// count by itself.
bool sweep_failed(const Sweep& sweep) {
    const ExtSource& b = sweep.source_block();
    return sweep.unreadable_ranges() > 0 || sweep.lost() || sweep.cut_at() != EXT_NO_SECTOR ||
           b.md5_state == EXT_MD5_DIFFERS ||
           (b.against_state != EXT_AGAINST_NONE && b.against_state != EXT_AGAINST_EQUAL);
}

// One text for each unreadable or differing range kept, in the order of the ranges, then those
// about the medium and the image as a whole. Empty when there is nothing to warn of.
std::vector<std::string> sweep_warnings(const Sweep& sweep, const std::string& image) {
    std::vector<std::string> out;
    for (const ExtRange& r : sweep.ranges()) {
        if (r.outcome == EXT_RANGE_UNREADABLE)
            out.push_back(sectors_text(r.first, r.count) + " (" + area_words(r.kind) +
                          "): cannot be read: " + std::strerror(int(r.error)));
        else if (r.outcome == EXT_RANGE_DIFFERS)
            out.push_back(sectors_text(r.first, r.count) + " (" + area_words(r.kind) +
                          "): differs from " + image + " at byte " + std::to_string(r.diff_at));
    }
    // Ranges not kept are missing from the loop above, so this line is the only sign of them here.
    if (sweep.left_out_from() != EXT_NO_SECTOR)
        out.push_back("more than " + grouped(sweep.ranges().size()) +
                      " ranges outside files: those from sector " + grouped(sweep.left_out_from()) +
                      " on are counted, not kept");
    const ExtSource& b = sweep.source_block();
    if (sweep.lost())
        out.push_back("the drive was lost at sector " + grouped(b.bytes / CD_SECTOR_SIZE) +
                      " outside files: the sectors after it were not read");
    // Left out when the image is larger than the disc, as the warning further down then tells what
    // the disc lacks. The cut lies before the volume's end, which keeps the unsigned subtraction
    // from wrapping: a volume of 1,000 sectors cut at 990 lacks its last 10.
    if (sweep.cut_at() != EXT_NO_SECTOR && b.against_state != EXT_AGAINST_LARGER)
        out.push_back("the medium ends at sector " + grouped(sweep.cut_at()) +
                      ", before its volume's end at sector " + grouped(b.volume_sectors) +
                      ": the volume's last " + grouped(b.volume_sectors - sweep.cut_at()) +
                      " sectors cannot be read");
    if (b.md5_state == EXT_MD5_DIFFERS)
        out.push_back("the implanted MD5 differs: " + md5_difference(sweep.md5_outcome()));
    // Rounded up, so that a partial last sector of the image counts as a whole one.
    uint64_t image_sectors = (b.image_bytes + CD_SECTOR_SIZE - 1) / CD_SECTOR_SIZE;
    if (sweep.image_failed())
        out.push_back(image + ": cannot be read whole: not every sector was compared");
    if (b.against_state == EXT_AGAINST_LARGER)
        out.push_back(image + " is larger than the disc: the disc lacks its last " +
                      grouped(image_sectors - sweep.end() / CD_SECTOR_SIZE) + " sectors");
    if (b.against_state == EXT_AGAINST_SMALLER)
        out.push_back(image + " (" + grouped(image_sectors) +
                      " sectors) is smaller than the disc's volume (" + grouped(b.volume_sectors) +
                      " sectors): not this disc's image");
    return out;
}

void sweep_summary(const Sweep& sweep, const std::string& image, FILE* out) {
    (void)image;
    // Starts from the sectors of the ranges not kept, so that the total covers them too; the count
    // of ranges below adds them likewise.
    uint64_t sectors = sweep.left_out_sectors();
    for (const ExtRange& r : sweep.ranges()) sectors += r.count;
    std::string line = grouped(sectors) + " sectors in " +
                       counted(sweep.ranges().size() + sweep.left_out_ranges(), "range", "ranges") +
                       sweep_failures(sweep);
    std::fprintf(out, "Outside files: %s\n", line.c_str());
    const ExtSource& b = sweep.source_block();
    std::string digest;
    switch (b.digest_state) {
    case EXT_DIGEST_TAKEN:
        digest = "SHA-256 " + hex(b.sha256.data(), b.sha256.size()) + " of " + grouped(b.bytes) +
                 " bytes";
        break;
    case EXT_DIGEST_UNREAD:
        digest = "no SHA-256: sector " + grouped(b.bad_sector) + " could not be read";
        break;
    case EXT_DIGEST_LEFT_OUT:
        digest = "no SHA-256 (--no-digest)";
        break;
    default:
        digest = "no SHA-256: the test stopped before the end";
        break;
    }
    std::fprintf(out, "Source:       %s\n", digest.c_str());
    // Without an implanted MD5 the line is not printed at all; a state neither matched nor
    // differing reads as not checked to the end.
    if (b.md5_state != EXT_MD5_NONE) {
        const Md5Outcome& m = sweep.md5_outcome();
        std::string text = b.md5_state == EXT_MD5_MATCHED   ? "matched, " + m.expected_hex
                           : b.md5_state == EXT_MD5_DIFFERS ? "differs: " + md5_difference(m)
                                                            : "not checked to the end";
        std::fprintf(out, "Implanted MD5: %s\n", text.c_str());
    }
}

// Each part begins with "; ", so the result can be appended to a line as it is, and is empty when
// there is nothing to tell.
std::string sweep_failures(const Sweep& sweep) {
    std::string text;
    if (size_t n = sweep.unreadable_ranges())
        text += "; " + counted(n, "unreadable range", "unreadable ranges") + " outside files, " +
                counted(sweep.unreadable_sectors(), "sector", "sectors");
    // Summed here from the ranges kept, whereas the unreadable ones come from the sweep's own
    // counters.
    size_t differing = 0;
    uint64_t differing_sectors = 0;
    for (const ExtRange& r : sweep.ranges())
        if (r.outcome == EXT_RANGE_DIFFERS) ++differing, differing_sectors += r.count;
    if (differing)
        text += "; " + counted(differing, "range", "ranges") + " outside files " +
                (differing == 1 ? "differs" : "differ") + " from the image, " +
                counted(differing_sectors, "sector", "sectors");
    if (sweep.lost())
        text += "; the drive was lost at sector " +
                grouped(sweep.source_block().bytes / CD_SECTOR_SIZE) + " outside files";
    if (sweep.cut_at() != EXT_NO_SECTOR)
        text += "; the medium ends " +
                grouped(sweep.source_block().volume_sectors - sweep.cut_at()) + " sectors" +
                " before its volume's end";
    // Told here although a stop alone does not make the sweep a failed one.
    if (sweep.stopped())
        text += "; stopped at sector " + grouped(sweep.source_block().bytes / CD_SECTOR_SIZE) +
                " outside files";
    if (sweep.source_block().md5_state == EXT_MD5_DIFFERS) text += "; the implanted MD5 differs";
    return text;
}

// Meant for a sweep that had an image to compare with: the state for no comparison would also fall
// to the default and read as not known.
std::string against_verdict(const Sweep& sweep, const std::string& image) {
    const ExtSource& b = sweep.source_block();
    // Only what follows the last slash: "/a/b.iso" gives "b.iso", and a name without a slash stays
    // whole.
    std::string name =
        image.substr(image.rfind('/') == std::string::npos ? 0 : image.rfind('/') + 1);
    switch (b.against_state) {
    case EXT_AGAINST_EQUAL:
        return "The disc holds " + name + ": " + grouped(sweep.equal_sectors()) + " sectors equal.";
    case EXT_AGAINST_DIFFERS:
        return "The disc does not hold " + name + ": " +
               counted(b.diff_sectors, "sector differs", "sectors differ") +
               ", the first at byte " + grouped(b.diff_at) + ".";
    case EXT_AGAINST_LARGER:
        return "The disc does not hold " + name + ": the image is larger than the disc.";
    case EXT_AGAINST_SMALLER:
        return "The disc does not hold " + name + ": the image is smaller than the disc's volume.";
    default:
        return "Whether the disc holds " + name + " is not known: not every sector was compared.";
    }
}
