#include "tester/map_check.h"

#include "platform/file.h"
#include "platform/fs.h"

#include <cerrno>

namespace {

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path with its folder's links resolved: two names of one entry that does not exist yet
// compare equal. Empty when the folder does not resolve.
std::string resolved(const std::string& path) {
    std::string folder = host_real_path(folder_of(path).c_str());
    if (folder.empty()) return {};
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return (folder == "/" ? "" : folder) + "/" + name;
}

// Whether `a` and `b` name one entry: by device and inode where both exist, else by name.
bool same_entry(const std::string& a, const std::string& b) {
    TreeEntry x, y;
    bool ax = tree_stat_target(a.c_str(), x) == 0, by = tree_stat_target(b.c_str(), y) == 0;
    if (ax && by) return x.dev == y.dev && x.ino == y.ino;
    if (ax != by) return false;
    std::string ra = resolved(a), rb = resolved(b);
    return !ra.empty() && ra == rb;
}

} // namespace

bool map_target_ok(const std::string& map, const std::string& result,
                   const std::string& source_path, const TreeEntry& source, std::string& error) {
    TreeEntry m;
    if (tree_stat_target(map.c_str(), m) == 0 && m.dev == source.dev && m.ino == source.ino) {
        error = map + " is the source; the map needs a name of its own";
        return false;
    }
    if (same_entry(map, source_path)) {
        error = map + " is the source; the map needs a name of its own";
        return false;
    }
    if (same_entry(map, result)) {
        error = map + " is the result file; the map needs a name of its own";
        return false;
    }
    // The folder is written to as the map will be: a file made there and removed again.
    std::string probe = folder_of(map) + "/.dravik-map-XXXXXX";
    int fd = fs_create_unique(probe);
    if (fd < 0) {
        error = "cannot write the map " + map + ": " + file_error_text(errno);
        return false;
    }
    file_close(fd);
    fs_unlink(probe.c_str());
    return true;
}
