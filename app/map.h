// The map of a result file: one SVG picture of the disc seen from its label side, each file's
// sectors in the colour of its outcome, the read speed along the disc, a title and a legend.
// It is drawn from the result file alone, so that any test can be drawn again later.
#pragma once

#include "result/extension.h"
#include "result/result_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class MapOutcome : uint8_t {
    passed,
    read_error,
    crc_error,
    not_open,
    drive_lost,
    stopped,
    untested,
};
constexpr size_t MAP_OUTCOMES = 7;

// The outcome of a record by its flags. A record without FR_BAD counts as passed, as in the
// report, whatever else its flags say.
MapOutcome map_outcome(uint16_t flags);
// The outcome's word in the map's data-outcome attribute: "passed", "read-error", ...
const char* map_outcome_word(MapOutcome outcome);

// One record as the map sees it.
struct MapFile {
    int32_t number = 0;
    std::string name; // UTF-8, '/' between folders
    uint64_t size = 0;
    uint32_t first_sector = EXT_NO_SECTOR;
    MapOutcome outcome = MapOutcome::untested;
    uint64_t bytes_read = 0; // with milliseconds, the file's read speed
    uint32_t milliseconds = 0;
    uint64_t medium_bytes = 0; // what its data takes on the disc (compressed); 0 not known
};

// What a map is drawn from.
struct MapInput {
    ResultHeader header{};
    std::vector<MapFile> files; // in record order
    bool extension = false;     // the extension is there and whole
    ExtTotals totals;
    std::string folder;      // a folder test's name for the title (UTF-8); "" when not known
    std::string result_name; // the result file's name without its folders, as given
    size_t listed_missing = 0;       // checksum lists' findings: listed files the disc lacks
    size_t lines_not_understood = 0; // and list lines not understood
    std::vector<ExtRange> ranges;    // the sectors outside files, where every sector was read
    uint64_t source_sectors = 0;     // the source's last sector read, + 1 (0: not known)
};

// Reads a result file, plain or compressed. False with a one-line reason in `error`.
bool map_read(const char* path, MapInput& out, std::string& error);
// The map of `in` as an SVG 1.1 document.
std::string map_svg(const MapInput& in);
// Every map's root element carries the mark MAP_MARK="MAP_VERSION", so that a map is told from
// any other picture: only a map is ever replaced by a new one.
constexpr const char* MAP_MARK = "data-dravik-map";
constexpr int MAP_VERSION = 1;

// True when `head` (the first bytes of a file) begins an SVG document.
bool map_is_svg(std::string_view head);
// True when `head` begins an SVG document whose root carries the mark (of any version).
bool map_is_disc_map(std::string_view head);
// True when a map may be written at `path`: nothing is there, or a regular file that begins a
// disc map. False with the one line "PATH is not a disc map; it is never replaced" in `error`.
bool map_may_replace(const std::string& path, std::string& error);
// Writes `svg` to `path` under a temporary name beside it, renamed into place when whole. An
// existing `path` is replaced only when map_may_replace allows it. False with a one-line reason
// in `error`; no temporary file is left behind.
bool map_write(const std::string& path, const std::string& svg, std::string& error);
// The name of the folder `path` (as the user gave it) for a folder test's title: its last
// component, "." and ".." taken as the folders they stand for; "/" for the root.
std::string map_folder_name(const std::string& path);
// Reads the result file `result` and writes its map to `map`. `folder` names the folder of a
// folder test for the title (the result file does not keep it); "" where it is not known.
bool map_make(const char* result, const char* map, std::string& error,
              const std::string& folder = "");
