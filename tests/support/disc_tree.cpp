/*
 * Builds the folders and images that tests run on and reads result files back for comparison.
 * Trees are written from a table, with content that is the same on every run; xorriso, looked up
 * on PATH, can then turn a folder into an image. Reading back goes through the program's own
 * record functions and copies each record into plain test types.
 */
#include "tests/support/disc_tree.h"

#include "platform/file.h"
#include "result/record.h"
#include "tests/support/support.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // With <= an empty entry after a final colon is looked at too; end + 1 then passes the size
    // and ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (fs::exists(candidate)) return candidate.string();
        start = end + 1;
    }
    return {};
}

std::string tree_file_bytes(const TreeFile& f) {
    if (!f.content.empty() || f.size == 0) return f.content;
    std::string bytes(f.size, '\0');
    // An FNV-1a hash of the path seeds a xorshift generator, so the same path gives the same bytes
    // each time.
    uint32_t x = 2166136261u;
    for (char c : f.path) x = (x ^ uint8_t(c)) * 16777619u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = char(x);
    }
    return bytes;
}

void make_tree(const std::string& root, const std::vector<TreeFile>& files) {
    for (const TreeFile& f : files) {
        fs::path p = fs::path(root) / f.path;
        if (!f.path.empty() && f.path.back() == '/') {
            fs::create_directories(p);
            continue;
        }
        fs::create_directories(p.parent_path());
        write_file(p.string(), tree_file_bytes(f));
    }
}

std::string make_image(const std::string& folder, const std::string& image,
                       const std::vector<std::string>& options) {
    std::string xorriso = find_on_path("xorriso");
    std::vector<std::string> args = {"-outdev", image};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-map", folder, "/"});
    RunResult r = run_program(xorriso, args);
    return r.exit_code == 0 ? std::string() : r.err + r.out;
}

ResultContent read_result(const std::string& path) {
    ResultContent out;
    int fd = file_open_read(path.c_str());
    if (fd < 0) return out;
    out.opened = true;
    file_read(fd, out.header.bytes, RESULT_HEADER_SIZE);
    // The drive letter is a global of the program, so the old one is put back once the records are
    // read.
    char saved = cd_drive_letter;
    cd_drive_letter = '?';
    record_next(nullptr, 0);
    FileRecord start{};
    FileRecord* prev = &start;
    while (FileRecord* r = record_next(prev, fd)) {
        // A path that fills the whole field has no zero at its end, so the length is bounded by
        // the field.
        size_t len = 0;
        while (len < RECORD_PATH_SIZE && r->path[len]) ++len;
        out.records.push_back({r->number, std::string(r->path, len), r->size, r->flags});
        prev = r;
    }
    cd_drive_letter = saved;
    out.bytes = size_t(file_seek(fd, 0, SEEK_END));
    file_close(fd);
    return out;
}
