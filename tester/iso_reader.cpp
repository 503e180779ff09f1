#include "tester/iso_reader.h"

#include "platform/codepage.h"
#include "platform/le.h"
#include "tester/names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <queue>
#include <set>
#include <string_view>
#include <sys/stat.h>

namespace {

// Volume descriptors (sector 16 on), by offset.
constexpr uint32_t FIRST_DESCRIPTOR = 16;
constexpr uint32_t MAX_DESCRIPTORS = 64;
constexpr size_t VD_TYPE = 0;
constexpr size_t VD_ID = 1; // "CD001"
constexpr size_t VD_VERSION = 6;
constexpr size_t VD_VOLUME_SPACE = 80; // both-endian 32-bit: the little-endian half first
constexpr size_t VD_ESCAPES = 88;      // 32 bytes: Joliet's "%/@", "%/C" or "%/E"
constexpr size_t VD_BLOCK_SIZE = 128;  // both-endian 16-bit
constexpr size_t VD_ROOT = 156;        // the root's 34-byte directory record
constexpr uint8_t VD_PRIMARY = 1, VD_SUPPLEMENTARY = 2, VD_TERMINATOR = 255;
constexpr uint8_t VD_ENHANCED_VERSION = 2; // a supplementary descriptor of ISO 9660:1999

// Directory records, by offset.
constexpr size_t DR_LENGTH = 0;
constexpr size_t DR_EXT_ATTR_LENGTH = 1;
constexpr size_t DR_EXTENT = 2; // both-endian 32-bit
constexpr size_t DR_SIZE = 10;  // both-endian 32-bit
constexpr size_t DR_FLAGS = 25;
constexpr size_t DR_NAME_LENGTH = 32;
constexpr size_t DR_NAME = 33;
constexpr uint8_t DR_FLAG_DIR = 0x02;
constexpr uint8_t DR_FLAG_MULTI_EXTENT = 0x80; // more extents of the file follow

// System Use entries: signature, length, version, data.
constexpr size_t SU_LENGTH = 2;
constexpr size_t SU_HEADER = 4;
constexpr size_t SP_CHECK = 4; // BE EF
constexpr size_t SP_SKIP = 6;  // bytes before the entries of every other record
constexpr size_t CE_BLOCK = 4, CE_OFFSET = 12, CE_LENGTH = 20, CE_SIZE = 28;
constexpr size_t NM_FLAGS = 4, NM_NAME = 5;
constexpr uint8_t NM_CONTINUE = 1, NM_CURRENT = 2, NM_PARENT = 4;
constexpr size_t PX_MODE = 4;
constexpr size_t CL_BLOCK = 4;

// Longest chain of continuation areas followed for one record.
constexpr int MAX_CONTINUATIONS = 32;
// Sectors read in one call at most, when directories lie side by side.
constexpr uint32_t MAX_RUN_SECTORS = 64;
// All directories together are never allowed more than this, nor more than the medium holds.
constexpr uint64_t MAX_DIRECTORY_BYTES = uint64_t(512) << 20;
constexpr size_t MAX_WARNINGS = 100;

uint32_t sectors_for(uint64_t bytes) {
    return uint32_t((bytes + CD_SECTOR_SIZE - 1) / CD_SECTOR_SIZE);
}

std::string sector_text(uint32_t lba) {
    return "the folder at sector " + std::to_string(lba);
}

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

// A primary name as Linux shows it by default: A-Z in lower case, a last ";1" dropped (with the
// "." before it), any other ";" a "."; a NUL ends the name. "README.;1" is "readme",
// "DATA.DAT;2" is "data.dat.2", "README." stays "readme.".
std::string linux_name(const std::string& raw) {
    std::string out;
    size_t n = raw.size();
    for (size_t i = 0; i < n && raw[i]; ++i) {
        char c = raw[i];
        if (c >= 'A' && c <= 'Z') c = char(c | 0x20);
        if (c == '.' && i + 3 == n && raw[i + 1] == ';' && raw[i + 2] == '1') break;
        if (c == ';' && i + 2 == n && raw[i + 1] == '1') break;
        if (c == ';' || c == '/') c = '.';
        out += c;
    }
    return out;
}

// A name must never add a component to a path: NUL and "/" become "?". Control bytes and "\\"
// stay, as the mounted disc shows them, so that checksum lists that name the file still find it;
// the stored path and every message put "?" or an escape in their place.
std::string safe_name(std::string name) {
    for (char& c : name)
        if (c == '\0' || c == '/') c = '?';
    if (name == "." || name == "..") name.assign(name.size(), '?');
    return name;
}

enum class EntryKind : uint8_t { file, dir, link, special };

// One directory record as read, with what its System Use entries said.
struct Entry {
    // The name shown (a primary name as Linux shows it), or the Rock Ridge name.
    std::string name;
    std::string tree_name; // a primary name without its version, as the record keeps it
    IsoExtents extents;
    uint64_t size = 0;
    uint32_t child_link = 0;   // CL: where the relocated folder lies
    uint64_t content_size = 0; // ZF: the compressed file's content size
    ZisofsFormat zf;
    EntryKind kind = EntryKind::file;
    bool has_rr_name = false;
    bool name_open = false; // the last NM said that the name continues
    bool relocated = false; // RE: shown where its CL entry lies, not here
    bool has_child_link = false;
};

struct Dir {
    uint32_t lba = 0;
    uint32_t sectors = 0; // 0 while its size is not known
    bool queued = false;
    bool done = false;
    int error = 0;
    std::vector<uint8_t> bytes; // kept while continuation areas may lie in it
    std::vector<Entry> entries;
};

// A System Use area still to be read in a continuation area.
struct Continuation {
    uint32_t dir;
    uint32_t entry;
    uint32_t block;
    uint32_t offset;
    uint32_t length;
    int hops;
};

// A read to make: a folder's sectors or a continuation block.
struct Job {
    uint32_t lba;
    uint32_t sectors;
    bool dir;
    uint32_t index; // the folder
    bool operator>(const Job& o) const { return lba > o.lba; }
};

// The first record of a root directory, ".", carries the SP entry on a Rock Ridge disc; `skip`
// gets the bytes that precede the entries of every other record.
bool root_has_sp(const uint8_t* sector, size_t& skip) {
    size_t length = sector[DR_LENGTH];
    size_t name_length = sector[DR_NAME_LENGTH];
    size_t area = DR_NAME + name_length + (name_length % 2 == 0 ? 1 : 0);
    if (length < DR_NAME + 1 || area + 7 > length) return false;
    const uint8_t* sp = sector + area;
    if (sp[0] != 'S' || sp[1] != 'P' || sp[SU_LENGTH] < 7 || sp[SP_CHECK] != 0xBE ||
        sp[SP_CHECK + 1] != 0xEF)
        return false;
    skip = sp[SP_SKIP];
    return true;
}

// One tree of the volume read: its folders in ascending sector order, then the tree built.
class Sweep {
  public:
    Sweep(const IsoBlockRead& read, uint64_t medium_sectors, IsoVolume& volume, IsoNames names,
          size_t skip)
        : read_(read), medium_(medium_sectors), volume_(volume),
          rock_(names == IsoNames::rock_ridge), joliet_(names == IsoNames::joliet),
          primary_(names == IsoNames::primary || names == IsoNames::rock_ridge), skip_(skip),
          budget_(std::min<uint64_t>(medium_sectors * CD_SECTOR_SIZE, MAX_DIRECTORY_BYTES)) {}

    // Queues the folder whose directory lies at `lba` (of `size` bytes when `size_known`, else
    // as its "." record says); `first`: its first sector, read already.
    uint32_t add_dir(uint32_t lba, uint64_t size, bool size_known, const uint8_t* first = nullptr) {
        auto [it, added] = dir_at_.emplace(lba, uint32_t(dirs_.size()));
        if (added) {
            dirs_.emplace_back();
            dirs_.back().lba = lba;
            if (first) dirs_.back().bytes.assign(first, first + CD_SECTOR_SIZE);
        }
        Dir& d = dirs_[it->second];
        if (!d.queued && !d.done) {
            d.queued = true;
            if (size_known) d.sectors = std::max<uint32_t>(1, sectors_for(size));
            queue_dir(it->second);
        }
        return it->second;
    }

    void run() {
        std::vector<uint8_t> buf;
        while (!jobs_.empty()) {
            // A continuation block that a folder read since holds is not read again.
            const uint8_t* sector = nullptr;
            if (!jobs_.top().dir && at_hand(jobs_.top().lba, sector)) {
                jobs_.pop();
                resume();
                continue;
            }
            // Jobs that lie side by side are one read.
            std::vector<Job> run{jobs_.top()};
            jobs_.pop();
            uint32_t end = run[0].lba + run[0].sectors;
            while (!open_ended(run.back()) && !jobs_.empty() && jobs_.top().lba == end &&
                   end - run[0].lba + jobs_.top().sectors <= MAX_RUN_SECTORS) {
                run.push_back(jobs_.top());
                jobs_.pop();
                end += run.back().sectors;
            }
            uint32_t count = end - run[0].lba;
            buf.resize(size_t(count) * CD_SECTOR_SIZE);
            ssize_t got = count_read(run[0].lba, count, buf.data());
            if (got == ssize_t(count) || run.size() == 1) {
                uint32_t at = 0;
                for (const Job& j : run) {
                    ssize_t have = got < 0 ? 0 : std::clamp<ssize_t>(got - at, 0, j.sectors);
                    take(j, buf.data() + size_t(at) * CD_SECTOR_SIZE, uint32_t(have),
                         got < 0 ? int(-got) : EIO);
                    at += j.sectors;
                }
            } else {
                // One bad sector must not cost its neighbours: each job read on its own.
                for (const Job& j : run) {
                    buf.resize(size_t(j.sectors) * CD_SECTOR_SIZE);
                    ssize_t n = count_read(j.lba, j.sectors, buf.data());
                    take(j, buf.data(), n < 0 ? 0 : uint32_t(n), n < 0 ? int(-n) : EIO);
                }
            }
            resume();
            if (pending_.empty()) release_bytes();
        }
        for (const auto& [block, index] : pending_) {
            (void)index;
            warn("the continuation area at sector " + std::to_string(block) + " cannot be read");
        }
        pending_.clear();
    }

    // The tree from the root folder: relocated folders in their places, loops cut.
    void build(uint32_t root_dir, IsoExtent root_extent) {
        for (Dir& d : dirs_) std::vector<uint8_t>().swap(d.bytes);
        size_t entries = 1;
        for (const Dir& d : dirs_) entries += d.entries.size();
        std::vector<IsoNode>& nodes = volume_.nodes;
        nodes.reserve(entries);
        nodes.assign(1, IsoNode{});
        nodes[0].dir = true;
        nodes[0].extents.push_back(root_extent);
        nodes[0].error = dirs_[root_dir].error;
        std::vector<bool> entered(dirs_.size(), false);
        entered[root_dir] = true;
        std::vector<std::pair<uint32_t, uint32_t>> stack{{0, root_dir}};
        while (!stack.empty()) {
            auto [node, di] = stack.back();
            stack.pop_back();
            for (Entry& e : dirs_[di].entries) {
                if (e.relocated) continue;
                if (e.kind == EntryKind::link || e.kind == EntryKind::special) {
                    ++(e.kind == EntryKind::link ? nodes[node].links : nodes[node].specials);
                    continue;
                }
                std::string name = safe_name(std::move(e.name));
                if (name.empty()) {
                    warn("an entry without a name in " + path_of(node) + " passed over");
                    continue;
                }
                if (volume_.name_bytes.size() + name.size() > UINT32_MAX) {
                    warn("an entry in " + path_of(node) + " passed over: too many names");
                    continue;
                }
                uint32_t index = uint32_t(nodes.size());
                if (nodes[node].child_count++ == 0) nodes[node].first_child = index;
                nodes.emplace_back();
                IsoNode& child = nodes.back();
                child.name_at = uint32_t(volume_.name_bytes.size());
                child.name_size = uint32_t(name.size());
                volume_.name_bytes += name;
                if (!e.tree_name.empty()) {
                    std::string tree = safe_name(std::move(e.tree_name));
                    if (tree != name) {
                        child.tree_name_size = uint32_t(tree.size());
                        volume_.name_bytes += tree;
                    }
                }
                child.parent = node;
                if (e.kind == EntryKind::file && !e.has_child_link) {
                    child.size = e.zf.version ? e.content_size : e.size;
                    child.zf = e.zf;
                    child.extents = std::move(e.extents);
                    continue;
                }
                child.dir = true;
                IsoExtent extent = e.has_child_link ? IsoExtent{e.child_link, 0} : e.extents[0];
                child.extents.push_back(extent);
                auto found = dir_at_.find(extent.lba);
                if (found == dir_at_.end()) {
                    child.error = EIO;
                } else if (entered[found->second]) {
                    child.error = ELOOP;
                    warn(path_of(index) +
                         " is a folder entered already (a loop): not entered again");
                } else {
                    entered[found->second] = true;
                    child.error = dirs_[found->second].error;
                    if (!child.error) stack.push_back({index, found->second});
                }
            }
            std::vector<Entry>().swap(dirs_[di].entries); // entered once: never needed again
        }
        if (dropped_warnings_)
            volume_.warnings.push_back(std::to_string(dropped_warnings_) +
                                       " further warnings about damaged records not shown");
        std::vector<Dir>().swap(dirs_);
        // Kept for the whole test: without the room it grew by.
        volume_.name_bytes.shrink_to_fit();
    }

  private:
    // Names in warnings are escaped, so that every warning is one line.
    void warn(const std::string& text) {
        if (volume_.warnings.size() < MAX_WARNINGS)
            volume_.warnings.push_back(escaped_text(text, false));
        else
            ++dropped_warnings_;
    }

    std::string path_of(uint32_t node) const {
        std::string path;
        for (uint32_t n = node; n != 0; n = volume_.nodes[n].parent)
            path = "/" + std::string(volume_.name(volume_.nodes[n])) + path;
        return path.empty() ? "/" : path;
    }

    bool open_ended(const Job& j) const { return j.dir && dirs_[j.index].sectors == 0; }

    ssize_t count_read(uint32_t lba, uint32_t count, uint8_t* buf) {
        ++volume_.read_calls;
        volume_.folders_found = dirs_.size();
        ssize_t got = read_(lba, count, buf);
        if (got > 0) volume_.sectors_read += uint64_t(got);
        return got;
    }

    void queue_dir(uint32_t index) {
        Dir& d = dirs_[index];
        uint32_t have = sectors_for(d.bytes.size());
        if (d.sectors != 0 && have >= d.sectors) return finish_dir(index);
        if (d.lba < FIRST_DESCRIPTOR) {
            warn(sector_text(d.lba) + " lies in the system area");
            d.error = EIO;
            return finish_dir(index);
        }
        if (d.lba + uint64_t(have) >= medium_) {
            warn(sector_text(d.lba) + " lies past the end of the image");
            d.error = EIO;
            return finish_dir(index);
        }
        uint32_t want = d.sectors == 0 ? 1 : d.sectors - have;
        uint64_t room = medium_ - d.lba - have;
        if (want > room) {
            warn(sector_text(d.lba) + " runs past the end of the image; what is there is read");
            want = uint32_t(room);
            d.sectors = have + want;
        }
        if (uint64_t(want) * CD_SECTOR_SIZE > budget_) {
            warn(sector_text(d.lba) + " passed over: the folders claim more than the image holds");
            d.error = EIO;
            return finish_dir(index);
        }
        budget_ -= uint64_t(want) * CD_SECTOR_SIZE;
        jobs_.push({d.lba + have, want, true, index});
    }

    void take(const Job& j, const uint8_t* data, uint32_t have, int err) {
        if (!j.dir) {
            if (have == 0)
                warn("the continuation area at sector " + std::to_string(j.lba) +
                     " cannot be read: " + std::strerror(err));
            blocks_[j.lba].assign(data, data + size_t(have) * CD_SECTOR_SIZE);
            return;
        }
        Dir& d = dirs_[j.index];
        d.bytes.insert(d.bytes.end(), data, data + size_t(have) * CD_SECTOR_SIZE);
        if (have < j.sectors) {
            if (d.bytes.empty())
                d.error = err;
            else
                warn(sector_text(d.lba) + " cannot be read whole: " + std::strerror(err));
            d.sectors = sectors_for(d.bytes.size());
            return finish_dir(j.index);
        }
        if (d.sectors == 0) {
            // The size comes from the folder's own "." record.
            const uint8_t* dot = d.bytes.data();
            uint64_t size = dot[DR_LENGTH] > DR_NAME ? get_u32(dot + DR_SIZE) : 0;
            d.sectors = std::max<uint32_t>(1, sectors_for(size));
        }
        queue_dir(j.index);
    }

    // The bytes of the folders parsed since the last call, while no continuation area waits that
    // may lie in them: continuation areas lie in or after the folder that names them.
    void release_bytes() {
        for (uint32_t index : parsed_) std::vector<uint8_t>().swap(dirs_[index].bytes);
        parsed_.clear();
    }

    void finish_dir(uint32_t index) {
        parsed_.push_back(index);
        Dir& d = dirs_[index];
        d.queued = false;
        d.done = true;
        if (!d.error) parse_dir(index);
        // Every folder's entries wait for the tree: none keeps the room its list grew by.
        dirs_[index].entries.shrink_to_fit();
        discover(index);
    }

    void parse_dir(uint32_t index) {
        const uint32_t lba = dirs_[index].lba;
        std::vector<Entry>& entries = dirs_[index].entries;
        size_t multi = SIZE_MAX; // the entry of a multi-extent file whose last extent is to come
        std::string multi_raw;
        size_t total = dirs_[index].bytes.size();
        for (size_t sector = 0; sector < total; sector += CD_SECTOR_SIZE) {
            size_t pos = 0;
            while (pos < CD_SECTOR_SIZE) {
                const uint8_t* r = dirs_[index].bytes.data() + sector + pos;
                size_t length = r[DR_LENGTH];
                if (length == 0) break; // the rest of the sector is padding
                if (length <= DR_NAME || pos + length > CD_SECTOR_SIZE) {
                    warn("a damaged directory record in " + sector_text(lba) +
                         ": the rest of its sector passed over");
                    break;
                }
                pos += length;
                size_t name_length = r[DR_NAME_LENGTH];
                if (DR_NAME + name_length > length) {
                    warn("a directory record whose name runs past it in " + sector_text(lba) +
                         " passed over");
                    continue;
                }
                const uint8_t* name = r + DR_NAME;
                if (name_length == 1 && (name[0] == 0 || name[0] == 1)) continue; // "." and ".."
                uint8_t flags = r[DR_FLAGS];
                IsoExtent extent{get_u32(r + DR_EXTENT) + r[DR_EXT_ATTR_LENGTH],
                                 get_u32(r + DR_SIZE)};
                std::string raw(reinterpret_cast<const char*>(name), name_length);
                if (multi != SIZE_MAX) {
                    if (raw == multi_raw && !(flags & DR_FLAG_DIR)) {
                        entries[multi].extents.push_back(extent);
                        entries[multi].size += extent.size;
                        if (!(flags & DR_FLAG_MULTI_EXTENT)) multi = SIZE_MAX;
                        continue;
                    }
                    warn_unfinished(multi_raw, lba);
                    multi = SIZE_MAX;
                }
                Entry& e = entries.emplace_back();
                e.kind = flags & DR_FLAG_DIR ? EntryKind::dir : EntryKind::file;
                volume_.files_found += e.kind == EntryKind::file;
                if (primary_) {
                    e.tree_name = without_version(raw);
                    e.name = linux_name(raw);
                    if (e.name.empty()) e.name = e.tree_name;
                } else {
                    e.name = without_version(joliet_ ? iso_joliet_name(name, name_length) : raw);
                }
                e.extents.push_back(extent);
                e.size = extent.size;
                if (e.kind == EntryKind::file && (flags & DR_FLAG_MULTI_EXTENT)) {
                    multi = entries.size() - 1;
                    multi_raw = raw;
                }
                if (!rock_) continue;
                size_t area = DR_NAME + name_length + (name_length % 2 == 0 ? 1 : 0) + skip_;
                if (area < length)
                    read_area(index, uint32_t(entries.size() - 1), r + area, length - area,
                              lba + uint32_t(sector / CD_SECTOR_SIZE), 0);
            }
        }
        if (multi != SIZE_MAX) warn_unfinished(multi_raw, lba);
    }

    void warn_unfinished(const std::string& raw, uint32_t lba) {
        warn("the file " + safe_name(raw) + " in " + sector_text(lba) +
             " ends without its last extent");
    }

    // Queues the folders that the entries of folder `index` name.
    void discover(uint32_t index) {
        // add_dir may grow dirs_: the entries are looked up anew each time.
        for (size_t i = 0; i < dirs_[index].entries.size(); ++i) {
            const Entry& e = dirs_[index].entries[i];
            bool dir = e.kind == EntryKind::dir, linked = e.has_child_link;
            IsoExtent extent = e.extents[0];
            uint32_t child_link = e.child_link;
            if (dir) add_dir(extent.lba, extent.size, true);
            if (linked) add_dir(child_link, 0, false);
        }
    }

    // Reads the System Use entries of `area` (in sector `block`) into entry `entry` of folder
    // `dir`.
    void read_area(uint32_t dir, uint32_t entry, const uint8_t* area, size_t length, uint32_t block,
                   int hops) {
        Entry& e = dirs_[dir].entries[entry];
        size_t pos = 0;
        while (pos + SU_HEADER <= length) {
            const uint8_t* s = area + pos;
            size_t len = s[SU_LENGTH];
            if (len < SU_HEADER) {
                if (s[0] != 0 || s[1] != 0 || len != 0) // else padding
                    warn("a System Use entry of length " + std::to_string(len) + " in " +
                         sector_text(block) + " passed over with the rest of its record");
                return;
            }
            if (pos + len > length) {
                warn("a System Use entry running past its record in " + sector_text(block) +
                     " passed over");
                return;
            }
            pos += len;
            std::string_view sig(reinterpret_cast<const char*>(s), 2);
            if (sig == "ST") return;
            if (sig == "CE" && len >= CE_SIZE) {
                continue_at({dir, entry, get_u32(s + CE_BLOCK), get_u32(s + CE_OFFSET),
                             get_u32(s + CE_LENGTH), hops + 1},
                            block);
            } else if (sig == "NM" && len >= NM_NAME) {
                uint8_t nm = s[NM_FLAGS];
                if (nm & (NM_CURRENT | NM_PARENT)) continue; // the tree's own name serves
                if (!e.has_rr_name || !e.name_open) e.name.clear();
                e.tree_name.clear(); // the Rock Ridge name is the record's too
                e.name.append(reinterpret_cast<const char*>(s + NM_NAME), len - NM_NAME);
                e.has_rr_name = true;
                e.name_open = nm & NM_CONTINUE;
            } else if (sig == "PX" && len >= PX_MODE + 4) {
                uint32_t mode = get_u32(s + PX_MODE);
                if (S_ISLNK(mode))
                    e.kind = EntryKind::link;
                else if (!S_ISREG(mode) && !S_ISDIR(mode))
                    e.kind = EntryKind::special;
            } else if (sig == "SL") {
                if (e.kind == EntryKind::file) e.kind = EntryKind::link;
            } else if (sig == "CL" && len >= CL_BLOCK + 4) {
                e.child_link = get_u32(s + CL_BLOCK);
                e.has_child_link = true;
            } else if (sig == "RE") {
                e.relocated = true;
            } else if (sig == "ZF" || sig == "Z2") {
                std::string why;
                if (zisofs_entry(s, len, e.zf, e.content_size, why)) continue;
                if (!why.empty())
                    warn("a file with " + why + " in " + sector_text(block) +
                         " is read as it is stored");
            }
        }
    }

    void continue_at(const Continuation& c, uint32_t from_block) {
        if (c.hops > MAX_CONTINUATIONS) {
            warn("a chain of continuation areas in " + sector_text(from_block) +
                 " passed over: it does not end");
            return;
        }
        if (c.block < FIRST_DESCRIPTOR || c.block >= medium_ || c.offset >= CD_SECTOR_SIZE ||
            c.length > CD_SECTOR_SIZE - c.offset) {
            warn("a continuation area outside the image in " + sector_text(from_block) +
                 " passed over");
            return;
        }
        pending_.emplace(c.block, c);
        if (blocks_.count(c.block) || held(c.block) || !queued_blocks_.insert(c.block).second)
            return;
        if (budget_ < CD_SECTOR_SIZE) {
            warn("a continuation area in " + sector_text(from_block) +
                 " passed over: the folders claim more than the image holds");
            blocks_[c.block].clear();
            return;
        }
        budget_ -= CD_SECTOR_SIZE;
        jobs_.push({c.block, 1, false, 0});
    }

    // The sector `lba` when a folder read already holds it.
    const uint8_t* held(uint32_t lba) const {
        auto it = dir_at_.upper_bound(lba);
        if (it == dir_at_.begin()) return nullptr;
        --it;
        const std::vector<uint8_t>& bytes = dirs_[it->second].bytes;
        uint64_t at = uint64_t(lba - it->first) * CD_SECTOR_SIZE;
        return at + CD_SECTOR_SIZE <= bytes.size() ? bytes.data() + at : nullptr;
    }

    // The continuation block `lba` when it is at hand: read, or held by a folder read; `failed`
    // when its read failed.
    bool at_hand(uint32_t lba, const uint8_t*& sector) const {
        auto b = blocks_.find(lba);
        if (b != blocks_.end()) {
            sector = b->second.empty() ? nullptr : b->second.data();
            return true;
        }
        return (sector = held(lba)) != nullptr;
    }

    // Reads the continuation areas whose blocks are at hand, block by block, until none is left
    // that is (an area read may name another).
    void resume() {
        for (bool progress = true; progress;) {
            progress = false;
            for (auto it = pending_.begin(); it != pending_.end();) {
                uint32_t block = it->first;
                const uint8_t* sector = nullptr;
                if (!at_hand(block, sector)) {
                    it = pending_.upper_bound(block);
                    continue;
                }
                auto range = pending_.equal_range(block);
                std::vector<Continuation> batch;
                for (auto r = range.first; r != range.second; ++r) batch.push_back(r->second);
                pending_.erase(range.first, range.second);
                progress = true;
                for (const Continuation& c : batch) {
                    // Looked up anew: a folder found on the way may move the folders' bytes.
                    if (!at_hand(block, sector) || !sector) break; // unreadable: told at its read
                    bool had_link = dirs_[c.dir].entries[c.entry].has_child_link;
                    read_area(c.dir, c.entry, sector + c.offset, c.length, c.block, c.hops);
                    const Entry& now = dirs_[c.dir].entries[c.entry];
                    if (now.has_child_link && !had_link) add_dir(now.child_link, 0, false);
                }
                it = pending_.upper_bound(block);
            }
        }
    }

    const IsoBlockRead& read_;
    const uint64_t medium_;
    IsoVolume& volume_;
    const bool rock_;
    const bool joliet_;
    const bool primary_; // names from the primary tree
    const size_t skip_;
    uint64_t budget_; // directory bytes still allowed
    size_t dropped_warnings_ = 0;
    std::vector<Dir> dirs_;
    std::vector<uint32_t> parsed_;        // folders whose bytes are still held
    std::map<uint32_t, uint32_t> dir_at_; // directory sector -> folder
    std::priority_queue<Job, std::vector<Job>, std::greater<Job>> jobs_;
    std::map<uint32_t, std::vector<uint8_t>> blocks_; // continuation blocks read; empty: failed
    std::set<uint32_t> queued_blocks_;
    std::multimap<uint32_t, Continuation> pending_; // by block
};

struct Tree {
    bool found = false;
    IsoExtent root;
};

IsoExtent root_extent(const uint8_t* descriptor) {
    const uint8_t* r = descriptor + VD_ROOT;
    return {get_u32(r + DR_EXTENT) + r[DR_EXT_ATTR_LENGTH], get_u32(r + DR_SIZE)};
}

bool joliet_escapes(const uint8_t* descriptor) {
    const uint8_t* e = descriptor + VD_ESCAPES;
    return e[0] == '%' && e[1] == '/' && (e[2] == '@' || e[2] == 'C' || e[2] == 'E');
}

} // namespace

std::string iso_joliet_name(const uint8_t* bytes, size_t length) {
    std::string out;
    size_t units = length / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = uint32_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            uint32_t low = uint32_t(bytes[2 * i + 2] << 8 | bytes[2 * i + 3]);
            if (low >= 0xDC00 && low < 0xE000) {
                utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u < 0xE000)
            out += '?';
        else
            utf8_append(out, u);
    }
    if (length % 2) out += '?';
    return out;
}

int iso_read_volume(const IsoBlockRead& read, uint32_t base, uint64_t medium_sectors,
                    IsoVolume& out, std::string& error) {
    out = IsoVolume{};
    std::array<uint8_t, CD_SECTOR_SIZE> sector;
    std::array<uint8_t, CD_SECTOR_SIZE> primary;
    bool have_primary = false;
    Tree joliet, enhanced;
    for (uint32_t i = 0; i < MAX_DESCRIPTORS; ++i) {
        uint64_t lba = uint64_t(base) + FIRST_DESCRIPTOR + i;
        ssize_t got =
            lba < medium_sectors ? (++out.read_calls, read(uint32_t(lba), 1, sector.data())) : 0;
        if (got != 1) {
            if (i == 0 && lba >= medium_sectors) {
                error = "no ISO 9660 file system"; // too short to hold one
                return EINVAL;
            }
            if (i == 0) {
                error = "its sector " + std::to_string(lba) + " cannot be read";
                return got < 0 ? int(-got) : EIO;
            }
            out.warnings.push_back("the volume descriptor at sector " + std::to_string(lba) +
                                   " cannot be read");
            break;
        }
        ++out.sectors_read;
        if (i == 0) out.first_descriptor = sector;
        if (std::memcmp(sector.data() + VD_ID, "CD001", 5) != 0 || sector[VD_TYPE] == VD_TERMINATOR)
            break;
        if (sector[VD_TYPE] == VD_PRIMARY && !have_primary) {
            primary = sector;
            have_primary = true;
        } else if (sector[VD_TYPE] == VD_SUPPLEMENTARY) {
            Tree& t = sector[VD_VERSION] == VD_ENHANCED_VERSION ? enhanced : joliet;
            if (!t.found && (&t == &enhanced || joliet_escapes(sector.data())))
                t = {true, root_extent(sector.data())};
        }
    }
    if (!have_primary) {
        error = "no ISO 9660 file system";
        return EINVAL;
    }
    uint16_t block_size = get_u16(primary.data() + VD_BLOCK_SIZE);
    if (block_size != CD_SECTOR_SIZE) {
        error = "its blocks of " + std::to_string(block_size) + " bytes are not read";
        return EINVAL;
    }
    out.volume_sectors = get_u32(primary.data() + VD_VOLUME_SPACE);
    if (medium_sectors < out.volume_sectors)
        out.warnings.push_back("the image holds " + std::to_string(medium_sectors) + " of " +
                               std::to_string(out.volume_sectors) + " sectors");

    // Rock Ridge lives in the primary tree: its root tells whether it is there.
    IsoExtent root = root_extent(primary.data());
    bool first_read = false;
    size_t skip = 0;
    if (root.lba >= FIRST_DESCRIPTOR && root.lba < medium_sectors) {
        ++out.read_calls;
        first_read = read(root.lba, 1, sector.data()) == 1;
        if (first_read) ++out.sectors_read;
    }
    out.names = first_read && root_has_sp(sector.data(), skip) ? IsoNames::rock_ridge
                : joliet.found                                 ? IsoNames::joliet
                : enhanced.found                               ? IsoNames::iso1999
                                                               : IsoNames::primary;
    bool primary_tree = out.names == IsoNames::rock_ridge || out.names == IsoNames::primary;
    if (!primary_tree) root = (joliet.found ? joliet : enhanced).root;
    Sweep sweep(read, medium_sectors, out, out.names, skip);
    uint32_t root_dir = sweep.add_dir(root.lba, root.size, true,
                                      primary_tree && first_read ? sector.data() : nullptr);
    sweep.run();
    sweep.build(root_dir, root);
    return 0;
}
