// Checksum lists found on the disc or named on the command line: their lines parsed, the names
// matched against the files the tester read, and per file the digests its bytes must give.
#pragma once

#include "verify/digest.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Whether a file of this name is taken as a checksum list: MD5SUMS, SHA1SUMS, SHA256SUMS,
// SHA512SUMS, md5sum.txt, sha1sum.txt, sha256sum.txt, sha512sum.txt, *.md5, *.sha1, *.sha256,
// *.sha512, *.sfv, in any case. `file_name` is the last component only.
bool checksum_list_name(std::string_view file_name);
// Whether a list of this name holds SFV lines ("NAME CRC32") rather than digest-tool lines.
bool sfv_list_name(std::string_view file_name);

class ChecksumLists {
  public:
    static constexpr size_t NOT_UNDERSTOOD_KEPT = 1000;
    static constexpr size_t NOT_UNDERSTOOD_BYTES = 1024;

    // Parses one list. `label`: how warnings name it (its path as the tester shows it); `dir`:
    // the list's folder relative to the source's root, as components (empty for the root and for
    // a list from the command line). Lines that cannot be read are warned about here.
    void add(std::string label, std::vector<std::string> dir, std::string_view text, bool sfv);

    // Once, after every add: matches each listed name against the files the tester read,
    // files[i] being file i's path components (UTF-8) relative to the root. A name matches
    // exactly, else by ASCII case folding when that finds one file only.
    void resolve(const std::vector<std::vector<std::string>>& files);

    // The digests that file `file_index` must give, in list and line order; empty for a file no
    // list names.
    std::span<const ExpectedDigest> expected(size_t file_index) const;
    const std::string& list_label(uint32_t list) const { return labels_[list]; }
    size_t lists() const { return labels_.size(); }

    // What a list said that the source does not bear out, for the result file: a listed name
    // no file has (`text` the name as listed), or a line not understood (`text` the line's
    // bytes without its line end, at most NOT_UNDERSTOOD_BYTES; at most NOT_UNDERSTOOD_KEPT
    // such lines a list). In list and line order once resolved.
    struct Finding {
        enum What : uint8_t { missing = 1, not_understood = 2 } what;
        uint32_t list;
        uint32_t line;
        std::string text;
    };
    const std::vector<Finding>& findings() const { return findings_; }

    // Text lines, each beginning with the list's label and its line number, in list and line
    // order once resolved.
    const std::vector<std::string>& warnings() const { return warnings_; }
    size_t not_found() const { return not_found_; }       // lines naming no file of the source
    size_t unreadable() const { return unreadable_; }     // lines that could not be read
    size_t ambiguous() const { return ambiguous_; }       // names matching several files by case
    size_t listed_files() const { return listed_files_; } // files with at least one digest

  private:
    // One readable line, kept until resolve.
    struct Entry {
        ExpectedDigest digest;
        std::string name; // as the list gives it, unescaped
    };
    struct List {
        std::vector<std::string> dir;
        bool sfv = false;
    };

    void warn(uint32_t list, uint32_t line, const std::string& text);

    std::vector<std::string> labels_;
    std::vector<List> lists_;
    std::vector<Entry> entries_;
    // File i's digests are digests_[first_[i]] up to digests_[first_[i + 1]].
    std::vector<ExpectedDigest> digests_;
    std::vector<uint32_t> first_;
    std::vector<Finding> findings_;
    std::vector<std::string> warnings_;
    std::vector<uint64_t> warning_keys_; // list << 32 | line, to sort the warnings
    size_t not_found_ = 0;
    size_t unreadable_ = 0;
    size_t ambiguous_ = 0;
    size_t listed_files_ = 0;
};
