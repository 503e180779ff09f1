// The sources the tester reads: a folder, an ISO 9660 image file or a CD-ROM device, each behind
// this one interface (list a folder, open and read a file, tell where it lies, say whether the
// same disc is still there), so that the scan and the test never ask which kind they have.
#pragma once

#include "platform/cd_host.h"
#include "tester/iso_reader.h" // IsoBlockRead

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

enum class SourceKind { folder, image, device };

// The file system whose tree a source reads (the numbers the result file's extension stores).
enum class FileSystem : uint8_t { unknown = 0, iso9660 = 1, udf = 2 };

// What answers when the tester asks the source after a lost drive.
enum class DiscAnswer { same, other, none };

constexpr uint64_t NO_PLACE = UINT64_MAX;

// One entry of a folder listing, with its name as the source shows it (UTF-8).
struct SourceItem {
    std::string name;        // as shown to the user
    std::string record_name; // the name the record keeps, where not `name`; else empty
    std::string key;         // as the source names it in the paths given to list and open
    bool dir = false;
    uint64_t size = 0;
    uint64_t place = NO_PLACE; // where the file lies on the medium, in bytes; NO_PLACE unknown
    uint64_t ref = 0;          // the source's own reference to the entry (an image: its extent)
    // The file's data lies whole at place .. place + size in what read_at reads (an image file
    // recorded in one extent, not compressed), so that files side by side can be read in one read.
    bool contiguous = false;
    // Names of one file (hard links) carry the same value here; NO_PLACE for a file that has no
    // other name.
    uint64_t same_file = NO_PLACE;
};

// What a stretch of the medium holds, as far as the source knows it (the sweep of every sector
// names the sectors no file holds by it).
enum class AreaKind : uint8_t {
    unknown = 0,
    system_area = 1, // sectors 0-15
    descriptors = 2, // the volume descriptors and the path tables
    folders = 3,
    boot_catalog = 4,
    boot_image = 5,
    gap = 6,          // inside the volume, held by nothing known
    after_volume = 7, // after the volume's end (appended partitions)
    file = 8,         // a file's data: never a range of its own
};

// A stretch of the medium in bytes (its offset a sector's start).
struct MediumArea {
    uint64_t offset = 0;
    uint64_t length = 0;
    AreaKind kind = AreaKind::unknown;
};

// Told of every stretch of the medium's raw bytes that a source read without error: its byte
// offset on the medium and the bytes. Called on the reading thread, in the order of the reads.
class MediumWatch {
  public:
    virtual ~MediumWatch() = default;
    virtual void medium_read(uint64_t offset, const uint8_t* bytes, size_t n) = 0;
    // The same for bytes read before the watch began, handed over whole.
    virtual void medium_kept(uint64_t offset, std::vector<uint8_t>&& bytes) {
        medium_read(offset, bytes.data(), bytes.size());
    } // A stretch read before the watch began whose bytes were not kept, as no sum wants them; a
    // watch that needs them reads them itself.
    virtual void medium_seen(uint64_t offset, uint64_t n) { (void)offset, (void)n; }
};

// Entries of a folder that are never recorded, counted for the scan's note.
struct PassedOver {
    size_t links = 0;
    size_t specials = 0;          // FIFOs, sockets, devices
    size_t other_fs = 0;          // folders on another filesystem than the root's
    size_t again = 0;             // folders entered already (a bind mount)
    std::vector<std::string> own; // the run's own result files found inside, as shown
};

// What a source keeps of an open file beyond the fields below (a compressed file's decoder).
struct OpenState {
    virtual ~OpenState() = default;
};

// A file open for its test: read from its start up to the size the scan found.
struct OpenFile {
    int fd = -1;
    uint64_t start = 0; // byte offset of the file's data in what fd reads (an image: its extent)
    uint64_t pos = 0;
    bool positional = false; // reads at start + pos (an image), else on from fd's position
    uint64_t ref = 0;        // the listing entry's ref, for sources that keep more of it
    std::shared_ptr<OpenState> state;
    // A file whose bytes are decoded from what the medium holds counts in medium_read the bytes
    // of the medium read for it so far: the speed figures count those. Otherwise each byte read
    // is a byte of the medium.
    bool decoded = false;
    uint64_t medium_read = 0;
};

class Source {
  public:
    virtual ~Source() = default;
    virtual SourceKind kind() const = 0;

    // Lists the folder `dir` ("" the root, else keys joined by '/'). Returns 0 or an errno.
    virtual int list(const std::string& dir, std::vector<SourceItem>& out, PassedOver& passed) = 0;
    // Opens the file `path` (keys joined by '/') of listing entry `ref`; 0 or an errno.
    virtual int open(const std::string& path, uint64_t ref, OpenFile& file) = 0;
    // Reads up to n bytes on; the count, 0 at the end, or -errno.
    virtual ssize_t read(OpenFile& file, uint8_t* buf, size_t n) = 0;
    virtual void close(OpenFile& file) = 0;

    // The first volume descriptor of the medium (its sector 16) when there is one; otherwise
    // false, and `why` the note that says why ("" when there is nothing more to say).
    virtual bool volume_descriptor(uint8_t out[CD_SECTOR_SIZE], std::string& why) = 0;
    // The medium's own sector 16 where it is a volume descriptor (the implanted MD5 lies there),
    // when the one above is made by the source (a UDF disc's card); false when there is none.
    virtual bool medium_descriptor(uint8_t out[CD_SECTOR_SIZE], std::string& why) {
        return volume_descriptor(out, why);
    }
    // After a lost drive: is the disc of the start there again?
    virtual DiscAnswer ask() = 0;
    // Whether the kernel's page cache should be spared from what the test reads.
    virtual bool spare_page_cache() const = 0;
    // The file (device and inode) that the run writes its result to: a folder source that holds
    // it passes over it, so that the result file never tests itself.
    virtual void pass_over(uint64_t dev, uint64_t ino) { (void)dev, (void)ino; }

    // Reads up to n bytes at byte `offset` of the medium (for contiguous files); the count, 0
    // at its end, or -errno. Sources without positions answer -ENOTSUP.
    virtual ssize_t read_at(uint64_t offset, uint8_t* buf, size_t n) {
        (void)offset, (void)buf, (void)n;
        return -ENOTSUP;
    }
    // Whether places are offsets on the disc itself (an image, a device, a mounted disc), so that
    // place / 2048 is a file's first sector.
    virtual bool places_on_disc() const { return kind() != SourceKind::folder; }
    // Warnings of the source about what it read (damaged records, a short image), each one line,
    // taken away by the call; the scan prints them.
    virtual std::vector<std::string> take_warnings() { return {}; }
    // The byte of the medium that holds byte `pos` of an open file (where a read failed);
    // NO_PLACE where the source does not tell.
    virtual uint64_t medium_offset(const OpenFile& file, uint64_t pos) const {
        return file.positional ? file.start + pos : NO_PLACE;
    }
    // The bytes the data of listing entry `ref` takes on the medium in its recorded extents (a
    // compressed file's stored bytes, a sparse file's recorded ones); 0 where the source does not
    // tell (a folder) or none are recorded.
    virtual uint64_t medium_length(uint64_t ref) const {
        (void)ref;
        return 0;
    }
    // The file system whose tree the source reads, and with UDF its revision (0x0250).
    virtual FileSystem file_system() const { return FileSystem::unknown; }
    virtual uint16_t udf_revision() const { return 0; }

    // The whole medium, for the sweep of every sector (sources on a disc only): its areas that the
    // source knows (sorted by offset, not overlapping but for files that share data), and how far
    // the sweep reads, in bytes: an image to its end, a device to the volume's end.
    virtual std::vector<MediumArea> medium_areas() { return {}; }
    virtual uint64_t medium_bytes() const { return 0; }
    virtual uint64_t volume_bytes() const { return 0; }
    // The medium's whole size as the system gives it (a device: past the volume, its run-out);
    // the sweep reads that far only to compare with an image.
    virtual uint64_t readable_bytes() const { return medium_bytes(); }
    // From now on `w` is told of every raw read of the medium (null: no one). A source that read
    // some of the medium before (the descriptors and folders at its opening) tells them first.
    virtual void watch(MediumWatch* w) { watch_ = w; }

  protected:
    // The one call a source makes in each of its raw reads of the medium (read and read_at, and
    // any other read of file data): `got` is the read's result.
    void seen(uint64_t offset, const uint8_t* bytes, ssize_t got) const {
        if (watch_ && got > 0) watch_->medium_read(offset, bytes, size_t(got));
    }
    MediumWatch* watch_ = nullptr;

    // How far a disc source's sweep reads: an image (`size` its bytes) to its end, a device to the
    // volume's end (the run-out after a track is no data), or to its size when that is shorter.
    static uint64_t disc_extent(bool device, uint64_t size, uint64_t volume) {
        if (!device) return size;
        return size ? std::min(size, volume) : volume;
    }
};

// Told before each read of a source that reads its tree as it opens: the folders and files
// found so far.
using ScanWatch = std::function<void(size_t folders, size_t files)>;

// Opens SOURCE: a folder, an image file or a block device. Null with `error` set when it cannot
// be read at all. `iso9660`: an image or device is read by its ISO 9660 tree even where it holds
// a UDF volume. `keep_reads`: the bytes the tree's reading read are kept for a sweep of every
// sector; without it (no sweep, or one that sums nothing) only the descriptors and the boot
// catalog are, unless the volume carries an implanted MD5, and the sweep is told where the
// rest lay.
std::unique_ptr<Source> source_open(const std::string& path, std::string& error,
                                    bool iso9660 = false, const ScanWatch& watch = {},
                                    bool keep_reads = true);

// Opens an image file, or a device (`device`): by its UDF tree where it holds a UDF volume (a
// bridge disc too, as Linux mounts it) unless `iso9660`, else by its ISO 9660 tree, read from the
// start of its last session as `host` tells it (null: the Linux CD-ROM layer over the device).
// Null with `error` set when it holds no file system that can be read. The tree's reads keep to
// the pace of the test's (about a second each at the speed measured), and a cancel ends the
// reading after the read under way (its folders then cannot be listed). `keep_reads` as for
// source_open.
std::unique_ptr<Source> iso_source_open(const std::string& path, bool device, std::string& error,
                                        CdHost* host = nullptr, bool iso9660 = false,
                                        const ScanWatch& watch = {}, bool keep_reads = true);

// The UDF tree of the image or device open as `fd` (`sectors` long), read from the disc's start
// (through `tree_read` where given: the scan's paced reads); the source takes `fd`. Null with
// `error` set (and `fd` still the caller's) when the UDF volume cannot be read.
std::unique_ptr<Source> udf_source_open(const std::string& path, bool device, int fd,
                                        uint64_t sectors, std::string& error,
                                        const IsoBlockRead* tree_read = nullptr);
// The card of the UDF disc of a device or image file (see tester/udf_card.h) and the checksum
// that stands for it; false when it holds no UDF volume that can be read.
bool udf_first_descriptor(const std::string& path, uint8_t out[CD_SECTOR_SIZE], uint32_t& checksum);
// Whether the device or image file `path` holds the UDF disc whose checksum was `checksum`.
DiscAnswer udf_answer(const std::string& path, uint32_t checksum);

// Sector 16 of a device or image file through the CD-ROM services; false when it cannot be read.
bool read_first_descriptor(const std::string& path, uint8_t out[CD_SECTOR_SIZE]);
// Whether the device or image file `path` holds the disc whose sector 16 gave `checksum`: none
// when the sector cannot be read.
DiscAnswer descriptor_answer(const std::string& path, uint32_t checksum);
// Whether the sector begins with 01 "CD001", the mark of a volume descriptor.
bool is_volume_descriptor(const uint8_t sector[CD_SECTOR_SIZE]);

// The errors that tell that the medium or drive went away.
bool error_is_drive_lost(int err);
