// zb2pack: packs a result file into a compressed result file.
//
// usage: zb2pack IN.DR2 OUT.ZB2, or zb2pack --help | --version
//
// Writes OUT as a container whose stored name is IN's file name (at most 80 characters, with no
// colon or backslash) and whose stamp is IN's last-write time as MS-DOS time and date words in
// local time, followed by IN's bytes as an LZW code stream that the report maker unpacks back to
// the same bytes. Only a result file is packed: IN must begin with a whole header of version 1,
// so that an image or a packed file given by mistake is never taken for one later. OUT must not
// exist: an existing file is never replaced.
//
// Exit codes: 0 done; 1 IN cannot be read, is not a result file, its name cannot be stored, OUT
// exists or cannot be written (a partly written OUT is removed); 2 wrong arguments.

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/le.h"
#include "result/result_file.h"
#include "unpack/unpack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char USAGE[] = "usage: zb2pack IN.DR2 OUT.ZB2\n";
const char HELP[] = "usage: zb2pack IN.DR2 OUT.ZB2\n"
                    "Packs the result file IN into the compressed result file OUT, which must not\n"
                    "exist. IN must begin with a result file's header of version 1. A file\n"
                    "named like an option is given with its folder: ./--help.\n"
                    "\n"
                    "  -h, --help  print this help and exit\n"
                    "  --version   print the program's name and version and exit\n"
                    "\n"
                    "Exit codes: 0 done; 1 IN cannot be read, is not a result file or cannot be\n"
                    "stored, OUT exists or cannot be written; 2 wrong arguments.\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "zb2pack: %s\n", message.c_str());
    return 1;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool read_all(const char* path, std::vector<uint8_t>& bytes, int* err) {
    int fd = file_open_read(path);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    std::vector<uint8_t> buf(1 << 20);
    while (size_t got = file_read(fd, buf.data(), buf.size()))
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + got);
    file_close(fd);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        std::fputs(HELP, stdout);
        return 0;
    }
    if (argc >= 2 && !std::strcmp(argv[1], "--version")) {
        std::fputs("zb2pack " DRAVIK_VERSION "\n", stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const char* in_path = argv[1];
    const char* out_path = argv[2];

    CompressedInfo info;
    info.file_name = base_name(in_path);
    if (info.file_name.size() >= CH_FILE_NAME_SIZE)
        return fail("the name of " + std::string(in_path) + " is longer than 80 characters");
    if (!stored_name_accepted(info.file_name))
        return fail("the name of " + std::string(in_path) +
                    " cannot be stored: it must be a "
                    "file name without ':' or '\\'");

    std::vector<uint8_t> plain;
    int err = 0;
    if (!read_all(in_path, plain, &err))
        return fail("cannot read " + std::string(in_path) + ": " + file_error_text(err));
    if (plain.size() < RESULT_HEADER_SIZE || get_u32(plain.data() + HDR_VERSION) != RESULT_VERSION)
        return fail(std::string(in_path) +
                    " is not a result file (no header of version 1); it is not packed");
    if (!fs_dos_stamp_of(in_path, &info.file_time, &info.file_date))
        return fail("cannot read the time of " + std::string(in_path));

    std::vector<uint8_t> packed = compressed_pack(info, plain.data(), plain.size());

    int fd = fs_create_new(out_path);
    if (fd < 0) {
        if (errno == EEXIST) return fail(std::string(out_path) + " exists; it is not replaced");
        return fail("cannot create " + std::string(out_path) + ": " + file_error_text(errno));
    }
    bool written = file_write(fd, packed.data(), packed.size());
    int write_err = errno;
    if (!file_close_checked(fd, &write_err)) written = false;
    if (!written) {
        fs_unlink(out_path);
        return fail("cannot write " + std::string(out_path) + ": " + file_error_text(write_err));
    }
    return 0;
}
