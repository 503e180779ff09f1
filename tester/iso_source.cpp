// An ISO 9660 image file or a CD-ROM device as a source. The directory tree comes from
// libiso9660: Rock Ridge names where the disc has them, else Joliet names, else the primary names
// without their version suffix. File data is read straight from the image or device at each
// file's extent, so that every read error keeps its own errno.
#include "tester/source.h"

#include "cdrom/cd_drive.h"
#include "platform/tree.h"

#include <cdio/iso9660.h>
#include <cdio/logging.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Rock Ridge is looked for in this many entries before the primary names are taken.
constexpr uint64_t RR_PROBE_FILES = 1000;

// The library's own messages would break the one-line warnings; its failures come back as
// results and are reported from there.
void quiet_library(cdio_log_level_t, const char*) {}

// "README.;1" is "README", "DATA.DAT;1" is "DATA.DAT".
std::string without_version(std::string name) {
    size_t semi = name.rfind(';');
    if (semi != std::string::npos) {
        bool digits = semi + 1 < name.size();
        for (size_t i = semi + 1; i < name.size(); ++i)
            if (name[i] < '0' || name[i] > '9') digits = false;
        if (digits) name.resize(semi);
    }
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

class IsoSource : public Source {
  public:
    IsoSource(std::string path, bool device, iso9660_t* iso, bool rock, int fd)
        : path_(std::move(path)), device_(device), iso_(iso), rock_(rock), fd_(fd) {}
    ~IsoSource() override {
        iso9660_close(iso_);
        host_close(fd_);
    }

    SourceKind kind() const override { return device_ ? SourceKind::device : SourceKind::image; }

    int list(const std::string& dir, std::vector<SourceItem>& out, PassedOver& passed) override {
        out.clear();
        std::string iso_path = "/" + dir + (dir.empty() ? "" : "/");
        CdioList_t* entries = iso9660_ifs_readdir(iso_, iso_path.c_str());
        if (!entries) return EIO;
        CdioListNode_t* node;
        _CDIO_LIST_FOREACH(node, entries) {
            auto* st = static_cast<iso9660_stat_t*>(_cdio_list_node_data(node));
            const char* raw = st->filename;
            if (!std::strcmp(raw, ".") || !std::strcmp(raw, "..")) continue;
            if (rock_ && st->rr.b3_rock == yep) {
                mode_t mode = st->rr.st_mode;
                if (S_ISLNK(mode)) {
                    ++passed.links;
                    continue;
                }
                if (!S_ISREG(mode) && !S_ISDIR(mode)) {
                    ++passed.specials;
                    continue;
                }
            }
            SourceItem item;
            item.key = raw;
            item.name = rock_ ? std::string(raw) : without_version(raw);
            item.dir = st->type == iso9660_stat_s::_STAT_DIR;
            if (!item.dir) {
                item.size = st->size;
                item.ref = uint64_t(st->lsn) * CD_SECTOR_SIZE;
                item.place = item.ref;
            }
            out.push_back(std::move(item));
        }
        iso9660_filelist_free(entries);
        return 0;
    }

    int open(const std::string&, uint64_t ref, OpenFile& file) override {
        if (fd_ < 0) return ENXIO;
        file = OpenFile{};
        file.fd = fd_;
        file.start = ref;
        file.positional = true;
        return 0;
    }

    ssize_t read(OpenFile& file, uint8_t* buf, size_t n) override {
        ssize_t got = host_pread(file.fd, buf, n, file.start + file.pos);
        if (got > 0) {
            if (device_) host_drop_cache(file.fd, file.start + file.pos, uint64_t(got));
            file.pos += uint64_t(got);
        }
        return got;
    }

    void close(OpenFile& file) override { file.fd = -1; }

    bool volume_descriptor(uint8_t out[CD_SECTOR_SIZE], std::string& why) override {
        if (!read_first_descriptor(path_, out)) {
            why = "its sector 16 cannot be read";
            return false;
        }
        if (!is_volume_descriptor(out)) {
            why = "its sector 16 holds no volume descriptor";
            return false;
        }
        checksum_ = cd_sector_checksum(out);
        return true;
    }

    DiscAnswer ask() override {
        DiscAnswer answer = descriptor_answer(path_, checksum_);
        if (answer != DiscAnswer::same) return answer;
        // The same disc: read it through a new descriptor, the old one may be dead.
        int fd = host_open_read(path_.c_str());
        if (fd < 0) return DiscAnswer::none;
        host_close(fd_);
        fd_ = fd;
        return DiscAnswer::same;
    }

    bool spare_page_cache() const override { return device_; }

  private:
    std::string path_;
    bool device_;
    iso9660_t* iso_;
    bool rock_;
    int fd_;
    uint32_t checksum_ = 0;
};

} // namespace

std::unique_ptr<Source> iso_source_open(const std::string& path, bool device, std::string& error) {
    cdio_log_set_handler(quiet_library);
    int fd = host_open_read(path.c_str());
    if (fd < 0) {
        error = std::strerror(-fd);
        return nullptr;
    }
    // The primary tree first: it carries the Rock Ridge entries when there are any.
    iso9660_t* iso = iso9660_open_ext(path.c_str(), ISO_EXTENSION_ROCK_RIDGE);
    bool rock = iso && iso9660_have_rr(iso, RR_PROBE_FILES) == yep;
    if (iso && !rock) {
        iso9660_close(iso);
        iso = iso9660_open_ext(path.c_str(), ISO_EXTENSION_ALL & ~ISO_EXTENSION_ROCK_RIDGE);
    }
    if (!iso) {
        host_close(fd);
        error = "no ISO 9660 file system";
        return nullptr;
    }
    if (device) host_drop_cache(fd, 0, 0);
    return std::make_unique<IsoSource>(path, device, iso, rock, fd);
}
