// An image file or a device with a UDF volume as a source. The whole tree is read once at the
// start by the UDF reader (tester/udf_reader.h); keys are the tree's node numbers. File data is
// read straight from the medium at each file's extents (zeros for extents not recorded, data
// embedded in the file entry from memory), so that every read error keeps its own errno. The
// card is made from the UDF volume (tester/udf_card.h).
#include "tester/source.h"

#include "platform/tree.h"
#include "tester/udf_card.h"
#include "tester/udf_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// Every read of the medium: the tree's sectors and the files' data.
ssize_t medium_pread(int fd, bool device, uint8_t* buf, size_t n, uint64_t offset) {
    ssize_t got = host_pread(fd, buf, n, offset);
    if (got > 0 && device) host_drop_cache(fd, offset, uint64_t(got));
    return got;
}

IsoBlockRead block_read(int fd, bool device) {
    return [fd, device](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        size_t want = size_t(count) * CD_SECTOR_SIZE;
        size_t got = 0;
        while (got < want) {
            ssize_t n = medium_pread(fd, device, buf + got, want - got,
                                     uint64_t(lba) * CD_SECTOR_SIZE + got);
            if (n < 0 && got == 0) return n;
            if (n <= 0) break;
            got += size_t(n);
        }
        return ssize_t(got / CD_SECTOR_SIZE);
    };
}

uint64_t medium_sectors(int fd) {
    uint64_t bytes = 0;
    return host_medium_size(fd, &bytes) ? bytes / CD_SECTOR_SIZE : 0;
}

uint64_t byte_of(const UdfExtent& e) {
    return uint64_t(e.sector) * CD_SECTOR_SIZE;
}

class UdfSource : public Source {
  public:
    UdfSource(std::string path, bool device, int fd, uint32_t checksum, UdfVolume volume)
        : path_(std::move(path)), device_(device), fd_(fd), checksum_(checksum),
          volume_(std::move(volume)) {
        warnings_ = std::move(volume_.warnings);
        udf_card(volume_, card_);
        // The first name of a file entry with several names is told by the later ones.
        linked_.assign(volume_.nodes.size(), false);
        for (const UdfNode& n : volume_.nodes)
            if (n.same_as < linked_.size()) linked_[n.same_as] = true;
    }
    ~UdfSource() override { host_close(fd_); }

    SourceKind kind() const override { return device_ ? SourceKind::device : SourceKind::image; }
    FileSystem file_system() const override { return FileSystem::udf; }
    uint16_t udf_revision() const override { return volume_.revision; }

    int list(const std::string& dir, std::vector<SourceItem>& out, PassedOver& passed) override {
        out.clear();
        uint32_t index = 0;
        if (volume_.nodes.empty()) return EIO;
        if (!dir.empty() && !node_of(dir.substr(dir.rfind('/') + 1), index)) return ENOENT;
        const UdfNode& node = volume_.nodes[index];
        if (!node.dir) return ENOTDIR;
        if (node.error) return node.error;
        passed.links += node.links;
        passed.specials += node.specials;
        uint64_t end =
            std::min<uint64_t>(uint64_t(node.first_child) + node.child_count, volume_.nodes.size());
        for (uint64_t c = node.first_child; c < end; ++c) {
            const UdfNode& child = volume_.nodes[size_t(c)];
            SourceItem item;
            item.name = child.name;
            item.key = std::to_string(c);
            item.dir = child.dir;
            item.ref = c;
            if (!child.dir) {
                item.size = child.size;
                item.place = place_of(child);
                item.contiguous = contiguous(child);
                if (child.same_as != UDF_NO_NODE)
                    item.same_file = child.same_as;
                else if (linked_[size_t(c)])
                    item.same_file = c;
            }
            out.push_back(std::move(item));
        }
        return 0;
    }

    int open(const std::string&, uint64_t ref, OpenFile& file) override {
        if (fd_ < 0) return ENXIO;
        if (ref >= volume_.nodes.size() || volume_.nodes[ref].dir) return ENOENT;
        const UdfNode& node = volume_.nodes[ref];
        file = OpenFile{};
        file.fd = fd_;
        file.ref = ref;
        uint64_t place = place_of(node);
        file.start = place == NO_PLACE ? 0 : place;
        file.positional = true;
        return 0;
    }

    ssize_t read(OpenFile& file, uint8_t* buf, size_t n) override {
        const UdfNode& node = volume_.nodes[file.ref];
        if (node.error) return -node.error;
        if (file.pos >= node.size) return 0;
        n = size_t(std::min<uint64_t>(n, node.size - file.pos));
        ssize_t got = 0;
        if (node.extents.empty()) {
            // Data embedded in the file entry, or none.
            if (file.pos >= node.embedded.size()) return 0;
            got = ssize_t(std::min<uint64_t>(n, node.embedded.size() - file.pos));
            std::memcpy(buf, node.embedded.data() + file.pos, size_t(got));
        } else {
            // A read never crosses from one extent into the next.
            uint64_t into = 0;
            const UdfExtent* e = extent_at(node, file.pos, into);
            if (!e) return 0;
            n = size_t(std::min<uint64_t>(n, e->length - into));
            if (e->zeros) {
                std::memset(buf, 0, n);
                got = ssize_t(n);
            } else {
                got = medium_pread(file.fd, device_, buf, n, byte_of(*e) + into);
            }
        }
        if (got > 0) file.pos += uint64_t(got);
        return got;
    }

    void close(OpenFile& file) override { file.fd = -1; }

    ssize_t read_at(uint64_t offset, uint8_t* buf, size_t n) override {
        if (fd_ < 0) return -ENXIO;
        return medium_pread(fd_, device_, buf, n, offset);
    }

    uint64_t medium_offset(const OpenFile& file, uint64_t pos) const override {
        if (file.ref >= volume_.nodes.size()) return NO_PLACE;
        const UdfNode& node = volume_.nodes[file.ref];
        if (node.error) return place_of(node);
        uint64_t into = 0;
        const UdfExtent* e = extent_at(node, pos, into);
        return e && !e->zeros ? byte_of(*e) + into : NO_PLACE;
    }

    // The recorded extents, as far as they hold the file's size.
    uint64_t medium_length(uint64_t ref) const override {
        if (ref >= volume_.nodes.size() || volume_.nodes[ref].dir) return 0;
        const UdfNode& node = volume_.nodes[ref];
        uint64_t pos = 0, recorded = 0;
        for (const UdfExtent& e : node.extents) {
            uint64_t held = std::min<uint64_t>(e.length, node.size - std::min(pos, node.size));
            recorded += e.zeros ? 0 : held;
            pos += e.length;
        }
        return recorded;
    }

    std::vector<std::string> take_warnings() override { return std::move(warnings_); }

    bool volume_descriptor(uint8_t out[CD_SECTOR_SIZE], std::string&) override {
        std::memcpy(out, card_, CD_SECTOR_SIZE);
        return true;
    }

    DiscAnswer ask() override {
        int fd = host_open_read(path_.c_str());
        if (fd < 0) return DiscAnswer::none;
        uint32_t checksum = 0;
        if (!udf_identity(block_read(fd, device_), medium_sectors(fd), checksum)) {
            host_close(fd);
            return DiscAnswer::none;
        }
        if (checksum != checksum_) {
            host_close(fd);
            return DiscAnswer::other;
        }
        // The same disc: read it through the new descriptor, the old one may be dead.
        host_close(fd_);
        fd_ = fd;
        return DiscAnswer::same;
    }

    bool spare_page_cache() const override { return device_; }

  private:
    bool node_of(const std::string& key, uint32_t& index) const {
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
        return ec == std::errc() && end == key.data() + key.size() && index < volume_.nodes.size();
    }

    // The file's first recorded sector, in bytes; NO_PLACE when none is recorded.
    static uint64_t place_of(const UdfNode& node) {
        for (const UdfExtent& e : node.extents)
            if (!e.zeros && e.length > 0) return byte_of(e);
        return NO_PLACE;
    }

    // A file whose recorded extents follow each other exactly on the medium and hold its whole
    // size can be read as one span.
    static bool contiguous(const UdfNode& node) {
        if (node.extents.empty() || node.error) return false;
        uint64_t covered = 0;
        for (size_t i = 0; i < node.extents.size(); ++i) {
            const UdfExtent& e = node.extents[i];
            if (e.zeros) return false;
            if (i > 0 && byte_of(node.extents[i - 1]) + node.extents[i - 1].length != byte_of(e))
                return false;
            covered += e.length;
        }
        return covered >= node.size;
    }

    // The extent that holds byte `pos` of the file, and in `into` the byte's offset in it; null
    // past its extents.
    static const UdfExtent* extent_at(const UdfNode& node, uint64_t pos, uint64_t& into) {
        for (const UdfExtent& e : node.extents) {
            if (pos < e.length) {
                into = pos;
                return &e;
            }
            pos -= e.length;
        }
        return nullptr;
    }

    std::string path_;
    bool device_;
    int fd_;
    uint32_t checksum_;
    UdfVolume volume_;
    std::vector<bool> linked_; // nodes that later nodes name as the same file entry
    std::vector<std::string> warnings_;
    uint8_t card_[CD_SECTOR_SIZE];
};

} // namespace

std::unique_ptr<Source> udf_source_open(const std::string& path, bool device, int fd,
                                        uint64_t sectors, std::string& error,
                                        const IsoBlockRead* tree_read) {
    IsoBlockRead read = block_read(fd, device);
    UdfVolume volume;
    if (int err = udf_read_volume(tree_read ? *tree_read : read, sectors, volume, error)) {
        if (error.empty()) error = std::strerror(err);
        return nullptr;
    }
    uint32_t checksum = 0;
    udf_identity(read, sectors, checksum);
    return std::make_unique<UdfSource>(path, device, fd, checksum, std::move(volume));
}

bool udf_first_descriptor(const std::string& path, uint8_t out[CD_SECTOR_SIZE],
                          uint32_t& checksum) {
    int fd = host_open_read(path.c_str());
    if (fd < 0) return false;
    bool device = host_is_block_device(path.c_str());
    IsoBlockRead read = block_read(fd, device);
    uint64_t sectors = medium_sectors(fd);
    UdfVolume volume;
    std::string error;
    bool ok = udf_has_volume(read, sectors) && udf_read_volume(read, sectors, volume, error) == 0 &&
              udf_identity(read, sectors, checksum);
    if (ok) udf_card(volume, out);
    host_close(fd);
    return ok;
}

DiscAnswer udf_answer(const std::string& path, uint32_t checksum) {
    int fd = host_open_read(path.c_str());
    if (fd < 0) return DiscAnswer::none;
    uint32_t now = 0;
    bool read =
        udf_identity(block_read(fd, host_is_block_device(path.c_str())), medium_sectors(fd), now);
    host_close(fd);
    if (!read) return DiscAnswer::none;
    return now == checksum ? DiscAnswer::same : DiscAnswer::other;
}
