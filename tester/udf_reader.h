// The UDF reader: the volume of an image or disc that carries a UDF file system (revisions 1.02 to
// 2.60: physical, sparable, virtual and metadata partitions) and its whole directory tree, read
// through a block-read callback in ascending order, into memory. Every descriptor's tag is checked
// before it is used; any damage is a warning or a fault of one folder or file, never a read outside
// what the callback gives or an allocation by a size the image claims.
#pragma once

#include "tester/iso_reader.h" // IsoBlockRead

#include <cstdint>
#include <string>
#include <vector>

// A piece of a file's data: `length` bytes from physical sector `sector` of the medium (partition
// and metadata mapping done), or, with `zeros`, bytes that are not recorded and read as zeros.
// An extent that lies outside its partition points at the sector just past the medium (with a
// warning), so that reading the file fails there and the bytes before it are still read.
struct UdfExtent {
    uint32_t sector = 0;
    uint32_t length = 0;
    bool zeros = false;
};

constexpr uint32_t UDF_NO_NODE = UINT32_MAX;

// One entry of the tree; nodes[0] is the root. Entries marked deleted or hidden are not listed,
// as Linux does not list them; named streams are not listed either.
struct UdfNode {
    std::string name;               // UTF-8 as Linux shows it; never empty, no NUL or '/'
    uint64_t size = 0;              // a file: its information length
    std::vector<UdfExtent> extents; // a file: its data in order (empty when embedded)
    std::string embedded;           // a file whose data is embedded in its file entry
    uint32_t parent = UDF_NO_NODE;
    // A folder: its entries in the order recorded are first_child .. first_child + child_count - 1.
    uint32_t first_child = 0;
    uint32_t child_count = 0;
    // Hard links: the first node that names the same file entry, or UDF_NO_NODE (this is the
    // first).
    uint32_t same_as = UDF_NO_NODE;
    // A folder that cannot be listed, or a file whose entry or allocation cannot be read: 0, or the
    // errno (ELOOP for a folder entered already, EIO for a descriptor that fails its check).
    int error = 0;
    uint32_t links = 0;    // a folder: symbolic links passed over in it
    uint32_t specials = 0; // a folder: FIFOs, sockets and devices passed over in it
    bool dir = false;
};

// A recording date as the primary volume descriptor gives it.
struct UdfTimestamp {
    int16_t utc_offset = 0; // minutes east of UTC
    bool offset_known = false;
    int16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0, centiseconds = 0;
};

// A run of sectors the reader read: of the volume's structure (the recognition sequence, the
// anchor, the descriptor sequences, the partitions' tables) or of its tree (the file set, file
// entries, allocation extents, folders).
struct UdfRead {
    uint32_t sector = 0;
    uint32_t count = 0;
    bool tree = false;
};

struct UdfVolume {
    std::string label;          // the logical volume identifier, UTF-8
    std::string maker;          // the primary volume descriptor's implementation identifier text
    UdfTimestamp recorded;      // the primary volume descriptor's recording date and time
    uint16_t revision = 0;      // the UDF revision, e.g. 0x0102, 0x0250
    uint32_t last_sector = 0;   // the last physical sector that the volume's partitions use
    std::vector<UdfNode> nodes; // empty when the root cannot be read
    std::vector<std::string> warnings; // one line each, at most 100
    // What the reader read.
    uint64_t sectors_read = 0;
    uint64_t read_calls = 0;
    std::vector<UdfRead> reads; // in the order read, a run joined to the one before it
};

// Whether the volume recognition sequence from sector 16 names a UDF volume (NSR02 or NSR03).
bool udf_has_volume(const IsoBlockRead& read, uint64_t medium_sectors);

// Reads the UDF volume of a medium of `medium_sectors` sectors. 0 with `out` filled, or an errno
// with `error` set (one line) when there is no UDF file system that can be read.
int udf_read_volume(const IsoBlockRead& read, uint64_t medium_sectors, UdfVolume& out,
                    std::string& error);
