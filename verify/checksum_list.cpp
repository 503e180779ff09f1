#include "verify/checksum_list.h"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

namespace {

struct Tag {
    std::string_view text;
    DigestKind kind;
};
constexpr std::array<Tag, 4> TAGS = {{
    {"MD5", DigestKind::md5},
    {"SHA1", DigestKind::sha1},
    {"SHA256", DigestKind::sha256},
    {"SHA512", DigestKind::sha512},
}};

constexpr std::array<std::string_view, 8> LIST_NAMES = {
    "md5sums",    "sha1sums",    "sha256sums",    "sha512sums",
    "md5sum.txt", "sha1sum.txt", "sha256sum.txt", "sha512sum.txt",
};
constexpr std::array<std::string_view, 5> LIST_ENDINGS = {".md5", ".sha1", ".sha256", ".sha512",
                                                          ".sfv"};

char fold_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case folding only: other UTF-8 bytes stay as they are.
std::string fold(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = fold_char(c);
    return folded;
}

// Compared byte by byte: the check runs for every file's name, and a copy would cost more.
bool ends_with_folded(std::string_view text, std::string_view ending) {
    if (text.size() < ending.size()) return false;
    text.remove_prefix(text.size() - ending.size());
    for (size_t i = 0; i < ending.size(); ++i)
        if (fold_char(text[i]) != ending[i]) return false;
    return true;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = fold_char(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// What one line gives: a digest and a name, or why it cannot be read.
struct ParsedLine {
    DigestKind kind = DigestKind::crc32;
    DigestBytes bytes{};
    std::string name;
    std::string error; // set: the line cannot be read
};

ParsedLine line_error(std::string text) {
    ParsedLine parsed;
    parsed.error = std::move(text);
    return parsed;
}

// Hex text into bytes; an error text when a character is no hex digit.
std::optional<std::string> read_hex(std::string_view hex, DigestBytes& bytes) {
    // Checks all digits before writing, so an error leaves `bytes` untouched and no -1 reaches the
    // shift below.
    for (size_t i = 0; i < hex.size(); ++i) {
        if (hex_value(hex[i]) < 0) return "bad hex digit in the digest";
    }
    // "7f" gives 7 << 4 | 15 = 127. An odd last digit or digits beyond the array are dropped here;
    // the callers refuse such text by its length afterwards.
    for (size_t i = 0; i + 1 < hex.size() && i / 2 < bytes.size(); i += 2) {
        bytes[i / 2] = static_cast<uint8_t>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1]));
    }
    return std::nullopt;
}

std::optional<DigestKind> kind_of_length(size_t hex_digits) {
    // A line without a tag does not name its digest, so the length decides: 32 digits are MD5, 40
    // SHA1, 64 SHA256 and 128 SHA512. Other lengths are refused.
    for (DigestKind kind :
         {DigestKind::md5, DigestKind::sha1, DigestKind::sha256, DigestKind::sha512}) {
        if (hex_digits == 2 * digest_size(kind)) return kind;
    }
    return std::nullopt;
}

// The digest tools escape a name holding a newline, a carriage return or a backslash, and then
// mark the line with a leading backslash.
std::optional<std::string> unescape(std::string_view name) {
    std::string plain;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            plain += name[i];
            continue;
        }
        if (++i == name.size()) return std::nullopt;
        switch (name[i]) {
        case 'n':
            plain += '\n';
            break;
        case 'r':
            plain += '\r';
            break;
        case '\\':
            plain += '\\';
            break;
        default:
            return std::nullopt;
        }
    }
    return plain;
}

// "HEX  NAME", "HEX *NAME" or "TAG (NAME) = HEX", each with a leading backslash when the name
// is escaped.
ParsedLine parse_digest_line(std::string_view line) {
    size_t at = 0;
    while (at < line.size() && blank(line[at])) ++at;
    bool escaped = false;
    if (at < line.size() && line[at] == '\\') {
        escaped = true;
        ++at;
    }
    std::string_view rest = line.substr(at);

    ParsedLine parsed;
    std::string_view name;
    std::string_view hex;
    // The first " (" ends the tag and the last ") = " ends the name, so the name may hold either
    // text itself. In "MD5 (a) = 00..." tag_end is 3 and name_end is 6: the name is the one
    // character at 5, and the hex starts at 10.
    const size_t tag_end = rest.find(" (");
    const size_t name_end = rest.rfind(") = ");
    // The tag may hold letters, digits and hyphens only. A plain line such as "HEX  a (b) = c"
    // also has both marks, but the blanks after HEX fail this test.
    const bool tagged = tag_end != std::string_view::npos && name_end != std::string_view::npos &&
                        name_end >= tag_end + 2 &&
                        std::all_of(rest.begin(), rest.begin() + tag_end, [](char c) {
                            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                   (c >= '0' && c <= '9') || c == '-';
                        });
    if (tagged) {
        const std::string_view tag = rest.substr(0, tag_end);
        const auto known =
            std::find_if(TAGS.begin(), TAGS.end(), [&](const Tag& t) { return t.text == tag; });
        if (known == TAGS.end()) return line_error("unknown digest " + std::string(tag));
        parsed.kind = known->kind;
        name = rest.substr(tag_end + 2, name_end - tag_end - 2);
        hex = rest.substr(name_end + 4);
        while (!hex.empty() && blank(hex.back())) hex.remove_suffix(1);
        if (auto error = read_hex(hex, parsed.bytes)) return line_error(*error);
        if (hex.size() != 2 * digest_size(parsed.kind)) {
            return line_error("no " + std::string(digest_name(parsed.kind)) + " digest");
        }
    } else {
        size_t hex_end = 0;
        while (hex_end < rest.size() && !blank(rest[hex_end])) ++hex_end;
        hex = rest.substr(0, hex_end);
        if (auto error = read_hex(hex, parsed.bytes)) return line_error(*error);
        const auto kind = kind_of_length(hex.size());
        if (!kind) return line_error("no digest of a known length");
        parsed.kind = *kind;
        // One blank, then the mode mark (' ' text, '*' binary); a lone blank is taken too.
        size_t name_at = hex_end + 1;
        // For "HEX  NAME" with 32 digits name_at starts at 33, finds the second blank and moves to
        // 34, the start of the name.
        if (name_at < rest.size() && (rest[name_at] == ' ' || rest[name_at] == '*')) ++name_at;
        // When the line ends with the digest, name_at is past the end and substr would throw; the
        // name stays empty instead and is refused below.
        if (name_at < rest.size()) name = rest.substr(name_at);
    }
    if (escaped) {
        auto plain = unescape(name);
        if (!plain) return line_error("bad escape in the name");
        parsed.name = std::move(*plain);
    } else {
        parsed.name = std::string(name);
    }
    if (parsed.name.empty()) return line_error("no file name");
    return parsed;
}

// "NAME HEX": the CRC-32 is the last field, the name may hold blanks.
ParsedLine parse_sfv_line(std::string_view line) {
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    // Walks back from the end to the last blank: "my file.bin 1A2B3C4D" gives the 8 digits and the
    // name "my file.bin". A line of one word is taken as hex alone and has no name.
    size_t hex_at = line.size();
    while (hex_at > 0 && !blank(line[hex_at - 1])) --hex_at;
    std::string_view name = line.substr(0, hex_at);
    const std::string_view hex = line.substr(hex_at);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    while (!name.empty() && blank(name.front())) name.remove_prefix(1);

    ParsedLine parsed;
    parsed.kind = DigestKind::crc32;
    if (name.empty()) return line_error("no file name");
    if (auto error = read_hex(hex, parsed.bytes)) return line_error(*error);
    if (hex.size() != 8) return line_error("no CRC-32 of 8 hex digits");
    parsed.name = std::string(name);
    return parsed;
}

// The list's folder and the name's components, "." and ".." resolved; empty when the name
// leaves the root or names the root itself. With `backslash` a "\\" separates folders too.
std::string resolve_path(const std::vector<std::string>& dir, std::string_view name,
                         bool backslash) {
    // Starts in the list's folder: with dir {"a", "b"}, the name "../c.bin" pops "b" and gives
    // "a/c.bin".
    std::vector<std::string_view> parts;
    for (const std::string& d : dir) parts.push_back(d);
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = at;
        while (end < name.size() && name[end] != '/' && !(backslash && name[end] == '\\')) ++end;
        // An empty part, as from a leading or doubled '/', is skipped, so "/x" is read below the
        // list's folder and not from the root.
        const std::string_view part = name.substr(at, end - at);
        if (part == "..") {
            if (parts.empty()) return {};
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string path;
    for (std::string_view part : parts) {
        if (!path.empty()) path += '/';
        path += part;
    }
    return path;
}

std::string join(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& part : components) {
        if (!path.empty()) path += '/';
        path += part;
    }
    return path;
}

// A name for a warning line: control characters written out so the line stays one line.
std::string shown_name(std::string_view name) {
    static constexpr const char* HEX = "0123456789abcdef";
    std::string shown;
    for (char c : name) {
        // Unsigned, because a signed char would make UTF-8 bytes above 0x7F negative, so below
        // 0x20, and they would be escaped. The byte 0x1B is shown as \x1b.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (u < 0x20 || u == 0x7F) {
            shown += "\\x";
            shown += HEX[u >> 4];
            shown += HEX[u & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

} // namespace

bool checksum_list_name(std::string_view file_name) {
    if (std::any_of(LIST_NAMES.begin(), LIST_NAMES.end(), [&](std::string_view name) {
            return file_name.size() == name.size() && ends_with_folded(file_name, name);
        }))
        return true;
    return std::any_of(LIST_ENDINGS.begin(), LIST_ENDINGS.end(), [&](std::string_view ending) {
        return file_name.size() > ending.size() && ends_with_folded(file_name, ending);
    });
}

bool sfv_list_name(std::string_view file_name) {
    return file_name.size() > 4 && ends_with_folded(file_name, ".sfv");
}

void ChecksumLists::warn(uint32_t list, uint32_t line, const std::string& text) {
    warnings_.push_back(labels_[list] + ": line " + std::to_string(line) + ": " + text);
    warning_keys_.push_back(uint64_t{list} << 32 | line);
}

void ChecksumLists::add(std::string label, std::vector<std::string> dir, std::string_view text,
                        bool sfv) {
    const auto list = static_cast<uint32_t>(labels_.size());
    labels_.push_back(std::move(label));
    lists_.push_back(List{std::move(dir), sfv});
    // Room for every line at once: a large list grows the entries once, not by doubling.
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (entries_.size() + lines > entries_.capacity()) {
        entries_.reserve(std::max(entries_.size() + lines, 2 * entries_.capacity()));
    }
    // A list written on Windows may open with a UTF-8 byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    uint32_t line_number = 0;
    size_t not_understood_kept = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are passed over; so are comments (';' in SFV, '#' beside digest tools).
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        if (line[first] == (sfv ? ';' : '#')) continue;

        ParsedLine parsed = sfv ? parse_sfv_line(line) : parse_digest_line(line);
        if (!parsed.error.empty()) {
            ++unreadable_;
            warn(list, line_number, parsed.error);
            // A file that is no list at all must not fill the result file: the first lines
            // not understood are kept, each up to a length no real line needs.
            if (not_understood_kept < NOT_UNDERSTOOD_KEPT)
                findings_.push_back({Finding::not_understood, list, line_number,
                                     std::string(line.substr(0, NOT_UNDERSTOOD_BYTES))});
            ++not_understood_kept;
            continue;
        }
        Entry entry;
        entry.digest.kind = parsed.kind;
        entry.digest.bytes = parsed.bytes;
        entry.digest.list = list;
        entry.digest.line = line_number;
        entry.name = std::move(parsed.name);
        entries_.push_back(std::move(entry));
    }
}

void ChecksumLists::resolve(const std::vector<std::vector<std::string>>& files) {
    constexpr uint32_t NO_FILE = UINT32_MAX;
    std::vector<uint32_t> matches(entries_.size(), NO_FILE);
    {
        // Sorted by folded path: an exact name is found among the files that fold alike.
        std::vector<std::pair<std::string, uint32_t>> folded;
        folded.reserve(files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            folded.emplace_back(fold(join(files[i])), static_cast<uint32_t>(i));
        }
        std::sort(folded.begin(), folded.end());

        for (size_t e = 0; e < entries_.size(); ++e) {
            const Entry& entry = entries_[e];
            const List& list = lists_[entry.digest.list];
            auto files_named = [&](const std::string& path) {
                auto range = std::equal_range(
                    folded.begin(), folded.end(), std::pair<std::string, uint32_t>(fold(path), 0),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
                if (path.empty()) range.first = range.second;
                return range;
            };
            std::string path = resolve_path(list.dir, entry.name, list.sfv);
            auto [first, last] = files_named(path);
            // Lists made on DOS and Windows separate folders with "\\": so read when no file
            // has the name as it stands.
            if (first == last && !list.sfv && entry.name.find('\\') != std::string::npos) {
                path = resolve_path(list.dir, entry.name, true);
                std::tie(first, last) = files_named(path);
            }
            const auto exact = std::find_if(
                first, last, [&](const auto& f) { return join(files[f.second]) == path; });
            if (exact != last) {
                matches[e] = exact->second;
            } else if (last - first == 1) {
                matches[e] = first->second;
            } else if (last - first > 1) {
                ++ambiguous_;
                warn(entry.digest.list, entry.digest.line,
                     shown_name(entry.name) + ": matches " + std::to_string(last - first) +
                         " files that differ only in case");
            } else {
                ++not_found_;
                warn(entry.digest.list, entry.digest.line,
                     shown_name(entry.name) + ": listed but not found");
                findings_.push_back(
                    {Finding::missing, entry.digest.list, entry.digest.line, entry.name});
            }
        }
    }

    // Counted per file, then placed: one flat array of digests for all files.
    first_.assign(files.size() + 1, 0);
    for (uint32_t m : matches) {
        if (m != NO_FILE) ++first_[m + 1];
    }
    listed_files_ = static_cast<size_t>(
        std::count_if(first_.begin(), first_.end(), [](uint32_t n) { return n > 0; }));
    for (size_t i = 1; i < first_.size(); ++i) first_[i] += first_[i - 1];
    digests_.assign(first_.back(), ExpectedDigest{});
    std::vector<uint32_t> next(first_.begin(), first_.end() - 1);
    for (size_t e = 0; e < entries_.size(); ++e) {
        if (matches[e] != NO_FILE) digests_[next[matches[e]]++] = entries_[e].digest;
    }
    entries_.clear();
    entries_.shrink_to_fit();

    std::vector<size_t> order(warnings_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return warning_keys_[a] < warning_keys_[b]; });
    std::vector<std::string> sorted;
    std::vector<uint64_t> sorted_keys;
    for (size_t i : order) {
        sorted.push_back(std::move(warnings_[i]));
        sorted_keys.push_back(warning_keys_[i]);
    }
    warnings_ = std::move(sorted);
    warning_keys_ = std::move(sorted_keys);
    std::stable_sort(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) {
        return std::pair(a.list, a.line) < std::pair(b.list, b.line);
    });
}

std::span<const ExpectedDigest> ChecksumLists::expected(size_t file_index) const {
    // first_ has one element more than there are files; before resolve it is empty, so each index
    // gives an empty span. The span returned below points into digests_ and must not outlive this
    // object.
    if (file_index + 1 >= first_.size()) return {};
    return std::span<const ExpectedDigest>(digests_).subspan(
        first_[file_index], first_[file_index + 1] - first_[file_index]);
}
