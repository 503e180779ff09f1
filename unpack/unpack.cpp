/*
 * Turns a compressed result file back into the plain file, and builds such a file in memory.
 * unpack_file_to reads the header, takes the stamp and the name from it, opens an output file and
 * hands both descriptors to decode_into, which feeds the LZW decoder through two callbacks, sets
 * the stamp and closes the output. Only then is the result renamed to its final name where that is
 * needed or, on an error, removed. compressed_pack goes the other way: the header first, then the
 * packer's codes behind it.
 */
#include "unpack/unpack.h"

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/le.h"
#include "unpack/lzw.h"
#include "unpack/lzw_pack.h"

#include <cstring>

namespace {

// A large buffer: a refill is one system call per 256 KB. The decoder's output window writes
// out a megabyte or more at a time.
constexpr size_t STREAM_BUFFER_SIZE = 256 * 1024;

struct FileStream {
    int fd = -1;
    // Needs its full size before the first fill, since fill_from_file takes size() as the read
    // length; reserved capacity alone would ask for 0 bytes.
    std::vector<uint8_t> buf;
};

size_t fill_from_file(LzwInput& in) {
    auto& file = *static_cast<FileStream*>(in.context);
    size_t got = file_read(file.fd, file.buf.data(), file.buf.size());
    in.next = file.buf.data();
    in.end = in.next + got;
    return got;
}

bool write_to_file(void* context, const uint8_t* bytes, size_t n) {
    return file_write(*static_cast<int*>(context), bytes, n);
}

UnpackError error_of(LzwStatus status) {
    switch (status) {
    case LzwStatus::ok:
        return UnpackError::none;
    case LzwStatus::no_memory:
        return UnpackError::no_memory;
    case LzwStatus::string_too_long:
        return UnpackError::string_too_long;
    case LzwStatus::input_ended:
        return UnpackError::input_ended;
    case LzwStatus::write_failed:
        return UnpackError::write_failed;
    }
    return UnpackError::write_failed;
}

std::string join(const char* dir, const std::string& name) {
    if (!dir || !*dir) return name;
    std::string path = dir;
    if (path.back() != '/') path += '/';
    return path + name;
}

// Decodes the code stream of `in` into the new file `out_fd` and stamps it; closes `out_fd`.
UnpackError decode_into(int in_fd, int out_fd, const CompressedInfo& info) {
    FileStream source{in_fd, std::vector<uint8_t>(STREAM_BUFFER_SIZE)};
    LzwInput in;
    in.fill = fill_from_file;
    in.context = &source;
    LzwOutput out;
    out.write = write_to_file;
    out.context = &out_fd;

    // Stands when lzw_alloc fails: the decode is skipped, yet control still reaches the close of
    // out_fd below.
    UnpackError err = UnpackError::no_memory;
    if (lzw_alloc()) err = error_of(lzw_decode(in, out));
    lzw_free();
    // The stamp goes on after the last write, which would otherwise move it.
    if (err == UnpackError::none && !fs_set_dos_stamp(out_fd, info.file_time, info.file_date))
        err = UnpackError::write_failed;
    int close_err = 0;
    // The close comes first in the condition so that it runs after an error too; its own failure
    // is reported only when nothing failed earlier.
    if (!file_close_checked(out_fd, &close_err) && err == UnpackError::none)
        err = UnpackError::write_failed;
    return err;
}

} // namespace

bool unpack_error_is_open_failure(UnpackError e) {
    switch (e) {
    case UnpackError::string_too_long:
    case UnpackError::input_ended:
    case UnpackError::write_failed:
        return false;
    // Covers cannot_open, short_header, both name errors, cannot_create and no_memory; a new
    // enumerator would land here and count as an open failure.
    default:
        return e != UnpackError::none;
    }
}

const char* unpack_error_text(UnpackError e) {
    switch (e) {
    case UnpackError::none:
        return "no error";
    case UnpackError::cannot_open:
        return "cannot open the compressed file";
    case UnpackError::short_header:
        return "the compressed file ends inside its header";
    case UnpackError::name_unterminated:
        return "the stored name has no end";
    case UnpackError::name_refused:
        return "the stored name is not a plain file name";
    case UnpackError::cannot_create:
        return "cannot create the unpacked file";
    case UnpackError::no_memory:
        return "not enough memory for the decoder";
    case UnpackError::string_too_long:
        return "the code stream holds a string that is too long";
    case UnpackError::input_ended:
        return "the code stream ends before its end code";
    case UnpackError::write_failed:
        return "cannot write the unpacked file";
    }
    return "unknown error";
}

bool stored_name_accepted(const std::string& name) {
    // A name of 80 bytes passes and one of 81 is refused, which leaves room for the NUL in the
    // 81-byte field.
    if (name.empty() || name == "." || name == ".." || name.size() >= CH_FILE_NAME_SIZE)
        return false;
    return name.find_first_of(":/\\") == std::string::npos;
}

// The stamp is stored before the name is checked, so *info is partly filled on an error, and after
// name_refused it holds the refused name.
UnpackError compressed_header_read(const CompressedHeader& h, CompressedInfo* info) {
    info->file_time = get_u16(h.bytes + CH_FILE_TIME);
    info->file_date = get_u16(h.bytes + CH_FILE_DATE);
    const char* field = reinterpret_cast<const char*>(h.bytes + CH_FILE_NAME);
    const void* nul = std::memchr(field, 0, CH_FILE_NAME_SIZE);
    if (!nul) return UnpackError::name_unterminated;
    info->file_name.assign(field, static_cast<const char*>(nul));
    return stored_name_accepted(info->file_name) ? UnpackError::none : UnpackError::name_refused;
}

CompressedHeader compressed_header_make(const CompressedInfo& info) {
    CompressedHeader h{};
    std::memcpy(h.bytes + CH_MAGIC, COMPRESSED_MAGIC, CH_MAGIC_SIZE);
    put_u16(h.bytes + CH_FILE_TIME, info.file_time);
    put_u16(h.bytes + CH_FILE_DATE, info.file_date);
    // A 100-byte name is cut to 80; the field then ends at byte 91 of the header, which the zeroed
    // array leaves as the NUL.
    size_t n =
        info.file_name.size() < CH_FILE_NAME_SIZE ? info.file_name.size() : CH_FILE_NAME_SIZE - 1;
    std::memcpy(h.bytes + CH_FILE_NAME, info.file_name.data(), n);
    return h;
}

UnpackError unpack_file_to(const char* path, const char* dest_dir, UnpackMode mode,
                           std::string* created_name) {
    if (created_name) created_name->clear();
    int in_fd = file_open_read(path);
    if (in_fd < 0) return UnpackError::cannot_open;

    CompressedHeader header;
    CompressedInfo info;
    UnpackError err = UnpackError::none;
    if (file_read(in_fd, header.bytes, COMPRESSED_HEADER_SIZE) != COMPRESSED_HEADER_SIZE)
        err = UnpackError::short_header;
    else
        err = compressed_header_read(header, &info);
    if (err != UnpackError::none) {
        file_close(in_fd);
        return err;
    }

    // A new file only: in a private folder under the stored name; otherwise under a unique name
    // beside it, renamed over the old entry once complete, so that neither a link nor an existing
    // file is written through, and the old file stays whole when the unpacking fails.
    std::string final_path = join(dest_dir, info.file_name);
    std::string write_path = final_path;
    int out_fd;
    if (mode == UnpackMode::create_new) {
        out_fd = fs_create_new(write_path.c_str());
    } else {
        // In dest_dir itself, because a rename cannot cross file systems. write_path must hold the
        // name really created, as the rename and the unlink below use it.
        write_path = join(dest_dir, ".zb2-XXXXXX");
        out_fd = fs_create_unique(write_path);
    }
    if (out_fd < 0) {
        file_close(in_fd);
        return UnpackError::cannot_create;
    }

    // The header read left in_fd at byte 92, where the code stream starts. out_fd is closed on
    // return, whatever the result.
    err = decode_into(in_fd, out_fd, info);
    file_close(in_fd);
    if (err == UnpackError::none && write_path != final_path &&
        !fs_rename(write_path.c_str(), final_path.c_str()))
        err = UnpackError::cannot_create;
    // Reached only once an output file was created, so in create_new mode an entry that was
    // already there (cannot_create above) is not unlinked.
    if (err != UnpackError::none) {
        fs_unlink(write_path.c_str());
        return err;
    }
    if (created_name) *created_name = info.file_name;
    return UnpackError::none;
}

int unpack_file(const char* path) {
    return unpack_file_to(path, "", UnpackMode::replace, nullptr) == UnpackError::none ? 0 : 1;
}

std::string unpack_make_private_dir() {
    return fs_make_private_dir("draviklog-");
}

bool unpack_remove_private_dir(const std::string& dir) {
    // For an empty dir join returns bare names, so the unlinks would apply to the current folder.
    if (dir.empty()) return false;
    for (const std::string& name : fs_list_dir(dir.c_str()))
        fs_unlink(join(dir.c_str(), name).c_str());
    // The unlink results are ignored: an entry that stays makes the rmdir fail, and that is what
    // the caller sees.
    return fs_rmdir(dir.c_str());
}

std::vector<uint8_t> compressed_pack(const CompressedInfo& info, const uint8_t* data, size_t n) {
    CompressedHeader header = compressed_header_make(info);
    std::vector<uint8_t> packed(header.bytes, header.bytes + COMPRESSED_HEADER_SIZE);
    // lzw_pack appends, so the header has to be in the vector already.
    lzw_pack(data, n, packed);
    return packed;
}
