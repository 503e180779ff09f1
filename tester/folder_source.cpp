// A folder as a source: the mount point of a disc, or any folder. Links are never followed, FIFOs,
// sockets and devices never opened, and folders on another filesystem than the root's, or entered
// already, never entered. The run's own result file is passed over.
#include "tester/source.h"

#include "cdrom/cd_drive.h"
#include "platform/tree.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace {

class FolderSource : public Source {
  public:
    FolderSource(std::string path, int root_fd, const TreeEntry& root)
        : path_(std::move(path)), root_fd_(root_fd), root_(root) {
        entered_.insert({root.dev, root.ino});
        // A disc's mount point: its descriptor comes from the device or image it is mounted from.
        std::string fs_type;
        std::string from = host_mount_source(path_.c_str(), &fs_type);
        mounted_from_ = from;
        if (!from.empty() && from[0] == '/') {
            block_device_ = host_is_block_device(from.c_str());
            if (block_device_ || host_is_regular_file(from.c_str())) mount_source_ = from;
        }
        // A disc mounted as UDF shows its UDF tree: the card is the UDF volume's.
        udf_ = fs_type == "udf";
        bool card = false;
        if (!mount_source_.empty() && udf_) {
            card = udf_first_descriptor(mount_source_, descriptor_, checksum_);
        } else if (!mount_source_.empty() && read_first_descriptor(mount_source_, descriptor_) &&
                   is_volume_descriptor(descriptor_)) {
            checksum_ = cd_sector_checksum(descriptor_);
            card = true;
        }
        if (!card) mount_source_.clear();
    }
    ~FolderSource() override { host_close(root_fd_); }

    SourceKind kind() const override { return SourceKind::folder; }

    // Lists one folder, without descending: `dir` is relative to the root, "" being the root
    // itself. `out` is replaced, while `passed` adds up over the calls. Returns 0 or an errno.
    int list(const std::string& dir, std::vector<SourceItem>& out, PassedOver& passed) override {
        out.clear();
        std::vector<TreeEntry> entries;
        int err = tree_list(root_fd_, dir, entries);
        if (err != 0) return err;
        for (TreeEntry& e : entries) {
            SourceItem item;
            switch (e.type) {
            case EntryType::file:
                // Matched by device and inode, so the result file is recognised under any name, a
                // hard link's included.
                if (own_.count({e.dev, e.ino})) {
                    passed.own.push_back(dir.empty() ? e.name : dir + "/" + e.name);
                    continue;
                }
                item.size = e.size;
                break;
            case EntryType::dir:
                if (e.dev != root_.dev) {
                    ++passed.other_fs;
                    continue;
                }
                // One insert both tests and marks. Folders are marked when their parent is listed,
                // so listing the same parent twice would count its subfolders as entered again.
                if (!entered_.insert({e.dev, e.ino}).second) {
                    ++passed.again;
                    continue;
                }
                item.dir = true;
                break;
            case EntryType::link:
                ++passed.links;
                continue;
            default:
                ++passed.specials;
                continue;
            }
            // The file is opened briefly to ask where its data starts on the medium. A failure
            // here does not drop the file from the list; it merely gets no place, and `at` is read
            // only after success.
            if (!item.dir) {
                std::string rel = dir.empty() ? e.name : dir + "/" + e.name;
                int fd = tree_open_file(root_fd_, rel);
                uint64_t at;
                if (fd >= 0 && host_physical_start(fd, &at)) item.place = at;
                if (fd >= 0) host_close(fd);
            }
            // The key must be copied before the next line moves the name away.
            item.key = e.name;
            item.name = std::move(e.name);
            out.push_back(std::move(item));
        }
        return 0;
    }

    int open(const std::string& path, uint64_t, OpenFile& file) override {
        int fd = tree_open_file(root_fd_, path);
        // tree_open_file returns a negated errno, whereas this method reports a positive one.
        if (fd < 0) return -fd;
        file = OpenFile{};
        file.fd = fd;
        host_sequential(fd);
        return 0;
    }

    ssize_t read(OpenFile& file, uint8_t* buf, size_t n) override {
        ssize_t got = host_read(file.fd, buf, n);
        if (got > 0) {
            // Must come before file.pos moves on, because the range to drop starts where this read
            // began.
            if (block_device_) host_drop_cache(file.fd, file.pos, uint64_t(got));
            file.pos += uint64_t(got);
        }
        return got;
    }

    void close(OpenFile& file) override {
        host_close(file.fd);
        file.fd = -1;
    }

    bool volume_descriptor(uint8_t out[CD_SECTOR_SIZE], std::string& why) override {
        if (mount_source_.empty()) {
            // Two explanations: the folder is no mount point, or it is one whose origin gave no
            // volume descriptor.
            if (mounted_from_.empty())
                why = path_ + ": no volume descriptor (the folder is not the mount point of a "
                              "disc); the report's card shows none";
            else
                why = path_ + " is the mount point of " + mounted_from_ +
                      ", which is not a disc or image: no volume descriptor";
            return false;
        }
        std::memcpy(out, descriptor_, CD_SECTOR_SIZE);
        return true;
    }

    DiscAnswer ask() override {
        if (!mount_source_.empty()) {
            DiscAnswer answer = udf_ ? udf_answer(mount_source_, checksum_)
                                     : descriptor_answer(mount_source_, checksum_);
            if (answer != DiscAnswer::same) return answer;
            // The same disc, perhaps mounted anew: the files are opened below the root as it is
            // now.
            int fd = tree_open_root(path_.c_str());
            if (fd < 0) return DiscAnswer::none;
            host_close(root_fd_);
            root_fd_ = fd;
            return DiscAnswer::same;
        }
        TreeEntry now;
        std::string real = host_real_path(path_.c_str());
        if (real.empty() || tree_stat(real.c_str(), now) != 0 || now.type != EntryType::dir)
            return DiscAnswer::none;
        return now.dev == root_.dev && now.ino == root_.ino ? DiscAnswer::same : DiscAnswer::other;
    }

    bool spare_page_cache() const override { return block_device_; }

    // Takes effect in later list() calls, so it has to come before the folder with that file is
    // listed.
    void pass_over(uint64_t dev, uint64_t ino) override { own_.insert({dev, ino}); }

  private:
    std::string path_;
    int root_fd_;
    TreeEntry root_;
    std::set<std::pair<uint64_t, uint64_t>> entered_;
    std::set<std::pair<uint64_t, uint64_t>> own_; // the run's result files
    std::string mounted_from_; // what the folder is mounted from, "" when it is no mount point
    std::string mount_source_; // empty unless mounted from a device or image with a descriptor
    bool block_device_ = false;
    bool udf_ = false; // mounted as UDF
    uint8_t descriptor_[CD_SECTOR_SIZE] = {};
    uint32_t checksum_ = 0;
};

} // namespace

std::unique_ptr<Source> folder_source_open(const std::string& path, std::string& error) {
    int fd = tree_open_root(path.c_str());
    if (fd < 0) {
        // tree_open_root leaves its error in errno, while tree_stat and tree_list return theirs.
        error = std::strerror(errno);
        return nullptr;
    }
    TreeEntry root;
    // The resolved path is examined, as in ask(), so that the two identities can be compared.
    std::string real = host_real_path(path.c_str());
    int err = tree_stat(real.c_str(), root);
    if (err != 0) {
        host_close(fd);
        error = std::strerror(err);
        return nullptr;
    }
    // A trial listing whose entries are discarded: a root that cannot be listed is refused here
    // and not in the middle of a scan.
    std::vector<TreeEntry> probe;
    err = tree_list(fd, "", probe);
    if (err != 0) {
        host_close(fd);
        error = std::strerror(err);
        return nullptr;
    }
    // From here the FolderSource owns `fd`; the failure paths above close it themselves.
    return std::make_unique<FolderSource>(path, fd, root);
}
