/*
 * Chooses the reader for a path by the type of entry it names, and recognises a disc by the
 * checksum of its sector 16. That check goes through the CD layer's one global host, so two such
 * reads must not overlap.
 */
#include "tester/source.h"

#include "cdrom/cd_drive.h"
#include "platform/cd_linux.h"
#include "platform/tree.h"

#include <cerrno>
#include <cstring>

std::unique_ptr<Source> folder_source_open(const std::string& path, std::string& error);

std::unique_ptr<Source> source_open(const std::string& path, std::string& error, bool iso9660,
                                    const ScanWatch& watch, bool keep_reads) {
    TreeEntry e;
    std::string real = host_real_path(path.c_str());
    // An empty real path falls back to the path as given, so the stat still yields an error to
    // report.
    int err = tree_stat(real.empty() ? path.c_str() : real.c_str(), e);
    if (err != 0) {
        error = std::strerror(err);
        return nullptr;
    }
    switch (e.type) {
    case EntryType::dir:
        return folder_source_open(path, error);
    case EntryType::file:
        return iso_source_open(path, false, error, nullptr, iso9660, watch, keep_reads);
    default:
        if (host_is_block_device(path.c_str()))
            return iso_source_open(path, true, error, nullptr, iso9660, watch, keep_reads);
        error = "not a folder, an image file or a block device";
        return nullptr;
    }
}

bool read_first_descriptor(const std::string& path, uint8_t out[CD_SECTOR_SIZE]) {
    LinuxCdHost host(path);
    cd_set_host(&host);
    cd_init();
    bool ok = cd_drive_count > 0 && cd_read_vtoc(out) == 0;
    // The host lives in this stack frame: the global pointer is cleared on failure too, or it
    // would dangle.
    cd_set_host(nullptr);
    return ok;
}

DiscAnswer descriptor_answer(const std::string& path, uint32_t checksum) {
    uint8_t sector[CD_SECTOR_SIZE];
    if (!read_first_descriptor(path, sector)) return DiscAnswer::none;
    return cd_sector_checksum(sector) == checksum ? DiscAnswer::same : DiscAnswer::other;
}

bool is_volume_descriptor(const uint8_t sector[CD_SECTOR_SIZE]) {
    // Type 1 only: a boot record (0) or set terminator (255) also carries "CD001" and is refused.
    return sector[0] == 1 && std::memcmp(sector + 1, "CD001", 5) == 0;
}

// Takes a positive errno, so a read's negative result is negated first. EIO is not included.
bool error_is_drive_lost(int err) {
    return err == ENOMEDIUM || err == ENODEV || err == ENXIO || err == ENOTCONN || err == ESTALE;
}
