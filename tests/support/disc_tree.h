// Test support for the tester: folders made from a table of files, ISO 9660 images made from them
// by xorriso, and result files read back through the record reader.
#pragma once

#include "result/result_file.h"

#include <cstdint>
#include <string>
#include <vector>

// A program on PATH, or "" when there is none.
std::string find_on_path(const std::string& name);

// One entry of a tree: a path with '/' between its names; ending in '/' it is an empty folder.
// A file gets `content`, or when that is empty `size` bytes of a pattern that depends on the path.
struct TreeFile {
    std::string path;
    std::string content;
    uint64_t size = 0;
};
void make_tree(const std::string& root, const std::vector<TreeFile>& files);
std::string tree_file_bytes(const TreeFile& f);

// Makes `image` from `folder` with xorriso and the given options (e.g. "-rockridge", "off");
// returns xorriso's messages when it fails, else "".
std::string make_image(const std::string& folder, const std::string& image,
                       const std::vector<std::string>& options = {});

struct ResultRecord {
    int32_t number;
    std::string path;
    int32_t size;
    uint16_t flags;
};
struct ResultContent {
    bool opened = false;
    ResultHeader header{};
    std::vector<ResultRecord> records;
    size_t bytes = 0; // the file's length
};
// Reads a result file with the record reader.
ResultContent read_result(const std::string& path);
