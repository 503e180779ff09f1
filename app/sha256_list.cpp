/*
 * Builds the checksum text by walking the records and appending one line for each digest found in
 * the extension. sha256sum_command hands list_view over as the callback, which adds a note to
 * sha256_list's result when an extension is present but gave no lines.
 */
#include "app/sha256_list.h"

namespace {

std::string list_view(const ResultInput& in, const std::string& file, std::string* note) {
    std::string out = sha256_list(in);
    if (in.ext.present && out.empty()) *note = "no file of " + file + " has a digest";
    return out;
}

} // namespace

std::string sha256_list_line(const std::string& hex, const std::string& name) {
    bool escape = name.find_first_of("\\\n\r") != std::string::npos;
    std::string line = escape ? "\\" : "";
    line += hex;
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
        // A record with no extension entry or no digest is left out, so the list can be shorter
        // than the records.
        const ExtFile* f = result_ext_file(in.ext, i, in.records[i].number);
        if (f && f->has_digest) out += sha256_list_line(sha256_hex(f->sha256), record_name(in, i));
    }
    return out;
}

int sha256sum_command(const std::vector<std::string>& args) {
    return result_view_command(args, "--sha256sum", list_view);
}
