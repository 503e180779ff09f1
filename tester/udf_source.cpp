// An image file or a device with a UDF volume as a source. The whole tree is read once at the
// start by the UDF reader (tester/udf_reader.h); keys are the tree's node numbers. File data is
// read straight from the medium at each file's extents (zeros for extents not recorded, data
// embedded in the file entry from memory), so that every read error keeps its own errno. The
// card is made from the UDF volume (tester/udf_card.h).
//
// For the sweep of every sector, the sectors read while the source opened are kept and handed
// over as read, and the medium's areas are told by what the reader read: the volume's structure
// as descriptors, the file entries and folders as folders, the files by their recorded extents.
// On a bridge disc the ISO 9660 path tables are descriptors and its folders are folders where
// their size is known without reading them: the root whole, every other folder its first
// sector (the path table gives no size), its further sectors a gap.
#include "tester/source.h"

#include "platform/le.h"
#include "platform/tree.h"
#include "tester/udf_card.h"
#include "tester/udf_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>

namespace {

constexpr uint64_t SECTOR = CD_SECTOR_SIZE;

// Every read of the medium at the host: the tree's sectors and the files' data.
ssize_t host_medium_pread(int fd, bool device, uint8_t* buf, size_t n, uint64_t offset) {
    ssize_t got = host_pread(fd, buf, n, offset);
    if (got > 0 && device) host_drop_cache(fd, offset, uint64_t(got));
    return got;
}

IsoBlockRead block_read(int fd, bool device) {
    return [fd, device](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        size_t want = size_t(count) * CD_SECTOR_SIZE;
        size_t got = 0;
        while (got < want) {
            ssize_t n = host_medium_pread(fd, device, buf + got, want - got,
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

// The sectors read while the source opens, kept for the sweep of every sector so that it need
// not read them again (up to a bound, past which the sweep reads them itself); a sector kept is
// not read again however often the readers ask for it.
struct Kept {
    static constexpr size_t MOST = 32u << 20;
    std::map<uint64_t, std::vector<uint8_t>> chunks; // first sector -> its bytes, disjoint
    size_t bytes = 0;

    const uint8_t* sector(uint64_t lba) const {
        auto it = chunks.upper_bound(lba);
        if (it == chunks.begin()) return nullptr;
        --it;
        uint64_t into = lba - it->first;
        return into < it->second.size() / SECTOR ? it->second.data() + into * SECTOR : nullptr;
    }
    void keep(uint64_t lba, const uint8_t* buf, size_t n) {
        if (bytes + n > MOST) return;
        chunks.emplace(lba, std::vector<uint8_t>(buf, buf + n));
        bytes += n;
    }
};

// `read` through `kept`: the sectors kept are copied, the runs between them read and kept.
IsoBlockRead kept_read(const IsoBlockRead& read, Kept& kept) {
    return [&read, &kept](uint32_t lba, uint32_t count, uint8_t* buf) -> ssize_t {
        uint32_t done = 0;
        while (done < count) {
            uint8_t* to = buf + size_t(done) * SECTOR;
            if (const uint8_t* s = kept.sector(uint64_t(lba) + done)) {
                std::memcpy(to, s, SECTOR);
                ++done;
                continue;
            }
            uint32_t run = 1;
            while (done + run < count && !kept.sector(uint64_t(lba) + done + run)) ++run;
            ssize_t got = read(lba + done, run, to);
            if (got < 0) return done ? ssize_t(done) : got;
            got = std::min<ssize_t>(got, run);
            if (got > 0) kept.keep(uint64_t(lba) + done, to, size_t(got) * SECTOR);
            done += uint32_t(got);
            if (uint32_t(got) < run) break;
        }
        return ssize_t(done);
    };
}

uint32_t get_u32_be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A bridge disc's ISO 9660 primary volume descriptor at sector 16, else null.
const uint8_t* iso_primary(const Kept& kept) {
    const uint8_t* d = kept.sector(16);
    return d && d[0] == 1 && std::memcmp(d + 1, "CD001", 5) == 0 ? d : nullptr;
}

// Whether the sector kept at `lba` is an anchor (its tag's checksum and place right).
const uint8_t* anchor_at(const Kept& kept, uint64_t lba) {
    const uint8_t* d = kept.sector(lba);
    if (!d || get_u16(d) != 2 || get_u32(d + 12) != lba) return nullptr;
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = uint8_t(sum + d[i]);
    return sum == d[4] ? d : nullptr;
}

// The anchors kept (at sector 256, and at the end of an image, read there for it) and the two
// descriptor sequences they name, as descriptors; `volume` grown to hold them.
void anchor_areas(const Kept& kept, uint64_t medium_sectors, std::vector<MediumArea>& out,
                  uint64_t& volume) {
    uint64_t places[] = {256, medium_sectors - 1, medium_sectors - 257};
    for (uint64_t at : places) {
        const uint8_t* a = at >= 256 && at < medium_sectors ? anchor_at(kept, at) : nullptr;
        if (!a) continue;
        out.push_back({at * SECTOR, SECTOR, AreaKind::descriptors});
        volume = std::max(volume, at + 1);
        for (size_t field : {16, 24}) {
            uint64_t length = get_u32(a + field), first = get_u32(a + field + 4);
            if (length < SECTOR || first >= medium_sectors) continue;
            length = std::min(length / SECTOR, medium_sectors - first);
            out.push_back({first * SECTOR, length * SECTOR, AreaKind::descriptors});
            volume = std::max(volume, first + length);
        }
    }
}

// Path tables larger than this are not read for the folders they name (a few thousand folders
// fit in one sector): their folders are then a gap.
constexpr uint32_t PATH_TABLE_MOST = 256u << 10;

// The areas of a bridge disc's ISO 9660 tree that no UDF file holds: the path tables, the root
// folder, the first sector of every folder the path table names (read through `read`, kept).
void iso_areas(const uint8_t* pvd, const IsoBlockRead& read,
               const std::function<bool(uint64_t)>& in_file, std::vector<MediumArea>& out) {
    uint32_t size = get_u32(pvd + 132);
    uint64_t length = (uint64_t(size) + SECTOR - 1) / SECTOR * SECTOR;
    uint32_t places[] = {get_u32(pvd + 140), get_u32(pvd + 144), get_u32_be(pvd + 148),
                         get_u32_be(pvd + 152)};
    for (uint32_t at : places)
        if (at) out.push_back({at * SECTOR, length, AreaKind::descriptors});
    const uint8_t* root = pvd + 156;
    out.push_back({uint64_t(get_u32(root + 2)) * SECTOR,
                   (uint64_t(get_u32(root + 10)) + SECTOR - 1) / SECTOR * SECTOR,
                   AreaKind::folders});
    if (places[0] == 0 || size == 0 || size > PATH_TABLE_MOST || in_file(places[0])) return;
    std::vector<uint8_t> table(length);
    ssize_t got = read(places[0], uint32_t(length / SECTOR), table.data());
    if (got <= 0) return;
    size_t end = std::min<size_t>(size, size_t(got) * SECTOR);
    for (size_t pos = 0; pos + 8 <= end;) {
        size_t name = table[pos];
        if (name == 0) break;
        uint32_t at = get_u32(table.data() + pos + 2);
        if (at) out.push_back({at * SECTOR, SECTOR, AreaKind::folders});
        pos += 8 + name + (name & 1);
    }
}

class UdfSource : public Source {
  public:
    UdfSource(std::string path, bool device, int fd, uint32_t checksum, UdfVolume volume,
              uint64_t medium_bytes, Kept kept, std::vector<MediumArea> iso)
        : path_(std::move(path)), device_(device), fd_(fd), checksum_(checksum),
          volume_(std::move(volume)), medium_bytes_(medium_bytes), kept_(std::move(kept)) {
        areas_ = medium_areas_of(std::move(iso));
        volume_.reads = {}; // told in the areas
        if (const uint8_t* pvd = iso_primary(kept_)) iso_primary_.assign(pvd, pvd + SECTOR);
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
                got = medium_pread(file.fd, buf, n, byte_of(*e) + into);
            }
        }
        if (got > 0) file.pos += uint64_t(got);
        return got;
    }

    void close(OpenFile& file) override { file.fd = -1; }

    ssize_t read_at(uint64_t offset, uint8_t* buf, size_t n) override {
        if (fd_ < 0) return -ENXIO;
        return medium_pread(fd_, buf, n, offset);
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

    // A bridge disc's ISO 9660 primary volume descriptor, for the implanted MD5.
    bool medium_descriptor(uint8_t out[CD_SECTOR_SIZE], std::string&) override {
        if (iso_primary_.empty()) return false;
        std::memcpy(out, iso_primary_.data(), CD_SECTOR_SIZE);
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

    std::vector<MediumArea> medium_areas() override { return std::move(areas_); }
    uint64_t volume_bytes() const override { return volume_sectors_ * SECTOR; }
    uint64_t medium_bytes() const override {
        return disc_extent(device_, medium_bytes_, volume_bytes());
    }
    uint64_t readable_bytes() const override {
        return medium_bytes_ ? medium_bytes_ : medium_bytes();
    }
    void watch(MediumWatch* w) override {
        watch_ = w;
        if (watch_)
            for (auto& [lba, data] : kept_.chunks)
                watch_->medium_kept(lba * SECTOR, std::move(data));
        kept_ = Kept{};
    }

  private:
    // Every read of the medium's bytes, told to the sweep: the count, 0 at its end, or -errno.
    ssize_t medium_pread(int fd, uint8_t* buf, size_t n, uint64_t offset) {
        ssize_t got = host_medium_pread(fd, device_, buf, n, offset);
        seen(offset, buf, got);
        return got;
    }

    // What the reader read (the volume's structure, the tree), the bridge's ISO 9660 areas and
    // the files' recorded extents; the volume ends after the last sector that its partitions or
    // its structure use (on a bridge, or where the ISO 9660 volume says, if that is later).
    std::vector<MediumArea> medium_areas_of(std::vector<MediumArea> out) {
        uint64_t volume = uint64_t(volume_.last_sector) + 1;
        for (const UdfRead& r : volume_.reads) {
            out.push_back({r.sector * SECTOR, uint64_t(r.count) * SECTOR,
                           r.tree ? AreaKind::folders : AreaKind::descriptors});
            if (!r.tree) volume = std::max(volume, uint64_t(r.sector) + r.count);
        }
        anchor_areas(kept_, (medium_bytes_ ? medium_bytes_ : volume * SECTOR) / SECTOR, out,
                     volume);
        if (const uint8_t* pvd = iso_primary(kept_))
            volume = std::max<uint64_t>(volume, get_u32(pvd + 80));
        for (const UdfNode& n : volume_.nodes)
            if (!n.dir && n.same_as == UDF_NO_NODE)
                for (const UdfExtent& e : n.extents)
                    if (!e.zeros) out.push_back({byte_of(e), e.length, AreaKind::file});
        uint64_t whole = medium_bytes_ ? medium_bytes_ : volume * SECTOR;
        if (device_ && medium_bytes_) volume = std::min(volume, medium_bytes_ / SECTOR);
        volume_sectors_ = volume;
        // Only what lies on the medium, sector by sector from its first.
        std::erase_if(out,
                      [whole](const MediumArea& a) { return a.length == 0 || a.offset >= whole; });
        for (MediumArea& a : out) a.length = std::min(a.length, whole - a.offset);
        std::stable_sort(out.begin(), out.end(), [](const MediumArea& a, const MediumArea& b) {
            return a.offset < b.offset;
        });
        return out;
    }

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
    uint64_t medium_bytes_;
    Kept kept_;
    std::vector<MediumArea> areas_;
    uint64_t volume_sectors_ = 0;
    std::vector<uint8_t> iso_primary_; // a bridge disc's, else empty
};

} // namespace

std::unique_ptr<Source> udf_source_open(const std::string& path, bool device, int fd,
                                        uint64_t sectors, std::string& error,
                                        const IsoBlockRead* tree_read) {
    IsoBlockRead plain = block_read(fd, device);
    Kept kept;
    IsoBlockRead read = kept_read(tree_read ? *tree_read : plain, kept);
    UdfVolume volume;
    if (int err = udf_read_volume(read, sectors, volume, error)) {
        if (error.empty()) error = std::strerror(err);
        return nullptr;
    }
    uint32_t checksum = 0;
    udf_identity(read, sectors, checksum);
    // Sectors that a file holds are read with the file, not here.
    auto in_file = [&volume](uint64_t lba) {
        for (const UdfNode& n : volume.nodes)
            for (const UdfExtent& e : n.extents)
                if (!e.zeros && lba >= e.sector &&
                    lba < e.sector + (uint64_t(e.length) + SECTOR - 1) / SECTOR)
                    return true;
        return false;
    };
    // An image's last anchors, where a volume ends (a device is not read there: its last
    // sectors may be a track's run-out).
    uint8_t end[SECTOR];
    for (uint64_t at : {sectors - 257, sectors - 1})
        if (!device && sectors > 257 && !in_file(at)) read(uint32_t(at), 1, end);
    std::vector<MediumArea> iso;
    if (const uint8_t* pvd = iso_primary(kept)) iso_areas(pvd, read, in_file, iso);
    uint64_t bytes = 0;
    if (!host_medium_size(fd, &bytes)) bytes = 0;
    return std::make_unique<UdfSource>(path, device, fd, checksum, std::move(volume), bytes,
                                       std::move(kept), std::move(iso));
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
