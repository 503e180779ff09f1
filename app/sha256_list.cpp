/*
 * Builds a sha256sum list from the digests in a result file's extension, and a sentence on the
 * records it leaves out. list_view joins the two for result_view_command: the list is the output,
 * the sentence the note. Both walk the records with the same test for a digest, which must stay
 * the same or list and count would disagree.
 */
#include "app/sha256_list.h"

namespace {

std::string files_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

std::string list_view(const ResultInput& in, const std::string& file, std::string* note) {
    std::string out = sha256_list(in);
    // No note here: result_view_command already reports a missing extension.
    if (!in.ext.present) return out;
    std::string left = sha256_left_out(in);
    if (out.empty())
        *note = "no file of " + file + " has a digest" + (left.empty() ? "" : ": " + left);
    else
        *note = left;
    return out;
}

} // namespace

std::string sha256_list_line(const std::string& hex, const std::string& name) {
    bool escape = name.find_first_of("\\\n\r") != std::string::npos;
    std::string line = escape ? "\\" : "";
    line += hex;
    // sha256sum expects two characters here: a blank, then the mode mark, which is a blank for
    // text.
    line += "  ";
    if (!escape) {
        line += name;
    } else {
        for (char c : name) {
            if (c == '\\')
                line += "\\\\";
            else if (c == '\n')
                line += "\\n";
            else if (c == '\r')
                line += "\\r";
            else
                line += c;
        }
    }
    line += '\n';
    return line;
}

std::string sha256_list(const ResultInput& in) {
    std::string out;
    for (size_t i = 0; i < in.records.size(); ++i) {
        const ExtFile* f = result_ext_file(in.ext, i, in.records[i].number);
        if (f && f->has_digest) out += sha256_list_line(sha256_hex(f->sha256), record_name(in, i));
    }
    return out;
}

std::string sha256_left_out(const ResultInput& in) {
    size_t untested = 0, not_whole = 0, no_digest = 0;
    for (size_t i = 0; i < in.records.size(); ++i) {
        uint16_t flags = in.records[i].flags;
        const ExtFile* f = result_ext_file(in.ext, i, in.records[i].number);
        // The digest decides first, whatever the flags say; the others fall into exactly one
        // group, so the three add up to the total.
        if (f && f->has_digest) continue;
        if (!(flags & FR_TESTED))
            ++untested;
        else if (flags & (FR_BAD | FR_STOPPED))
            ++not_whole;
        else
            ++no_digest;
    }
    size_t all = untested + not_whole + no_digest;
    if (all == 0) return "";
    std::string text = files_text(all) + " left out:";
    const char* sep = " ";
    // Groups of zero are skipped, and the separator changes after the first one written: 1
    // untested and 2 without a digest give "3 files left out: 1 not tested, 2 without a digest".
    auto part = [&](size_t n, const char* why) {
        if (n == 0) return;
        text += sep + std::to_string(n) + why;
        sep = ", ";
    };
    part(untested, " not tested");
    part(not_whole, " not read whole");
    part(no_digest, " without a digest");
    return text;
}

int sha256sum_command(const std::vector<std::string>& args) {
    return result_view_command(args, "--sha256sum", list_view);
}
