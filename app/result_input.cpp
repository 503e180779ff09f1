#include "app/result_input.h"

#include "app/compressed_input.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/le.h"
#include "unpack/unpack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Every byte from the handle's position to the end of the file.
std::vector<uint8_t> read_rest(int fd) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> buf(1 << 20);
    while (size_t got = file_read(fd, buf.data(), buf.size())) {
        all.insert(all.end(), buf.begin(), buf.begin() + got);
        if (got < buf.size()) break;
    }
    return all;
}

} // namespace

bool result_input_read(const char* path, ResultInput& out, std::string* why) {
    out = ResultInput{};
    auto fail = [&](const std::string& reason) {
        *why = std::string(path) + ": " + reason;
        return false;
    };
    int fd = file_open_read(path);
    if (fd < 0) return fail(std::strerror(errno));
    uint8_t magic[CH_MAGIC_SIZE] = {};
    size_t got = file_read(fd, magic, sizeof magic);
    file_close(fd);

    UnpackedCopy copy;
    if (got == CH_MAGIC_SIZE && std::memcmp(magic, COMPRESSED_MAGIC, CH_MAGIC_SIZE) == 0) {
        if (copy.open(path, &fd) != CompressedOpen::opened)
            return fail("the compressed result file cannot be unpacked");
    } else {
        fd = file_open_read(path);
        if (fd < 0) return fail(std::strerror(errno));
    }
    file_read(fd, out.header.bytes, RESULT_HEADER_SIZE);
    if (header_u32(out.header, HDR_VERSION) != RESULT_VERSION) {
        file_close(fd);
        return fail("not a result file of version 1");
    }
    std::vector<uint8_t> rest = read_rest(fd);
    file_close(fd);

    for (size_t at = 0; at + RECORD_SIZE <= rest.size(); at += RECORD_SIZE) {
        if (get_u16(rest.data() + at + REC_MARKER) != RECORD_MARKER) break;
        FileRecord rec;
        record_decode(rest.data() + at, rec);
        out.records.push_back(rec);
    }
    out.ext = ext_parse(rest.data(), rest.size());
    return true;
}

Extension result_extension_at(int fd) {
    int64_t at = file_seek(fd, 0, SEEK_CUR);
    if (at < 0) return {};
    std::vector<uint8_t> rest = read_rest(fd);
    if (file_seek(fd, at, SEEK_SET) != at) return {};
    return ext_parse(rest.data(), rest.size());
}

const ExtFile* result_ext_file(const Extension& ext, size_t index, int32_t number) {
    if (!ext.present || index >= ext.files.size() || ext.files[index].number != number)
        return nullptr;
    return &ext.files[index];
}

std::string record_path_text(const FileRecord& rec) {
    return std::string(rec.path, strnlen(rec.path, RECORD_PATH_SIZE));
}

std::string record_name(const ResultInput& in, size_t index) {
    if (in.ext.present && index < in.ext.names.size() && !in.ext.names[index].empty())
        return in.ext.names[index];
    std::string path = record_path_text(in.records[index]);
    size_t from = path.size() >= 3 && path.compare(1, 2, ":\\") == 0 ? 3 : 0;
    std::string name = cp437_to_utf8(path.substr(from));
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}
