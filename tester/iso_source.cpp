// An ISO 9660 image file or a CD-ROM device as a source. The whole tree is read once at the start
// by the ISO 9660 reader (tester/iso_reader.h), so that listing a folder reads nothing; keys are
// the tree's node numbers. File data is read straight from the image or device at each file's
// extents, so that every read error keeps its own errno.
#include "tester/source.h"

#include "cdrom/cd_drive.h"
#include "platform/cd_linux.h"
#include "platform/le.h"
#include "platform/tree.h"
#include "tester/iso_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// Where the volume of `path` starts: a multisession disc from its last session, as the kernel
// mounts it; an image file from its start.
uint32_t session_base(const std::string& path, bool device, CdHost* host) {
    if (!device) return 0;
    LinuxCdHost linux_host(path);
    CdHost& h = host ? *host : linux_host;
    uint32_t start = 0;
    if (!h.last_session(LinuxCdHost::FIRST_DRIVE, start)) start = 0;
    return start;
}

IsoBlockRead block_read(int fd) {
    return [fd](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        size_t want = size_t(count) * CD_SECTOR_SIZE;
        size_t got = 0;
        while (got < want) {
            ssize_t n = host_pread(fd, buf + got, want - got, uint64_t(lba) * CD_SECTOR_SIZE + got);
            if (n < 0 && got == 0) return n;
            if (n <= 0) break;
            got += size_t(n);
        }
        return ssize_t(got / CD_SECTOR_SIZE);
    };
}

// What the reader read while the source opened (the descriptors, the folders, the boot catalog),
// kept for the sweep of every sector so that it need not read them again; up to a bound, past
// which the sweep reads them itself.
struct EarlyReads {
    static constexpr size_t MOST = 32u << 20;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunks; // medium offset, bytes
    size_t bytes = 0;
    void keep(uint32_t lba, const uint8_t* buf, size_t n) {
        if (bytes + n > MOST) return;
        chunks.emplace_back(uint64_t(lba) * CD_SECTOR_SIZE, std::vector<uint8_t>(buf, buf + n));
        bytes += n;
    }
    // The sector `lba` when it was kept, else null.
    const uint8_t* sector(uint64_t lba) const {
        uint64_t at = lba * CD_SECTOR_SIZE;
        for (const auto& [offset, data] : chunks)
            if (at >= offset && at + CD_SECTOR_SIZE <= offset + data.size())
                return data.data() + (at - offset);
        return nullptr;
    }
};

uint32_t get_u32_be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Any volume descriptor: its type, then "CD001".
bool descriptor_mark(const uint8_t* d) {
    return std::memcmp(d + 1, "CD001", 5) == 0;
}

// The boot record's system identifier begins so (a boot catalog's record).
constexpr char EL_TORITO_ID[] = "EL TORITO ";

// The boot catalog's sector named by a boot record among the descriptors, or 0 when none.
uint32_t boot_catalog_sector(const EarlyReads& early, uint32_t base, uint64_t medium_sectors) {
    for (uint64_t lba = base + 16; lba < base + 16 + 64; ++lba) {
        const uint8_t* d = early.sector(lba);
        if (!d || !descriptor_mark(d) || d[0] == 255) break;
        if (d[0] == 0 && std::memcmp(d + 7, EL_TORITO_ID, sizeof EL_TORITO_ID - 1) == 0) {
            uint32_t at = get_u32(d + 71);
            return at > 16 && at < medium_sectors ? at : 0;
        }
    }
    return 0;
}

// The areas that the descriptors, the path tables, the folders, the boot catalog and its boot
// images and the files take on the medium.
std::vector<MediumArea> volume_areas(const IsoVolume& v, const EarlyReads& early, uint32_t base,
                                     uint32_t catalog, uint64_t medium_bytes) {
    std::vector<MediumArea> out;
    auto add = [&](uint64_t offset, uint64_t length, AreaKind kind) {
        if (length == 0 || offset >= medium_bytes) return;
        out.push_back({offset, std::min(length, medium_bytes - offset), kind});
    };
    const uint64_t sector = CD_SECTOR_SIZE;
    uint64_t lba = base + 16;
    for (; lba < base + 16 + 64; ++lba) {
        const uint8_t* d = early.sector(lba);
        if (!d || !descriptor_mark(d)) break;
        if (d[0] == 1 || d[0] == 2) {
            uint32_t size = get_u32(d + 132);
            uint64_t length = (uint64_t(size) + sector - 1) / sector * sector;
            for (uint32_t at :
                 {get_u32(d + 140), get_u32(d + 144), get_u32_be(d + 148), get_u32_be(d + 152)})
                if (at) add(at * sector, length, AreaKind::descriptors);
        }
        if (d[0] == 255) {
            ++lba;
            break;
        }
    }
    add((base + 16) * sector, (lba - base - 16) * sector, AreaKind::descriptors);
    if (const uint8_t* c = catalog ? early.sector(catalog) : nullptr) {
        add(catalog * sector, sector, AreaKind::boot_catalog);
        // The validation entry first, then the initial entry and sections of entries.
        if (c[0] == 1 && c[30] == 0x55 && c[31] == 0xAA)
            for (size_t e = 1; e < sector / 32; ++e) {
                const uint8_t* x = c + e * 32;
                if (x[0] == 0x90 || x[0] == 0x91 || x[0] == 0x44) continue;
                if (x[0] != 0x88 && x[0] != 0x00) break;
                uint32_t at = get_u32(x + 8);
                if (at == 0) break; // the catalog's end
                uint64_t length = uint64_t(get_u16(x + 6)) * 512;
                switch (x[1] & 0x0F) {
                case 1:
                    length = 1200 * 1024;
                    break;
                case 2:
                    length = 1440 * 1024;
                    break;
                case 3:
                    length = 2880 * 1024;
                    break;
                }
                add(at * sector, std::max<uint64_t>(length, 512), AreaKind::boot_image);
            }
    }
    for (const IsoNode& n : v.nodes)
        for (const IsoExtent& e : n.extents)
            add(e.lba * sector, n.dir ? (uint64_t(e.size) + sector - 1) / sector * sector : e.size,
                n.dir ? AreaKind::folders : AreaKind::file);
    std::stable_sort(out.begin(), out.end(),
                     [](const MediumArea& a, const MediumArea& b) { return a.offset < b.offset; });
    return out;
}

class IsoSource : public Source {
  public:
    IsoSource(std::string path, bool device, CdHost* host, int fd, uint32_t base, IsoVolume volume,
              uint64_t medium_bytes, EarlyReads early, std::vector<MediumArea> areas)
        : path_(std::move(path)), device_(device), host_(host), fd_(fd), base_(base),
          volume_(std::move(volume)), medium_bytes_(medium_bytes), early_(std::move(early)),
          areas_(std::move(areas)) {
        checksum_ = cd_sector_checksum(volume_.first_descriptor.data());
        warnings_ = std::move(volume_.warnings);
    }
    ~IsoSource() override { host_close(fd_); }

    SourceKind kind() const override { return device_ ? SourceKind::device : SourceKind::image; }

    int list(const std::string& dir, std::vector<SourceItem>& out, PassedOver& passed) override {
        out.clear();
        uint32_t index = 0;
        if (!dir.empty() && !node_of(dir.substr(dir.rfind('/') + 1), index)) return ENOENT;
        const IsoNode& node = volume_.nodes[index];
        if (!node.dir) return ENOTDIR;
        if (node.error) return node.error;
        passed.links += node.links;
        passed.specials += node.specials;
        for (uint32_t c = node.first_child; c < node.first_child + node.child_count; ++c) {
            const IsoNode& child = volume_.nodes[c];
            SourceItem item;
            item.name = child.name;
            item.key = std::to_string(c);
            item.dir = child.dir;
            item.ref = c;
            if (!child.dir) {
                item.size = child.size;
                if (!child.extents.empty())
                    item.place = uint64_t(child.extents[0].lba) * CD_SECTOR_SIZE;
                item.contiguous = contiguous(child);
            }
            out.push_back(std::move(item));
        }
        return 0;
    }

    int open(const std::string&, uint64_t ref, OpenFile& file) override {
        if (fd_ < 0) return ENXIO;
        if (ref >= volume_.nodes.size() || volume_.nodes[ref].dir) return ENOENT;
        const IsoNode& node = volume_.nodes[ref];
        file = OpenFile{};
        file.fd = fd_;
        file.ref = ref;
        file.start = node.extents.empty() ? 0 : uint64_t(node.extents[0].lba) * CD_SECTOR_SIZE;
        file.positional = true;
        return 0;
    }

    ssize_t read(OpenFile& file, uint8_t* buf, size_t n) override {
        uint64_t at = file.start + file.pos;
        const IsoNode& node = volume_.nodes[file.ref];
        if (node.extents.size() > 1) {
            // A read never crosses from one extent into the next.
            uint64_t left = 0;
            at = place_of(node, file.pos, &left);
            if (left == 0) return 0;
            n = size_t(std::min<uint64_t>(n, left));
        }
        ssize_t got = host_pread(file.fd, buf, n, at);
        seen(at, buf, got);
        if (got > 0) {
            if (device_) host_drop_cache(file.fd, at, uint64_t(got));
            file.pos += uint64_t(got);
        }
        return got;
    }

    void close(OpenFile& file) override { file.fd = -1; }

    ssize_t read_at(uint64_t offset, uint8_t* buf, size_t n) override {
        if (fd_ < 0) return -ENXIO;
        ssize_t got = host_pread(fd_, buf, n, offset);
        seen(offset, buf, got);
        if (got > 0 && device_) host_drop_cache(fd_, offset, uint64_t(got));
        return got;
    }

    uint64_t medium_offset(const OpenFile& file, uint64_t pos) const override {
        if (file.ref >= volume_.nodes.size()) return NO_PLACE;
        const IsoNode& node = volume_.nodes[file.ref];
        if (node.extents.size() <= 1) return file.start + pos;
        uint64_t left = 0;
        uint64_t at = place_of(node, pos, &left);
        return left ? at : NO_PLACE;
    }

    std::vector<std::string> take_warnings() override { return std::move(warnings_); }

    bool volume_descriptor(uint8_t out[CD_SECTOR_SIZE], std::string& why) override {
        (void)why; // the reader does not open a medium without one
        std::memcpy(out, volume_.first_descriptor.data(), CD_SECTOR_SIZE);
        return true;
    }

    DiscAnswer ask() override {
        int fd = host_open_read(path_.c_str());
        if (fd < 0) return DiscAnswer::none;
        uint8_t sector[CD_SECTOR_SIZE];
        uint32_t base = session_base(path_, device_, host_);
        if (block_read(fd)(base + 16, 1, sector) != 1) {
            host_close(fd);
            return DiscAnswer::none;
        }
        if (cd_sector_checksum(sector) != checksum_ || base != base_) {
            host_close(fd);
            return DiscAnswer::other;
        }
        // The same disc: read it through the new descriptor, the old one may be dead.
        host_close(fd_);
        fd_ = fd;
        return DiscAnswer::same;
    }

    bool spare_page_cache() const override { return device_; }

    std::vector<MediumArea> medium_areas() override { return std::move(areas_); }
    uint64_t volume_bytes() const override {
        return uint64_t(volume_.volume_sectors) * CD_SECTOR_SIZE;
    }
    // An image to its end; a device to the volume's end (the run-out after a track is no data).
    uint64_t medium_bytes() const override {
        if (!device_) return medium_bytes_;
        return medium_bytes_ ? std::min(medium_bytes_, volume_bytes()) : volume_bytes();
    }
    uint64_t readable_bytes() const override {
        return medium_bytes_ ? medium_bytes_ : medium_bytes();
    }
    void watch(MediumWatch* w) override {
        watch_ = w;
        if (watch_)
            for (auto& [offset, data] : early_.chunks) watch_->medium_kept(offset, std::move(data));
        early_ = EarlyReads{};
    }

  private:
    bool node_of(const std::string& key, uint32_t& index) const {
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
        return ec == std::errc() && end == key.data() + key.size() && index < volume_.nodes.size();
    }

    // A file whose extents follow each other exactly can be read as one span.
    static bool contiguous(const IsoNode& node) {
        for (size_t i = 1; i < node.extents.size(); ++i)
            if (uint64_t(node.extents[i - 1].lba) * CD_SECTOR_SIZE + node.extents[i - 1].size !=
                uint64_t(node.extents[i].lba) * CD_SECTOR_SIZE)
                return false;
        return !node.extents.empty();
    }

    // The byte of the medium that holds byte `pos` of the file, and in *left how many bytes of
    // its extent follow from there (0 past the file's end).
    static uint64_t place_of(const IsoNode& node, uint64_t pos, uint64_t* left) {
        for (const IsoExtent& e : node.extents) {
            if (pos < e.size) {
                *left = e.size - pos;
                return uint64_t(e.lba) * CD_SECTOR_SIZE + pos;
            }
            pos -= e.size;
        }
        *left = 0;
        return NO_PLACE;
    }

    std::string path_;
    bool device_;
    CdHost* host_;
    int fd_;
    uint32_t base_;
    IsoVolume volume_;
    std::vector<std::string> warnings_;
    uint32_t checksum_ = 0;
    uint64_t medium_bytes_;
    EarlyReads early_;
    std::vector<MediumArea> areas_;
};

} // namespace

std::unique_ptr<Source> iso_source_open(const std::string& path, bool device, std::string& error,
                                        CdHost* host) {
    int fd = host_open_read(path.c_str());
    if (fd < 0) {
        error = std::strerror(-fd);
        return nullptr;
    }
    uint64_t bytes = 0;
    if (!host_medium_size(fd, &bytes)) bytes = 0;
    if (device) host_drop_cache(fd, 0, 0);
    uint32_t base = session_base(path, device, host);
    IsoVolume volume;
    EarlyReads early;
    IsoBlockRead plain = block_read(fd);
    IsoBlockRead kept = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        ssize_t got = plain(lba, count, buf);
        if (got > 0) early.keep(lba, buf, size_t(got) * CD_SECTOR_SIZE);
        return got;
    };
    if (iso_read_volume(kept, base, bytes / CD_SECTOR_SIZE, volume, error) != 0) {
        host_close(fd);
        return nullptr;
    }
    uint64_t sectors = bytes ? bytes / CD_SECTOR_SIZE : volume.volume_sectors;
    uint32_t catalog = boot_catalog_sector(early, base, sectors);
    std::vector<uint8_t> catalog_sector(CD_SECTOR_SIZE);
    if (catalog && !early.sector(catalog)) kept(catalog, 1, catalog_sector.data());
    uint64_t whole = bytes ? bytes : uint64_t(volume.volume_sectors) * CD_SECTOR_SIZE;
    std::vector<MediumArea> areas = volume_areas(volume, early, base, catalog, whole);
    return std::make_unique<IsoSource>(path, device, host, fd, base, std::move(volume), bytes,
                                       std::move(early), std::move(areas));
}
