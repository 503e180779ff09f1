/*
 * Compares two result files of a disc and reports the differences as text or JSON. The command
 * reads each file into a side: a flat list of entries plus the input they came from. The
 * comparison then pairs entries by key, sorts the differing pairs into groups and intersects the
 * sector ranges outside files. Its items point into the entries of both sides, so the sides must
 * outlive the comparison and stay unchanged. Both writers walk the items in a single pass and rely
 * on their being sorted by group, in enum order.
 */
#include "app/compare.h"

#include "app/json.h"
#include "app/result_input.h"
#include "app/result_json.h"
#include "app/size_text.h"
#include "cdrom/device_error.h"
#include "cdrom/volume_date.h"
#include "platform/codepage.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/interrupt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace {

// Indexed by CompareGroup, so the order must follow the enum. A group added there without a text
// here would leave a null pointer at the end, which compare_text turns into a std::string.
const char* const GROUP_HEADINGS[CMP_GROUPS] = {
    "went bad", "readable again", "content changed", "only in OLD", "only in NEW", "not tested",
};
// The JSON names of the same groups, in the same order; they serve as keys under both "counts" and
// "groups".
const char* const GROUP_KEYS[CMP_GROUPS] = {
    "went_bad", "readable_again", "content_changed", "only_in_old", "only_in_new", "not_tested",
};

// The three outcomes that compare_sides pairs up; a record's flags are reduced to one of them
// before anything else is decided.
enum class State { passed, failed, untested };

State state_of(const CompareEntry& e) {
    // Stopped is checked before bad: a record with both FR_TESTED and FR_STOPPED set counts as
    // untested, whatever its FR_BAD bit says.
    if (!(e.flags & FR_TESTED) || (e.flags & FR_STOPPED)) return State::untested;
    return (e.flags & FR_BAD) ? State::failed : State::passed;
}

// The size used for comparing, as a number of bytes; size_shown makes the same choice of source
// for the text.
uint64_t size_of(const CompareEntry& e, bool by_path) {
    // Without an extension on one side only the records' 32-bit sizes compare.
    if (by_path || !e.has_block) return uint32_t(e.record_size);
    return e.block.size;
}

// The size as the report writes it: the file block's 64-bit size where it counts, else the
// record's 32-bit one.
std::string size_shown(const CompareEntry& e, bool by_path) {
    return by_path || !e.has_block ? size_text(e.record_size) : size_text_u64(e.block.size);
}

// Called for pairs that passed on both sides. Sizes decide first; digests are consulted only where
// both blocks carry one, so without them files of equal size count as unchanged.
bool content_differs(const CompareEntry& o, const CompareEntry& n, bool by_path) {
    if (size_of(o, by_path) != size_of(n, by_path)) return true;
    return o.has_block && n.has_block && o.block.has_digest && n.block.has_digest &&
           o.block.sha256 != n.block.sha256;
}

// A name in a text line: control bytes as \xHH and the backslash doubled, so that every file
// stays on its own line and the escape reads back.
std::string shown(const std::string& name) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: as a signed char, a UTF-8 byte from 0x80 up would be negative,
    // pass the test for control bytes and index HEX out of range.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // High digit first, then low: a line feed, 0x0A, comes out as \x0a.
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += char(c);
        }
    }
    return out;
}

// "Read fault at byte 1048576, sector 5012 (Input/output error), drive lost": the reason, then
// what the file block tells of where and why.
std::string failure_text(const CompareEntry& e) {
    std::string out = record_reason_text(e.flags);
    if (e.has_block) {
        const ExtFile& b = e.block;
        // The byte count doubles as the place of the failure, since reading stopped there. It is
        // left out for a file that never opened and for one that was read to its full size.
        if (!(e.flags & FR_NOT_OPEN) && b.bytes_read < b.size)
            out += " at byte " + std::to_string(b.bytes_read);
        // EXT_NO_SECTOR marks a block without a known sector; it must not be printed as a number.
        if (b.fail_sector != EXT_NO_SECTOR) out += ", sector " + std::to_string(b.fail_sector);
        if (b.error) out += std::string(" (") + file_error_text(int(b.error)) + ")";
    }
    if (e.flags & FR_DRIVE_LOST) out += ", drive lost";
    return out;
}

// An empty result from volume_date_iso becomes "none" here, while json_side writes null for it.
std::string date_text(const std::array<uint8_t, PVD_DATE_SIZE>& date) {
    std::string iso = volume_date_iso(date.data());
    return iso.empty() ? "none" : iso;
}

// "OLD has `what`", "NEW has", "OLD and NEW have", or "" where neither side does.
std::string side_note(bool old_has, bool new_has, const std::string& what) {
    // The order of the tests matters: once both are ruled out, at most one side is left to name.
    if (old_has && new_has) return "OLD and NEW have " + what;
    if (old_has || new_has) return std::string(old_has ? "OLD" : "NEW") + " has " + what;
    return "";
}

// The notes of both views: what a side lacks (each said once) and the sign of two discs.
std::vector<std::string> notes_of(const CompareSide& o, const CompareSide& n,
                                  const Comparison& cmp) {
    // Built afresh by each writer, in a fixed order: extension, digests, descriptor, unfinished
    // runs, files untested in both, two discs.
    std::vector<std::string> notes;
    for (const std::string& note :
         {side_note(!o.extension, !n.extension,
                    "no extension: no digests, failure places or full names; files matched by "
                    "their stored paths"),
          side_note(o.extension && !o.digests, n.extension && !n.digests,
                    "no digests: contents compared by size only")})
        if (!note.empty()) notes.push_back(note);
    // The descriptor note also explains why two_discs stays false: compare_sides compares labels
    // and dates only when both sides have a descriptor.
    std::string no_descriptor = side_note(!o.descriptor, !n.descriptor,
                                          "no volume descriptor: labels and creation dates not "
                                          "compared");
    if (!no_descriptor.empty()) notes.push_back(no_descriptor);
    for (const CompareSide* side : {&o, &n}) {
        // Each side is judged by itself, so two unfinished tests give two notes, OLD's first.
        if (!run_did_not_end(side->input.ext)) continue;
        size_t left = records_not_tested(side->input);
        notes.push_back(std::string(side == &o ? "OLD" : "NEW") +
                        " is of a test that did not end: " + std::to_string(left) +
                        (left == 1 ? " file" : " files") + " not tested");
    }
    if (cmp.untested_in_both)
        notes.push_back(std::to_string(cmp.untested_in_both) +
                        (cmp.untested_in_both == 1 ? " file" : " files") +
                        " not tested in either: not compared");
    if (cmp.two_discs)
        notes.push_back("OLD and NEW may be two discs: label \"" + shown(o.label) + "\" and \"" +
                        shown(n.label) + "\", created " + date_text(o.created) + " and " +
                        date_text(n.created));
    return notes;
}

// The entry must belong to the given side, because its index is looked up in that side's input. A
// null entry, for a file the side lacks, becomes a JSON null, so the key before it still gets its
// value.
void json_entry(JsonWriter& w, const CompareSide& side, const CompareEntry* e) {
    if (e)
        json_record(w, side.input, e->index);
    else
        w.null();
}

void json_side(JsonWriter& w, const CompareSide& s, const std::string& file) {
    w.begin_object();
    w.key("file").utf8(file);
    w.key("extension").boolean(s.extension);
    w.key("digests").boolean(s.digests);
    w.key("descriptor").boolean(s.descriptor);
    w.key("label").utf8(s.label);
    std::string created = volume_date_iso(s.created.data());
    if (created.empty())
        w.key("created").null();
    else
        w.key("created").utf8(created);
    w.key("files").number_u(s.entries.size());
    // The key appears only when run_end_word returns a word; readers of the JSON must accept its
    // absence.
    if (const char* end = run_end_word(s.input.ext)) w.key("run_ended").utf8(end);
    w.end_object();
}

// The listed files a side's disc lacks, as its checksum lists' findings tell.
std::vector<const ExtListFinding*> listed_missing(const CompareSide& s) {
    // The pointers lead into the side's own findings, so they hold only while the side exists and
    // that vector is unchanged.
    std::vector<const ExtListFinding*> out;
    for (const ExtListFinding& f : s.input.ext.findings)
        if (f.what == EXT_FIND_MISSING) out.push_back(&f);
    return out;
}

// Indexed by an ExtRange's kind. Entry 0 is also the fallback for kinds beyond the table.
const char* const RANGE_KINDS[] = {"unknown", "the system area",  "descriptors and path tables",
                                   "folders", "the boot catalog", "a boot image",
                                   "a gap",   "after the volume"};
// The same kinds as JSON words, so both tables must change together.
const char* const RANGE_KEYS[] = {"unknown",      "system_area", "descriptors", "folders",
                                  "boot_catalog", "boot_image",  "gap",         "after_volume"};

// Taking the table as a reference to exactly eight pointers makes the compiler reject a table of
// another length, which keeps the bound below true. A kind of 8 or more, such as 200, reads as
// "unknown".
const char* range_kind(const char* const (&words)[8], uint8_t kind) {
    return kind < 8 ? words[kind] : words[0];
}

// A range that differs from an image was read: between two tests only readability counts.
uint8_t readability(uint8_t outcome) {
    // Folds the outcomes into two, so a range stored as differing compares equal to one stored as
    // read.
    return outcome == EXT_RANGE_UNREADABLE ? EXT_RANGE_UNREADABLE : EXT_RANGE_READ;
}

// The sectors that are `from` in OLD and `to` in NEW, as ranges of one kind and errno.
std::vector<ExtRange> range_changes(const std::vector<ExtRange>& old_ranges,
                                    const std::vector<ExtRange>& new_ranges, uint8_t from,
                                    uint8_t to) {
    // A sweep over two lists that must both be in ascending sector order. Each overlap of a `from`
    // range with a `to` range is cut out and, where possible, joined to the one before.
    std::vector<ExtRange> out;
    size_t j = 0;
    for (const ExtRange& o : old_ranges) {
        if (readability(o.outcome) != from) continue;
        // Widened before adding, since first plus count can pass the 32-bit limit.
        uint64_t o_end = uint64_t(o.first) + o.count;
        // Ranges of NEW that end at or before this start cannot meet a later range of OLD either,
        // so j drops them for good. The inner loop uses its own k, because one range of NEW may
        // overlap several of OLD and must be seen again.
        while (j < new_ranges.size() &&
               uint64_t(new_ranges[j].first) + new_ranges[j].count <= o.first)
            ++j;
        for (size_t k = j; k < new_ranges.size() && new_ranges[k].first < o_end; ++k) {
            const ExtRange& n = new_ranges[k];
            if (readability(n.outcome) != to) continue;
            // The overlap runs from the later start to the earlier end: OLD's 100 to 199 against
            // NEW's 150 to 249 gives a = 150 and b = 200, thus 50 sectors.
            uint32_t a = std::max(o.first, n.first);
            uint32_t b = uint32_t(std::min(o_end, uint64_t(n.first) + n.count));
            // Only the unreadable side has an errno worth reporting: NEW's for a range that went
            // bad, OLD's for one that came back.
            const ExtRange& bad = to == EXT_RANGE_UNREADABLE ? n : o;
            // Pieces that touch are joined when kind and errno agree. With OLD split into 0 to 99
            // and 100 to 199 and NEW unreadable from 50 to 149, the piece 50 to 99 grows to 100
            // sectors instead of leaving two entries.
            if (!out.empty() && out.back().first + out.back().count == a &&
                out.back().kind == n.kind && out.back().error == bad.error) {
                out.back().count += b - a;
                continue;
            }
            ExtRange r;
            r.first = a;
            r.count = b - a;
            // The kind is NEW's in both directions, also where the errno comes from OLD.
            r.kind = n.kind;
            r.outcome = to;
            r.error = bad.error;
            out.push_back(r);
        }
    }
    return out;
}

// Only two groups can hold ranges; callers must expect null for the others.
const std::vector<ExtRange>* group_ranges(const Comparison& cmp, size_t g) {
    if (g == CMP_WENT_BAD) return &cmp.ranges_went_bad;
    if (g == CMP_READABLE_AGAIN) return &cmp.ranges_readable_again;
    return nullptr;
}

std::string range_line(const ExtRange& r, bool came_back) {
    // The end is inclusive: first 100 and count 50 read "sectors 100 to 149".
    std::string out = r.count == 1 ? "sector " + std::to_string(r.first)
                                   : "sectors " + std::to_string(r.first) + " to " +
                                         std::to_string(uint64_t(r.first) + r.count - 1);
    out += std::string(" (") + range_kind(RANGE_KINDS, r.kind) + "): ";
    if (came_back) out += "was ";
    return out + "unreadable (" + file_error_text(int(r.error)) + ")";
}

void print_error(const std::string& text) {
    std::fprintf(stderr, "draviklog: %s\n", text.c_str());
}

} // namespace

void compare_side_read(ResultInput&& input, CompareSide* side) {
    *side = CompareSide{};
    // The input is moved first and read through `in` afterwards, because the parameter's contents
    // are gone by then. The side owns it from here on, and json_entry and the range comparison
    // still need it.
    side->input = std::move(input);
    const ResultInput& in = side->input;
    side->extension = in.ext.present;
    side->descriptor = header_has_descriptor(in.header);
    // Label and date are taken even without a descriptor; the descriptor flag decides whether they
    // count.
    side->label = header_pvd_text(in.header, PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE);
    std::memcpy(side->created.data(), header_pvd_field(in.header, PVD_CREATION_DATE),
                PVD_DATE_SIZE);
    for (size_t i = 0; i < in.records.size(); ++i) {
        const FileRecord& rec = in.records[i];
        CompareEntry e;
        // This index links the entry back to its record for json_record, so it must be the
        // position in in.records.
        e.index = i;
        e.name = record_name(in, i);
        e.path = record_path_text(rec);
        e.number = rec.number;
        e.record_size = rec.size;
        e.flags = rec.flags;
        if (const ExtFile* block = result_ext_file(in.ext, i, rec.number)) {
            e.has_block = true;
            e.block = *block;
            // One block with a digest is enough to set the flag for the whole side; files without
            // one are still compared by size alone.
            side->digests = side->digests || block->has_digest;
        }
        side->entries.push_back(std::move(e));
    }
}

Comparison compare_sides(const CompareSide& o, const CompareSide& n) {
    Comparison cmp;
    // One side without an extension switches both to stored paths, since keys of different sorts
    // would not match.
    cmp.by_path = !o.extension || !n.extension;
    cmp.two_discs = o.descriptor && n.descriptor && (o.label != n.label || o.created != n.created);
    auto key = [&](const CompareEntry& e) -> const std::string& {
        return cmp.by_path ? e.path : e.name;
    };

    // The entries of OLD by key, in record order: a key held twice pairs with its next one.
    std::unordered_map<std::string, std::deque<size_t>> old_by_key;
    for (size_t i = 0; i < o.entries.size(); ++i) old_by_key[key(o.entries[i])].push_back(i);
    std::vector<bool> old_matched(o.entries.size(), false);
    std::array<std::vector<CompareItem>, CMP_GROUPS> groups;
    size_t matched = 0;
    for (const CompareEntry& ne : n.entries) {
        auto it = old_by_key.find(key(ne));
        if (it == old_by_key.end() || it->second.empty()) {
            groups[CMP_ONLY_NEW].push_back({CMP_ONLY_NEW, nullptr, &ne});
            continue;
        }
        size_t oi = it->second.front();
        it->second.pop_front();
        // Set before the outcome is judged, so a pair that turns out unchanged or untested is not
        // reported as only in OLD later.
        old_matched[oi] = true;
        ++matched;
        const CompareEntry& oe = o.entries[oi];
        State os = state_of(oe), ns = state_of(ne);
        CompareGroup g;
        if (os == State::untested && ns == State::untested) {
            ++cmp.untested_in_both; // no change to tell, but nothing compared either
            continue;
        }
        // Both untested was dealt with above, so exactly one side is untested here; compare_text
        // relies on that when it names the side.
        if (os == State::untested || ns == State::untested)
            g = CMP_NOT_TESTED;
        else if (os == State::passed && ns == State::failed)
            g = CMP_WENT_BAD;
        else if (os == State::failed && ns == State::passed)
            g = CMP_READABLE_AGAIN;
        else if (os == State::passed && content_differs(oe, ne, cmp.by_path))
            g = CMP_CONTENT_CHANGED;
        else
            continue; // the same outcome, and for a passed file the same content
        groups[g].push_back({g, &oe, &ne});
    }
    // What no entry of NEW claimed, in OLD's record order.
    for (size_t i = 0; i < o.entries.size(); ++i)
        if (!old_matched[i]) groups[CMP_ONLY_OLD].push_back({CMP_ONLY_OLD, &o.entries[i], nullptr});

    // A matched pair is in both lists, so it is taken off once: 10 and 12 entries with 9 pairs
    // give 13 files. Pairs untested in both are included.
    cmp.files = o.entries.size() + n.entries.size() - matched;
    cmp.ranges_went_bad =
        range_changes(o.input.ext.ranges, n.input.ext.ranges, EXT_RANGE_READ, EXT_RANGE_UNREADABLE);
    cmp.ranges_readable_again =
        range_changes(o.input.ext.ranges, n.input.ext.ranges, EXT_RANGE_UNREADABLE, EXT_RANGE_READ);
    // Joining the groups in enum order gives the sorted list that both writers need.
    for (size_t g = 0; g < CMP_GROUPS; ++g) {
        cmp.counts[g] = groups[g].size();
        cmp.items.insert(cmp.items.end(), groups[g].begin(), groups[g].end());
    }
    return cmp;
}

std::string compare_text(const CompareSide& o, const CompareSide& n, const Comparison& cmp) {
    std::string out;
    // The group whose heading was written last; -1 means none yet, and ranges_of skips it.
    int shown_group = -1;
    // A group's ranges outside files follow its files, under the same heading.
    auto ranges_of = [&](int g) {
        const std::vector<ExtRange>* ranges = g >= 0 ? group_ranges(cmp, size_t(g)) : nullptr;
        if (!ranges) return;
        for (const ExtRange& r : *ranges)
            out += "  " + range_line(r, g == CMP_READABLE_AGAIN) + "\n";
    };
    // The count covers files and ranges together, so it can exceed the group's number in the
    // summary line, which counts files only.
    auto heading = [&](int g) {
        const std::vector<ExtRange>* ranges = group_ranges(cmp, size_t(g));
        out += std::string(GROUP_HEADINGS[g]) + " (" +
               std::to_string(cmp.counts[g] + (ranges ? ranges->size() : 0)) + "):\n";
    };
    // Ranges are held back until the next group opens, because only then are all files of the
    // shown group written. CMP_GROUPS serves as an end mark: it flushes the last ranges and has no
    // heading.
    auto open_group = [&](int g) { // the shown group's ranges, then g's heading
        ranges_of(shown_group);
        shown_group = g;
        if (g < int(CMP_GROUPS)) heading(g);
    };
    // Without this step a group with ranges but no files would be lost, as no item would open it.
    // If the first item is in group 5 and only group 1 has ranges, group 1 gets its heading, then
    // open_group(5) writes its ranges before heading 5.
    auto reach = [&](int g) { // the groups before g that have ranges only
        for (int k = shown_group + 1; k < g; ++k) {
            const std::vector<ExtRange>* ranges = group_ranges(cmp, size_t(k));
            if (ranges && !ranges->empty()) open_group(k);
        }
    };
    for (const CompareItem& item : cmp.items) {
        if (item.group != shown_group) {
            reach(item.group);
            open_group(item.group);
        }
        // NEW's entry gives the name where there is one; OLD's is used only for a file that NEW
        // lacks. One of the two is set in every item.
        const CompareEntry& e = item.new_entry ? *item.new_entry : *item.old_entry;
        out += "  " + shown(e.name);
        switch (item.group) {
        case CMP_WENT_BAD:
            out += ": " + failure_text(*item.new_entry);
            break;
        case CMP_READABLE_AGAIN:
            out += ": was " + failure_text(*item.old_entry);
            break;
        case CMP_CONTENT_CHANGED: {
            uint64_t was = size_of(*item.old_entry, cmp.by_path);
            uint64_t now = size_of(*item.new_entry, cmp.by_path);
            // Equal sizes in this group mean that the digests differed; the line then shows the
            // name alone.
            if (was == now) break;
            std::string was_text = size_shown(*item.old_entry, cmp.by_path);
            std::string now_text = size_shown(*item.new_entry, cmp.by_path);
            out += ": size " + was_text + ", now " + now_text;
            // Sizes that the notation shows alike are told apart by their bytes.
            if (was_text == now_text)
                out += " (" + std::to_string(was) + " and " + std::to_string(now) + " bytes)";
            break;
        }
        case CMP_NOT_TESTED:
            out += ": not tested in ";
            out += state_of(*item.old_entry) == State::untested ? "OLD" : "NEW";
            break;
        default:
            break;
        }
        out += '\n';
    }
    // The end of the list is treated like one more group: first the remaining groups that have
    // only ranges, then the ranges of the last one shown.
    reach(CMP_GROUPS);
    open_group(CMP_GROUPS);
    for (const CompareSide* side : {&o, &n}) {
        // Findings of each side by itself, not differences: they add neither to the counts nor to
        // the exit code.
        std::vector<const ExtListFinding*> missing = listed_missing(*side);
        if (missing.empty()) continue;
        out += std::string("listed but missing in ") + (side == &o ? "OLD" : "NEW") + " (" +
               std::to_string(missing.size()) + "):\n";
        for (const ExtListFinding* f : missing)
            out += "  " + shown(f->text) + ": " + shown(f->list) + " line " +
                   std::to_string(f->line) + "\n";
    }
    for (const std::string& note : notes_of(o, n, cmp)) out += "note: " + note + "\n";
    out +=
        std::to_string(cmp.items.size()) + " of " + std::to_string(cmp.files) + " files differ: ";
    for (size_t g = 0; g < CMP_GROUPS; ++g) {
        if (g) out += ", ";
        out += std::to_string(cmp.counts[g]) + " " + GROUP_HEADINGS[g];
    }
    // Ranges are told apart from the file counts, and only if there are some, so "0 of 20 files
    // differ" can still be followed by ranges that went bad.
    if (!cmp.ranges_went_bad.empty() || !cmp.ranges_readable_again.empty())
        out += "; outside files " + std::to_string(cmp.ranges_went_bad.size()) + " " +
               (cmp.ranges_went_bad.size() == 1 ? "range" : "ranges") + " went bad, " +
               std::to_string(cmp.ranges_readable_again.size()) + " readable again";
    out += "\n";
    return out;
}

std::string compare_json(const CompareSide& o, const CompareSide& n, const Comparison& cmp,
                         const std::string& old_file, const std::string& new_file) {
    // Names go in unescaped by shown(), since the writer does its own escaping. Each key() must be
    // followed by exactly one value, which json_side and json_entry supply where no value stands
    // on the line.
    JsonWriter w;
    w.begin_object();
    w.key("format").utf8("dravik-compare");
    w.key("version").number(1);
    w.key("old");
    json_side(w, o, old_file);
    w.key("new");
    json_side(w, n, new_file);
    w.key("matched_by").utf8(cmp.by_path ? "stored_path" : "name");
    w.key("two_discs").boolean(cmp.two_discs);
    w.key("files").number_u(cmp.files);
    w.key("differ").number_u(cmp.items.size());
    w.key("counts").begin_object();
    for (size_t g = 0; g < CMP_GROUPS; ++g) w.key(GROUP_KEYS[g]).number_u(cmp.counts[g]);
    w.end_object();
    w.key("groups").begin_object();
    // Runs on through all groups without a reset. Were the items not sorted by group, the inner
    // loop would stop early and leave some out.
    size_t at = 0;
    for (size_t g = 0; g < CMP_GROUPS; ++g) {
        w.key(GROUP_KEYS[g]).begin_array();
        for (; at < cmp.items.size() && cmp.items[at].group == g; ++at) {
            const CompareItem& item = cmp.items[at];
            const CompareEntry& e = item.new_entry ? *item.new_entry : *item.old_entry;
            w.begin_object();
            w.key("name").utf8(e.name);
            w.key("old");
            json_entry(w, o, item.old_entry);
            w.key("new");
            json_entry(w, n, item.new_entry);
            w.end_object();
        }
        // Ranges outside files: "range" in place of "name", and each side's outcome.
        if (const std::vector<ExtRange>* ranges = group_ranges(cmp, g))
            for (const ExtRange& r : *ranges) {
                // Only two groups have ranges, so anything but went bad means readable again.
                bool bad = g == CMP_WENT_BAD;
                w.begin_object(true);
                w.key("range").begin_object(true);
                w.key("first_sector").number_u(r.first);
                w.key("sectors").number_u(r.count);
                w.key("kind").utf8(range_kind(RANGE_KEYS, r.kind));
                w.end_object();
                w.key("old").utf8(bad ? "read" : "unreadable");
                w.key("new").utf8(bad ? "unreadable" : "read");
                w.key("errno").number_u(r.error);
                w.end_object();
            }
        w.end_array();
    }
    w.end_object();
    w.key("listed_but_missing").begin_object();
    for (const CompareSide* side : {&o, &n}) {
        w.key(side == &o ? "old" : "new").begin_array();
        for (const ExtListFinding* f : listed_missing(*side)) {
            w.begin_object(true);
            w.key("name").utf8(f->text);
            w.key("list").utf8(f->list);
            w.key("line").number_u(f->line);
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
    w.key("notes").begin_array();
    for (const std::string& note : notes_of(o, n, cmp)) w.utf8(note);
    w.end_array();
    w.end_object();
    return w.text();
}

int compare_command(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> files;
    // The option may stand anywhere. Any other argument counts as a file name, so a mistyped
    // option beside two files makes three names and ends in the usage message.
    for (const std::string& a : args) {
        if (a == "--json")
            json = true;
        else
            files.push_back(a);
    }
    if (files.size() != 2) {
        print_error("--compare takes two result files: draviklog --compare OLD NEW [--json]");
        return 2;
    }
    // Declared outside the loop because the comparison keeps pointers into both sides until the
    // output is built.
    CompareSide sides[2];
    for (size_t i = 0; i < 2; ++i) {
        ResultInput in;
        std::string why;
        bool read = result_input_read(files[i].c_str(), in, &why);
        // A cancel key ends a slow read: the run ends as cancelled, with nothing to tell.
        if (int sig = interrupt_signal()) return 128 + sig;
        if (!read) {
            print_error(why);
            return 2;
        }
        compare_side_read(std::move(in), &sides[i]);
    }
    Comparison cmp = compare_sides(sides[0], sides[1]);
    std::string out = json ? compare_json(sides[0], sides[1], cmp, files[0], files[1])
                           : compare_text(sides[0], sides[1], cmp);
    int err = 0;
    // The whole output is built before it is written. A failed write returns 2, so it cannot be
    // taken for a result of 0 or 1.
    if (!console_write_utf8(out.data(), out.size(), &err)) {
        print_error(std::string("cannot write the comparison: ") + file_error_text(err));
        return 2;
    }
    // Changed ranges outside files also give 1, even when no file differs. Notes, missing listed
    // files and the sign of two discs leave the code at 0.
    return cmp.items.empty() && cmp.ranges_went_bad.empty() && cmp.ranges_readable_again.empty()
               ? 0
               : 1;
}
