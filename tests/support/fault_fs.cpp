/*
 * Runs faultfs as a child process and ties its mount to the life of a FaultFs object. The
 * constructor forks, then polls until the mount shows, the child exits or the time runs out.
 * stop() ends the child and detaches a mount left over, and the destructor calls it before
 * removing the private folder. That folder carries what passes between the two sides: the rules
 * file going in and the messages coming out.
 */
#include "tests/support/fault_fs.h"

#include "tests/support/support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMountWait = std::chrono::seconds(10);
constexpr auto kExitWait = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(10);

#ifdef FAULTFS_EXE
const char* const kFaultFsExe = FAULTFS_EXE;
#else
const char* const kFaultFsExe = nullptr;
#endif

// A mount sits on `path` once its device differs from its parent's; a dead FUSE mount fails
// stat with ENOTCONN.
bool mounted_on(const std::string& path) {
    struct stat self, parent;
    if (stat(path.c_str(), &self) != 0) return errno == ENOTCONN;
    if (stat((path + "/..").c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
}

// Whether the kernel lists a mount at `path` (which must be canonical); unlike stat, it never
// asks the file system itself.
bool listed_mount(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        // The mount point is the fifth field: a line starting "36 35 0:50 / /tmp/m" gives /tmp/m.
        if (fields >> id >> parent >> devno >> root >> point && point == path) return true;
    }
    return false;
}

// Waits for the child up to `limit`; its exit status, or -1 when it still runs.
int wait_for(pid_t pid, Clock::duration limit) {
    auto until = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // Death by a signal is told as in a shell: SIGKILL, 9, gives 137.
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        // No such child to wait for, so more polling would not help; 128 keeps this apart from -1,
        // still running.
        if (got < 0 && errno != EINTR) return 128;
        // Tested after waitpid, so a limit of zero still looks once.
        if (Clock::now() >= until) return -1;
        std::this_thread::sleep_for(kPoll);
    }
}

std::string private_dir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so tmpl then
    // holds the real name.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dravik-faultfs-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

} // namespace

bool fault_fs_available(std::string* why) {
    // A static initialiser runs once, so later calls reuse the first answer, good or bad. An empty
    // reason means that mounts work.
    static const std::string reason = [] {
        if (!kFaultFsExe) return std::string("faultfs was not built (needs libfuse3-dev)");
        if (access(kFaultFsExe, X_OK) != 0) return "needs " + std::string(kFaultFsExe);
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("needs /dev/fuse (fuse3)");
        close(fd);
        if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0 &&
            access("/bin/fusermount3", X_OK) != 0)
            return std::string("needs root or fusermount3 (fuse3)");
        // Declared before the trial mount and so destroyed after it: the mount is gone when the
        // folder is deleted.
        TempDir dir;
        std::filesystem::create_directory(dir.file("backing"));
        std::filesystem::create_directory(dir.file("mnt"));
        FaultFs trial(dir.file("backing"), dir.file("mnt"));
        if (trial.ok()) return std::string();
        std::string message = trial.messages();
        message = message.substr(0, message.find('\n'));
        return "FUSE mounts fail here" + (message.empty() ? "" : ": " + message);
    }();
    if (why) *why = reason;
    return reason.empty();
}

FaultFs::FaultFs(const std::string& backing, const std::string& mountpoint,
                 const std::string& log_file)
    : mount_(mountpoint), dir_(private_dir()) {
    std::error_code ec;
    // Resolved before mounting, while the path still leads to the plain folder; stop() needs this
    // spelling to find the mount in the kernel's list.
    canonical_mount_ = std::filesystem::canonical(mountpoint, ec).string();
    if (!kFaultFsExe || ec) return;

    std::vector<std::string> args = {kFaultFsExe};
    if (!log_file.empty()) args.insert(args.end(), {"--log", log_file});
    args.insert(args.end(), {backing, mountpoint, dir_ + "/rules"});
    // execv wants writable pointers and a null at the end. They point into args, which must not
    // change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string messages_path = dir_ + "/messages";

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(messages_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // _exit skips the exit handlers and stream buffers that the child inherited from the test
        // program.
        if (in < 0 || out < 0) _exit(126);
        // A test program that dies takes its mount with it: faultfs unmounts on SIGTERM.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv failed; the parent sees 127 as the exit code.
        _exit(127);
    }
    auto until = Clock::now() + kMountWait;
    while (Clock::now() < until) {
        if (mounted_on(mount_)) {
            mounted_ = true;
            return;
        }
        int code = wait_for(pid_, Clock::duration::zero());
        if (code >= 0) { // gave up before mounting
            exit_code_ = code;
            // The child has been reaped, so its number must not be signalled or waited for again.
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
    // The mount never showed in time: end the child and leave ok() false.
    stop();
}

FaultFs::~FaultFs() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// May be called again: with pid_ at -1 the signals are skipped and the saved exit code is
// returned.
int FaultFs::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        exit_code_ = wait_for(pid_, kExitWait);
        // SIGTERM lets faultfs unmount by itself; only when it still runs after the wait is it
        // killed, which gives 137.
        if (exit_code_ < 0) {
            kill(pid_, SIGKILL);
            exit_code_ = wait_for(pid_, kExitWait);
        }
        pid_ = -1;
    }
    // A faultfs that was killed leaves its mount; detach it so no later path meets it.
    if (!canonical_mount_.empty() && listed_mount(canonical_mount_) &&
        umount2(canonical_mount_.c_str(), MNT_DETACH) != 0) {
        // Used when umount2 is refused, as it is without root. The path travels as $0, so the
        // shell does not split or expand it.
        run_program("/bin/sh", {"-c", "fusermount3 -u -z \"$0\"", canonical_mount_});
    }
    mounted_ = false;
    return exit_code_;
}

void FaultFs::set_rules(const std::string& text) {
    // Every version keeps its own name, so a new file never reuses the inode the running
    // faultfs compares with.
    std::string version = dir_ + "/rules." + std::to_string(++rules_version_);
    write_file(version, text);
    std::string next = dir_ + "/rules.next";
    // rename can replace the rules in one step but would use up the name it moves, so it gets a
    // second link. After version 2 takes over, rules.1 still holds the first inode.
    if (link(version.c_str(), next.c_str()) != 0 ||
        rename(next.c_str(), (dir_ + "/rules").c_str()) != 0)
        throw std::runtime_error("cannot replace the rules in " + dir_);
}

std::string FaultFs::messages() const {
    return read_file(dir_ + "/messages");
}
