// An ISO 9660 image file or a CD-ROM device as a source. The whole tree is read once at the start
// by the ISO 9660 reader (tester/iso_reader.h), so that listing a folder reads nothing; keys are
// the tree's node numbers. File data is read straight from the image or device at each file's
// extents, so that every read error keeps its own errno; a zisofs-compressed file is decoded from
// its extents as it is read (tester/zisofs.h).
#include "tester/source.h"

#include "cdrom/cd_drive.h"
#include "platform/cd_linux.h"
#include "platform/interrupt.h"
#include "platform/le.h"
#include "platform/tree.h"
#include "tester/file_reader.h"
#include "tester/iso_reader.h"
#include "tester/udf_reader.h"
#include "tester/zisofs.h"
#include "verify/implanted_md5.h"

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

// A compressed file while it is open.
struct ZisofsOpen : OpenState {
    ZisofsOpen(ZisofsFormat format, uint64_t size, uint64_t stored)
        : decoder(format, size, stored) {}
    ZisofsDecoder decoder;
};

uint64_t stored_size(const IsoNode& node) {
    uint64_t total = 0;
    for (const IsoExtent& e : node.extents) total += e.size;
    return total;
}

// The tree's reads as the source opens: each read no larger than the test's pace plans (about a
// second at the speed measured so far), `watch` told before each, none after a cancel, so that
// the scan of a slow disc shows its progress and stops after the read under way.
IsoBlockRead paced_read(int fd, ReadPace& pace, const IsoVolume& volume, const ScanWatch& watch) {
    constexpr size_t BLOCK = 1 << 20;
    return [fd, &pace, &volume, &watch](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        size_t want = size_t(count) * CD_SECTOR_SIZE;
        size_t got = 0;
        while (got < want) {
            if (interrupt_signal()) return -EINTR;
            if (watch) watch(volume.folders_found, volume.files_found);
            size_t most = std::max(pace.next(BLOCK) / CD_SECTOR_SIZE * CD_SECTOR_SIZE,
                                   size_t(CD_SECTOR_SIZE));
            size_t n = std::min(want - got, most);
            double start = host_monotonic_seconds();
            ssize_t r = host_pread(fd, buf + got, n, uint64_t(lba) * CD_SECTOR_SIZE + got);
            if (r < 0 && got == 0) return r;
            if (r <= 0) break;
            pace.done(size_t(r), host_monotonic_seconds() - start);
            got += size_t(r);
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
    std::vector<std::pair<uint64_t, uint64_t>> seen; // medium offset, length: read, not kept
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
    out.reserve(v.nodes.size() + 16); // nearly every node one extent, and a few more areas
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
            item.name = volume_.name(child);
            item.record_name = volume_.tree_name(child);
            item.key = std::to_string(c);
            item.dir = child.dir;
            item.ref = c;
            if (!child.dir) {
                item.size = child.size;
                if (!child.extents.empty())
                    item.place = uint64_t(child.extents[0].lba) * CD_SECTOR_SIZE;
                item.contiguous = !child.zf.version && contiguous(child);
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
        if (node.zf.version) {
            file.state = std::make_shared<ZisofsOpen>(node.zf, node.size, stored_size(node));
            file.decoded = true;
        }
        return 0;
    }

    ssize_t read(OpenFile& file, uint8_t* buf, size_t n) override {
        const IsoNode& node = volume_.nodes[file.ref];
        ssize_t got = 0;
        if (node.zf.version) {
            ZisofsDecoder& d = static_cast<ZisofsOpen&>(*file.state).decoder;
            uint64_t before = d.stored_read();
            got = d.read([&](uint64_t at, uint8_t* to,
                             size_t count) { return read_stored(file, node, at, to, count); },
                         file.pos, buf, n);
            file.medium_read += d.stored_read() - before;
        } else {
            got = read_stored(file, node, file.pos, buf, n);
        }
        if (got > 0) file.pos += uint64_t(got);
        return got;
    }

    void close(OpenFile& file) override {
        file.fd = -1;
        file.state.reset();
    }

    ssize_t read_at(uint64_t offset, uint8_t* buf, size_t n) override {
        if (fd_ < 0) return -ENXIO;
        return read_medium(fd_, buf, n, offset);
    }

    uint64_t medium_offset(const OpenFile& file, uint64_t pos) const override {
        if (file.ref >= volume_.nodes.size()) return NO_PLACE;
        const IsoNode& node = volume_.nodes[file.ref];
        if (node.zf.version && file.state)
            pos = static_cast<const ZisofsOpen&>(*file.state).decoder.stored_offset(pos);
        if (node.extents.size() <= 1) return file.start + pos;
        uint64_t left = 0;
        uint64_t at = place_of(node, pos, &left);
        return left ? at : NO_PLACE;
    }

    uint64_t medium_length(uint64_t ref) const override {
        if (ref >= volume_.nodes.size() || volume_.nodes[ref].dir) return 0;
        return stored_size(volume_.nodes[ref]);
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
    FileSystem file_system() const override { return FileSystem::iso9660; }

    std::vector<MediumArea> medium_areas() override { return std::move(areas_); }
    uint64_t volume_bytes() const override {
        return uint64_t(volume_.volume_sectors) * CD_SECTOR_SIZE;
    }
    uint64_t medium_bytes() const override {
        return disc_extent(device_, medium_bytes_, volume_bytes());
    }
    uint64_t readable_bytes() const override {
        return medium_bytes_ ? medium_bytes_ : medium_bytes();
    }
    void watch(MediumWatch* w) override {
        watch_ = w;
        if (watch_) {
            for (auto& [offset, data] : early_.chunks) watch_->medium_kept(offset, std::move(data));
            for (auto [offset, n] : early_.seen) watch_->medium_seen(offset, n);
        }
        early_ = EarlyReads{};
    }

  private:
    // Every read of the medium's bytes: the count, 0 at its end, or -errno.
    ssize_t read_medium(int fd, uint8_t* buf, size_t n, uint64_t at) {
        ssize_t got = host_pread(fd, buf, n, at);
        seen(at, buf, got);
        if (got > 0 && device_) host_drop_cache(fd, at, uint64_t(got));
        return got;
    }

    // Reads up to n of the bytes the file's extents hold, from byte `at` of them on; a read never
    // crosses from one extent into the next.
    ssize_t read_stored(const OpenFile& file, const IsoNode& node, uint64_t at, uint8_t* buf,
                        size_t n) {
        uint64_t where = file.start + at;
        if (node.extents.size() > 1) {
            uint64_t left = 0;
            where = place_of(node, at, &left);
            if (left == 0) return 0;
            n = size_t(std::min<uint64_t>(n, left));
        }
        return read_medium(file.fd, buf, n, where);
    }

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
                                        CdHost* host, bool iso9660, const ScanWatch& watch,
                                        bool keep_reads) {
    int fd = host_open_read(path.c_str());
    if (fd < 0) {
        error = std::strerror(-fd);
        return nullptr;
    }
    uint64_t bytes = 0;
    if (!host_medium_size(fd, &bytes)) bytes = 0;
    if (device) host_drop_cache(fd, 0, 0);
    // A disc with a UDF volume is read by its UDF tree, as Linux mounts it: the kernel looks
    // for the recognition sequence from the last session's sector 16; the volume's partitions
    // lie where its descriptors say. A UDF volume that cannot be read leaves the ISO 9660 tree,
    // where there is one.
    uint32_t base = session_base(path, device, host);
    IsoVolume volume;
    ReadPace pace;
    IsoBlockRead read = paced_read(fd, pace, volume, watch);
    // What the readers read while the source opens is kept for the sweep of every sector, and
    // a sector kept already (the recognition sequence looked at for UDF) is not read again.
    // Without a sweep only what the areas below are drawn from is kept: the descriptors (and
    // the recognition sequence among them) and the boot catalog, not the folders.
    EarlyReads early;
    bool keep_all = keep_reads, md5_looked = false;
    IsoBlockRead kept = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        uint32_t have = 0;
        for (const uint8_t* s; have < count && (s = early.sector(uint64_t(lba) + have)); ++have)
            std::memcpy(buf + size_t(have) * CD_SECTOR_SIZE, s, CD_SECTOR_SIZE);
        if (have == count) return ssize_t(have);
        uint8_t* rest = buf + size_t(have) * CD_SECTOR_SIZE;
        ssize_t got = read(lba + have, count - have, rest);
        uint64_t first = uint64_t(lba) + have;
        if (got > 0 && (keep_all || first < uint64_t(base) + 16 + 64))
            early.keep(lba + have, rest, size_t(got) * CD_SECTOR_SIZE);
        else if (got > 0)
            early.seen.emplace_back(first * CD_SECTOR_SIZE, uint64_t(got) * CD_SECTOR_SIZE);
        // The implanted MD5 sums every byte: with one, every sector read is kept.
        const uint8_t* pvd = keep_all ? nullptr : early.sector(uint64_t(base) + 16);
        if (pvd && !md5_looked) {
            md5_looked = true;
            ImplantedMd5 md5;
            std::string why;
            keep_all = implanted_md5_parse(pvd, md5, why);
        }
        return got < 0 ? (have ? ssize_t(have) : got) : ssize_t(have) + got;
    };
    IsoBlockRead session_read = [&kept, base](uint32_t lba, uint32_t count, uint8_t* buf) {
        return lba > UINT32_MAX - base ? ssize_t(0) : kept(lba + base, count, buf);
    };
    uint64_t sectors = bytes / CD_SECTOR_SIZE;
    bool udf = udf_has_volume(session_read, sectors > base ? sectors - base : 0);
    std::string udf_error;
    if (udf && !iso9660) {
        // The recognition sequence read above is not read again.
        IsoBlockRead tree_read = [&](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
            const uint8_t* s = count == 1 ? early.sector(lba) : nullptr;
            if (!s) return read(lba, count, buf);
            std::memcpy(buf, s, CD_SECTOR_SIZE);
            return 1;
        };
        std::unique_ptr<Source> s =
            udf_source_open(path, device, fd, sectors, udf_error, &tree_read);
        if (s) return s;
    }
    if (iso_read_volume(kept, base, bytes / CD_SECTOR_SIZE, volume, error) != 0) {
        host_close(fd);
        if (udf && iso9660)
            error = "no ISO 9660 file system";
        else if (!udf_error.empty())
            error = udf_error;
        return nullptr;
    }
    if (!udf_error.empty())
        volume.warnings.insert(volume.warnings.begin(), "the UDF volume cannot be read (" +
                                                            udf_error +
                                                            "): the ISO 9660 tree is read");
    if (!bytes) sectors = volume.volume_sectors;
    uint32_t catalog = boot_catalog_sector(early, base, sectors);
    std::vector<uint8_t> catalog_sector(CD_SECTOR_SIZE);
    keep_all = true;
    if (catalog && !early.sector(catalog)) kept(catalog, 1, catalog_sector.data());
    uint64_t whole = bytes ? bytes : uint64_t(volume.volume_sectors) * CD_SECTOR_SIZE;
    std::vector<MediumArea> areas = volume_areas(volume, early, base, catalog, whole);
    return std::make_unique<IsoSource>(path, device, host, fd, base, std::move(volume), bytes,
                                       std::move(early), std::move(areas));
}
