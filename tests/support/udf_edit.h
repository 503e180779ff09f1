// Test support for UDF images: editing an image made by a real tool, in memory, into one that no
// tool here writes (a UDF-only disc, two names of one file entry).
#pragma once

#include <string>

// The image without its ISO 9660 volume descriptors: the recognition sequence's BEA01, NSR0x and
// TEA01 moved to sector 16 on, the sectors after them that held the rest zeroed. "" when the
// image has no such sequence.
std::string udf_only(std::string image);

// The image with the file identifier named `name` (8-bit OSTA name) pointing at the file entry of
// the one named `target`, its tag's checksum and CRC made anew: two names of one file entry.
// "" when either name is not found.
std::string udf_link(std::string image, const std::string& name, const std::string& target);
