// The whole run on arbitrary result-file bytes: the first byte picks the switch (a key, none,
// or one of the views --json and --sha256sum), the rest is the file. The result file and the log
// live in a private folder and are removed after each run.
#include "app/run.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "unpack/unpack.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const SWITCHES[] = {"/@", "/@", "/@", "/B",    "/b",     "/C",
                                "/c", "/?", "/&", nullptr, "--json", "--sha256sum"};

struct Scratch {
    std::string dir = unpack_make_private_dir();
    ~Scratch() { unpack_remove_private_dir(dir); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    if (scratch.dir.empty()) std::abort();
    if (size == 0) return 0;
    const char* key = SWITCHES[data[0] % std::size(SWITCHES)];

    std::string result_path = scratch.dir + "/RESULT.DR2";
    std::string log_path = scratch.dir + "/TEST.LOG";
    int fd = file_create(result_path.c_str());
    if (fd < 0 || !file_write(fd, data + 1, size - 1)) std::abort();
    file_close(fd);

    std::vector<std::string> args = {"draviklog"};
    if (key) args.push_back(key);
    args.push_back(result_path);
    if (!key || key[1] != '-') args.push_back(log_path); // a view writes no log
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    draviklog_run(int(args.size()), argv.data());

    fs_unlink(result_path.c_str());
    fs_unlink(log_path.c_str());
    return 0;
}
