#include "tester/scan.h"

#include "platform/interrupt.h"
#include "tester/names.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// The records gathered reach the file at least this often (and whenever 64 KiB wait), not
// after every folder: a tree of many small folders takes one write for many of them.
constexpr double RECORDS_EVERY_SECONDS = 0.05;

struct Folder {
    std::string key_path;
    std::string shown;
    std::string record = record_path({}); // its record path in code page 437, not shortened
    bool name_kept = true;                // the record path gives back every name in it
};

std::string join(const std::string& dir, const std::string& name) {
    // The root's path is empty, so its entries get no leading slash: "" and "A" give "A", then "A"
    // and "B" give "A/B".
    return dir.empty() ? name : dir + "/" + name;
}

void join_into(const std::string& dir, std::string_view name, std::string& out) {
    out.assign(dir);
    if (!dir.empty()) out += '/';
    out.append(name);
}

bool by_name(const SourceItem& a, const SourceItem& b) {
    return a.name < b.name; // std::string compares bytes as unsigned char
}

// A name with bytes that would break a report's line, or with a "\", is recorded with "?" for
// them; the warning shows it as the source has it.
void warn_name(Progress& progress, const std::string& name, const std::string& shown) {
    if (!name_breaks_lines(name)) return;
    progress.warn("/" + escaped_text(shown, true) +
                  ": recorded with \"?\" for each control character and \"\\\" in the name");
}

} // namespace

void ScanResult::shown_into(const ScannedFile& f, std::string& out) const {
    join_into(folders[f.folder].shown, name(f), out);
}

void ScanResult::key_path_into(const ScannedFile& f, std::string& out) const {
    join_into(folders[f.folder].key_path, key(f), out);
}

std::string ScanResult::shown(const ScannedFile& f) const {
    std::string out;
    shown_into(f, out);
    return out;
}

std::string ScanResult::key_path(const ScannedFile& f) const {
    std::string out;
    key_path_into(f, out);
    return out;
}

ScanResult scan_source(Source& source, ResultWriter& writer, Progress& progress,
                       bool (*is_list)(const std::string& name)) {
    ScanResult scan;
    scan.finished = true;
    // Depth first with the files of a folder before its subfolders: a stack of folders whose
    // subfolders are pushed in reverse order.
    std::vector<Folder> stack{Folder{}};
    std::vector<SourceItem> items;
    std::string stored; // a file's record name, then its record path; kept for its room
    std::map<uint64_t, size_t> first_name; // of each file that has several names
    double flushed_at = host_monotonic_seconds();
    while (!stack.empty()) {
        if (interrupt_signal()) {
            scan.cancelled = true;
            scan.finished = false;
            break;
        }
        Folder dir = std::move(stack.back());
        stack.pop_back();
        ++scan.dir_count;
        progress.scanning(size_t(scan.dir_count), scan.files.size(), dir.shown);
        int err = source.list(dir.key_path, items, scan.passed);
        for (const std::string& w : source.take_warnings()) progress.warn(w);
        if (err != 0) {
            scan.finished = false;
            std::string shown = dir.shown.empty() ? "/" : dir.shown;
            scan.unreadable_dirs.push_back(shown + ": " + std::strerror(err));
            progress.warn("cannot read the folder " + shown + ": " + std::strerror(err));
            continue;
        }
        // A folder often lists its entries in this order already (an image's, by their names).
        if (!std::is_sorted(items.begin(), items.end(), by_name))
            std::sort(items.begin(), items.end(), by_name);
        const uint32_t folder = uint32_t(scan.folders.size());
        bool has_files = false;
        for (const SourceItem& item : items) {
            if (item.dir) continue;
            if (!has_files) scan.folders.push_back(ScannedFolder{dir.key_path, dir.shown});
            has_files = true;
            ScannedFile f;
            f.folder = folder;
            f.name_at = scan.names.size();
            f.name_size = uint32_t(item.name.size());
            f.key_size = uint32_t(item.key.size());
            scan.names += item.name;
            scan.names += item.key;
            f.ref = item.ref;
            f.size = item.size;
            f.place = item.place;
            f.contiguous = item.contiguous;
            f.list = is_list && is_list(item.name);

            // The record path: the folder's and the name's (the tree's own name where the record
            // keeps that), shortened only when too long.
            const std::string& recorded = item.record_name.empty() ? item.name : item.record_name;
            stored = record_name(recorded);
            bool kept = dir.name_kept && item.record_name.empty() &&
                        std::count(stored.begin(), stored.end(), '?') ==
                            std::count(item.name.begin(), item.name.end(), '?');
            if (name_breaks_lines(item.name)) warn_name(progress, item.name, scan.shown(f));
            const size_t parent = dir.record.size() + (dir.record.back() == '\\' ? 0 : 1);
            int32_t size = int32_t(std::min<uint64_t>(item.size, RESULT_SIZE_MAX));
            bool appended = false;
            if (parent + stored.size() <= RECORD_PATH_MAX) {
                appended = writer.append_in(dir.record, stored, size, scan.write_error);
            } else {
                std::string path = record_path_below(dir.record, recorded);
                std::string shortened = shorten_path(path);
                kept = kept && shortened == path;
                if (shortened != path)
                    progress.warn("path over 79 characters, recorded as " + shortened + ": /" +
                                  scan.shown(f));
                appended = writer.append(shortened, size, scan.write_error);
            }
            f.name_kept = kept;
            // A record holds at most 2147483647; the extension keeps the true size.
            if (!appended) {
                writer.end_records(scan.write_error);
                return scan;
            }
            f.number = int32_t(scan.files.size() + 1);
            if (item.same_file != NO_PLACE && !f.list) {
                auto [it, first] = first_name.emplace(item.same_file, scan.files.size());
                if (!first) scan.copies.push_back({scan.files.size(), it->second});
            }
            scan.total_size += item.size;
            scan.files.push_back(f);
        }
        if (host_monotonic_seconds() - flushed_at >= RECORDS_EVERY_SECONDS) {
            if (!writer.flush_records(scan.write_error)) {
                writer.end_records(scan.write_error);
                return scan;
            }
            flushed_at = host_monotonic_seconds();
        }
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (!it->dir) continue;
            Folder sub;
            sub.key_path = join(dir.key_path, it->key);
            sub.shown = join(dir.shown, it->name);
            sub.record =
                record_path_below(dir.record, it->record_name.empty() ? it->name : it->record_name);
            warn_name(progress, it->name, sub.shown);
            sub.name_kept = dir.name_kept && record_name_kept(it->name) && it->record_name.empty();
            stack.push_back(std::move(sub));
        }
    }
    scan.names.shrink_to_fit(); // kept for the whole test: without the room it grew by
    writer.end_records(scan.write_error);
    return scan;
}
