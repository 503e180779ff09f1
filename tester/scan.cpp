#include "tester/scan.h"

#include "platform/interrupt.h"
#include "tester/names.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

struct Folder {
    std::string key_path;
    std::string shown;
    std::string record = record_path({}); // its record path in code page 437, not shortened
    bool name_kept = true;                // the record path gives back every name in it
};

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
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

ScanResult scan_source(Source& source, ResultWriter& writer, Progress& progress,
                       bool (*is_list)(const std::string& name)) {
    ScanResult scan;
    scan.finished = true;
    // Depth first with the files of a folder before its subfolders: a stack of folders whose
    // subfolders are pushed in reverse order.
    std::vector<Folder> stack{Folder{}};
    std::vector<SourceItem> items;
    std::map<uint64_t, size_t> first_name; // of each file that has several names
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
        std::sort(items.begin(), items.end(), by_name);
        for (const SourceItem& item : items) {
            if (item.dir) continue;
            ScannedFile f;
            f.key_path = join(dir.key_path, item.key);
            f.shown = join(dir.shown, item.name);
            f.ref = item.ref;
            f.size = item.size;
            f.place = item.place;
            f.contiguous = item.contiguous;
            f.list = is_list && is_list(item.name);

            const std::string& kept = item.record_name.empty() ? item.name : item.record_name;
            std::string path = record_path_below(dir.record, kept);
            warn_name(progress, item.name, f.shown);
            std::string stored = shorten_path(path);
            f.name_kept = dir.name_kept && stored == path && record_name_kept(item.name) &&
                          item.record_name.empty();
            if (stored != path)
                progress.warn("path over 79 characters, recorded as " + stored + ": /" + f.shown);
            // A record holds at most 2147483647; the extension keeps the true size.
            int32_t size = int32_t(std::min<uint64_t>(item.size, RESULT_SIZE_MAX));
            if (!writer.append(stored, size, scan.write_error)) {
                writer.end_records(scan.write_error);
                return scan;
            }
            f.number = int32_t(scan.files.size() + 1);
            if (item.same_file != NO_PLACE && !f.list) {
                auto [it, first] = first_name.emplace(item.same_file, scan.files.size());
                if (!first) scan.copies.push_back({scan.files.size(), it->second});
            }
            scan.total_size += item.size;
            scan.files.push_back(std::move(f));
        }
        if (!writer.flush_records(scan.write_error)) {
            writer.end_records(scan.write_error);
            return scan;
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
    writer.end_records(scan.write_error);
    return scan;
}
