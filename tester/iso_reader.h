// The ISO 9660 reader: the volume descriptors and the whole directory tree of an image or disc,
// read through a block-read callback in one ascending sweep, each directory sector once, into
// memory. Rock Ridge (with relocated folders put back as the kernel shows them), Joliet and
// ISO 9660:1999 names, files of several extents as one file, zisofs-compressed files
// (tester/zisofs.h) by their content's size; any damage a warning, never a read outside what the
// callback gives or an allocation by a size the image claims.
#pragma once

#include "platform/cd_host.h"
#include "tester/zisofs.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Reads `count` sectors from sector `lba` into `buf` (count * CD_SECTOR_SIZE bytes): the number
// of whole sectors read (fewer at the end of the medium), or -errno.
using IsoBlockRead = std::function<ssize_t(uint32_t lba, uint32_t count, uint8_t* buf)>;

struct IsoExtent {
    uint32_t lba = 0;
    uint32_t size = 0; // bytes
};

// A file's extents in order (a folder's: its directory). Nearly every file has one: it is kept
// inline, and only a file of several has them all in one allocation.
class IsoExtents {
  public:
    IsoExtents() = default;
    IsoExtents(const IsoExtents& o) { *this = o; }
    IsoExtents(IsoExtents&& o) noexcept { *this = std::move(o); }
    IsoExtents& operator=(const IsoExtents& o) {
        if (this == &o) return *this;
        first_ = o.first_;
        count_ = o.count_;
        all_ = o.all_ ? std::make_unique<std::vector<IsoExtent>>(*o.all_) : nullptr;
        return *this;
    }
    IsoExtents& operator=(IsoExtents&& o) noexcept {
        if (this == &o) return *this;
        first_ = o.first_;
        count_ = o.count_;
        all_ = std::move(o.all_);
        o.count_ = 0;
        return *this;
    }
    void push_back(const IsoExtent& e) {
        if (count_ == 0)
            first_ = e;
        else {
            if (!all_) all_ = std::make_unique<std::vector<IsoExtent>>(1, first_);
            all_->push_back(e);
        }
        ++count_;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const IsoExtent* begin() const { return all_ ? all_->data() : &first_; }
    const IsoExtent* end() const { return begin() + count_; }
    const IsoExtent& operator[](size_t i) const { return begin()[i]; }

  private:
    IsoExtent first_;
    size_t count_ = 0;
    std::unique_ptr<std::vector<IsoExtent>> all_; // every extent, once there are several
};

constexpr uint32_t ISO_NO_NODE = UINT32_MAX;

// One entry of the tree; nodes[0] is the root.
struct IsoNode {
    // Its name in IsoVolume::name_bytes (see IsoVolume::name): UTF-8, never empty, no NUL,
    // '/', '\' or control bytes.
    uint32_t name_at = 0;
    uint32_t name_size = 0;
    uint64_t size = 0;  // a file: the sum of its extents; a compressed file: its content's size
    IsoExtents extents; // a file: its data in order; a folder: its directory
    uint32_t parent = ISO_NO_NODE;
    // A folder that cannot be listed: 0, or the errno (ELOOP for a folder entered already, EIO
    // for one whose sectors cannot be read).
    int error = 0;
    // A folder: its entries in the order recorded are the nodes first_child ..
    // first_child + child_count - 1 (a folder's entries are numbered together, without a
    // list of their own).
    uint32_t first_child = 0;
    uint32_t child_count = 0;
    uint32_t links = 0;    // a folder: symbolic links passed over in it
    uint32_t specials = 0; // a folder: FIFOs, sockets and devices passed over in it
    // A name of the primary tree alone, where Linux shows it otherwise (in lower case): the
    // tree's own name without its version, for the record, stored right after the name (see
    // IsoVolume::tree_name); 0 when there is none.
    uint32_t tree_name_size = 0;
    bool dir = false;
    ZisofsFormat zf; // a file compressed by blocks: its extents hold the compressed data
};

enum class IsoNames { primary, rock_ridge, joliet, iso1999 };

struct IsoVolume {
    std::array<uint8_t, CD_SECTOR_SIZE> first_descriptor{}; // sector base + 16
    uint32_t volume_sectors = 0; // the volume space size of the primary descriptor
    IsoNames names = IsoNames::primary;
    std::vector<IsoNode> nodes;
    std::string name_bytes;            // every node's name, one after the other
    std::vector<std::string> warnings; // one line each
    // What the reader read.
    uint64_t sectors_read = 0;
    uint64_t read_calls = 0;
    // Found so far, while the tree is read (for a progress line).
    size_t folders_found = 0;
    size_t files_found = 0;

    std::string_view name(const IsoNode& node) const {
        return std::string_view(name_bytes).substr(node.name_at, node.name_size);
    }
    std::string_view tree_name(const IsoNode& node) const {
        return std::string_view(name_bytes).substr(size_t(node.name_at) + node.name_size,
                                                   node.tree_name_size);
    }
};

// Reads the volume whose descriptors start at sector `base` + 16 of a medium of `medium_sectors`
// sectors. 0 with `out` filled, or an errno with `error` set when there is no ISO 9660 file
// system to read (sector 16 unreadable or no primary descriptor).
int iso_read_volume(const IsoBlockRead& read, uint32_t base, uint64_t medium_sectors,
                    IsoVolume& out, std::string& error);

// A Joliet name (UTF-16BE) in UTF-8: "?" for each unit that is no character (a lone or reversed
// surrogate, an odd last byte).
std::string iso_joliet_name(const uint8_t* bytes, size_t length);
