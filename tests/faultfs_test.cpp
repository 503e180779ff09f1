// The fault layer under the tester's tests: each rule as a plain reader meets it through the
// kernel, the folder and image backings, the change of disc, the log and the full disk.
#include "tests/support/fault_fs.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Not a multiple of 4096 or 8192, so block reads run into the end of the file: 8192 bytes asked at
// 16384 give 20000 - 16384 = 3616.
constexpr size_t kBigSize = 20000;

// Bytes that differ from one offset to the next and from one seed to another.
std::string pattern(size_t size, unsigned seed) {
    // The i * 7 term alone repeats every 256 bytes; i / 251 shifts each later stretch, so a read
    // served from an offset wrong by 256 doesn't match by luck. A step of one in the seed moves
    // every byte by 13.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + seed * 13 + i / 251) % 256);
    return bytes;
}

// A pread's byte count or -errno; the bytes in `got`.
int64_t read_at(int fd, int64_t offset, size_t size, std::string* got = nullptr) {
    // pread leaves the descriptor's own position alone, so the steps of a test can go in any order
    // of offsets. At the end of the file the result is 0 with an empty `got`; on an error `got`
    // keeps what it held.
    std::string buf(size, '\0');
    ssize_t n = pread(fd, buf.data(), size, offset);
    if (n < 0) return -errno;
    if (got) *got = buf.substr(0, size_t(n));
    return n;
}

// 0 when stat succeeds, else its errno as a positive number, unlike the negative one from read_at.
int stat_errno(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

ino_t inode_of(const std::string& path) {
    // Zeroed first, so that a failed stat gives inode 0 and not a stray value.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified, so names are sorted before tests compare them with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// Polls stat until the mount answers again; false when it stays lost for `limit`.
bool wait_until_back(const std::string& path, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    // Only ENOMEDIUM counts as lost. Any other outcome, another error included, ends the wait with
    // true, so callers go on to check what they find. The limit is looked at after a failed stat,
    // so there is at least one try.
    while (stat_errno(path) == ENOMEDIUM) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A file descriptor closed on every way out of a test.
struct Fd {
    // Owned from construction on. A negative value from a failed open is allowed and is not
    // closed, which lets a test wrap the call first and check the result after.
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A disc folder (/README.TXT, /DATA/BIG.DAT, a symlink and a FIFO) mounted through faultfs.
class FaultFsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        // A skip in SetUp keeps the test body from running, so machines that can't mount report
        // skipped tests and not failures.
        if (!fault_fs_available(&why)) GTEST_SKIP() << why;
        std::filesystem::create_directories(disc() + "/DATA");
        std::filesystem::create_directory(mnt());
        // Written straight into the backing folder before anything is mounted; the mount itself is
        // left to each test, since some use this folder and others an image.
        write_file(disc() + "/README.TXT", "readme\n");
        write_file(disc() + "/DATA/BIG.DAT", pattern(kBigSize, 1));
        ASSERT_EQ(symlink("README.TXT", (disc() + "/LINK").c_str()), 0);
        ASSERT_EQ(mkfifo((disc() + "/PIPE").c_str(), 0644), 0);
    }
    void mount(const std::string& backing) {
        // The backing is a folder or an image file. Every mount of a fixture logs to the same file
        // in its own temporary folder.
        fs = std::make_unique<FaultFs>(backing, mnt(), tmp.file("log"));
        ASSERT_TRUE(fs->ok()) << fs->messages();
    }
    std::string disc() const { return tmp.file("disc"); }
    std::string mnt() const { return tmp.file("mnt"); }
    std::string big() const { return mnt() + "/DATA/BIG.DAT"; }

    TempDir tmp;
    std::unique_ptr<FaultFs> fs; // unmounted before tmp goes
};

TEST_F(FaultFsTest, FolderShowsItsTreeAsItIs) {
    mount(disc());
    EXPECT_EQ(listing(mnt()), (std::vector<std::string>{"DATA", "LINK", "PIPE", "README.TXT"}));
    struct stat st;
    // lstat looks at the link itself; stat would follow it to README.TXT and hide whether the
    // mount shows a link at all.
    ASSERT_EQ(lstat((mnt() + "/LINK").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(std::filesystem::read_symlink(mnt() + "/LINK"), "README.TXT");
    // Only its type is checked: a plain open of a FIFO for reading would block until a writer
    // came.
    ASSERT_EQ(lstat((mnt() + "/PIPE").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat(big().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(kBigSize));
    EXPECT_EQ(read_file(big()), pattern(kBigSize, 1));
    // The tester tells one disc from another by its root's inode.
    EXPECT_EQ(inode_of(mnt()), inode_of(disc()));
}

TEST_F(FaultFsTest, FolderWritesReachTheBacking) {
    mount(disc());
    {
        // O_EXCL makes the open fail if the name exists, so this goes through creation. The inner
        // block closes the file before the backing is read.
        Fd out(open((mnt() + "/NEW.DR2").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        ASSERT_GE(out.fd, 0);
        ASSERT_EQ(write(out.fd, "result", 6), 6);
        EXPECT_EQ(fsync(out.fd), 0);
        EXPECT_EQ(ftruncate(out.fd, 3), 0);
    }
    // Six bytes written and cut to three: "result" becomes "res", seen in the backing and not
    // through the mount.
    EXPECT_EQ(read_file(disc() + "/NEW.DR2"), "res");
    EXPECT_EQ(rename((mnt() + "/NEW.DR2").c_str(), (mnt() + "/DATA/OLD.DR2").c_str()), 0);
    EXPECT_EQ(read_file(disc() + "/DATA/OLD.DR2"), "res");
    EXPECT_EQ(truncate((mnt() + "/DATA/OLD.DR2").c_str(), 1), 0);
    EXPECT_EQ(read_file(disc() + "/DATA/OLD.DR2"), "r");
    EXPECT_EQ(unlink((mnt() + "/DATA/OLD.DR2").c_str()), 0);
    EXPECT_EQ(mkdir((mnt() + "/SUB").c_str(), 0755), 0);
    EXPECT_TRUE(std::filesystem::is_directory(disc() + "/SUB"));
    EXPECT_EQ(rmdir((mnt() + "/SUB").c_str()), 0);
    EXPECT_EQ(symlink("DATA", (mnt() + "/TO_DATA").c_str()), 0);
    EXPECT_EQ(std::filesystem::read_symlink(disc() + "/TO_DATA"), "DATA");
    // After the removals both sides must agree, with only TO_DATA left over from this test.
    EXPECT_EQ(listing(disc()), listing(mnt()));
    EXPECT_EQ(listing(disc() + "/DATA"), (std::vector<std::string>{"BIG.DAT"}));
}

// One pread and what it must give. A result below `size` is a read cut short by a fault or by the
// end of the file.
struct ReadStep {
    int64_t offset;
    size_t size;
    int64_t result; // bytes, or -errno
};

struct ReadCase {
    const char* name;
    const char* rules;
    int open_errno;              // opening BIG.DAT fails with it; 0: it opens
    std::vector<ReadStep> steps; // on BIG.DAT, in order
    const char* message;         // on faultfs's standard error, when not null
};

// A read that runs into a bad range returns the bytes before it, and only one that starts inside
// gets EIO. With "8192 100" the bad bytes are 8192 to 8291: 8192 bytes from 4096 give 4096, byte
// 8291 fails, 8292 reads. With two ranges the nearest in the file counts, not the first in the
// rules: 200 bytes from 0 stop at 50. A short end at 5000 leaves one byte at 4999. Paths match
// whole: a rule on /DATA or /DATA/BIG leaves /DATA/BIG.DAT alone.
const ReadCase kReadCases[] = {
    {"NoRules", "", 0, {{0, 4096, 4096}, {16384, 8192, 3616}, {kBigSize, 10, 0}}, nullptr},
    {"EioRange",
     "eio /DATA/BIG.DAT 8192 100",
     0,
     {{0, 4096, 4096}, {4096, 8192, 4096}, {8192, 10, -EIO}, {8291, 1, -EIO}, {8292, 100, 100}},
     nullptr},
    {"TwoRangesCommentsAndABadLine",
     "# two bad spots\n\nbogus 1 2\neio /DATA/BIG.DAT 100 10\neio /DATA/BIG.DAT 50 10\n",
     0,
     {{0, 200, 50}, {60, 100, 40}, {105, 1, -EIO}, {110, 10, 10}},
     "bad rule: bogus 1 2"},
    {"ShortEnd",
     "short /DATA/BIG.DAT 5000",
     0,
     {{0, 8192, 5000}, {4999, 2, 1}, {5000, 10, 0}, {12000, 10, 0}},
     nullptr},
    {"EioPastAShortEndIsNeverMet",
     "short /DATA/BIG.DAT 5000\neio /DATA/BIG.DAT 6000 10",
     0,
     {{0, 8192, 5000}},
     nullptr},
    {"Eacces", "eacces /DATA/BIG.DAT", EACCES, {}, nullptr},
    {"RulesOfAnotherPath",
     "eio /README.TXT 0 1\neacces /DATA\nshort /DATA/BIG 1",
     0,
     {{0, 8192, 8192}},
     nullptr},
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of a
// dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadRuleTest : public FaultFsTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRuleTest, ReadsThroughTheKernel) {
    const ReadCase& c = GetParam();
    mount(disc());
    // Set before the open, because an eacces rule acts there.
    fs->set_rules(c.rules);
    Fd in(open(big().c_str(), O_RDONLY));
    // errno is only looked at after a failed open, since a successful call doesn't reset it. A
    // case that expects a failed open has no steps, so the loop below never reads from -1.
    ASSERT_EQ(in.fd < 0 ? errno : 0, c.open_errno);
    struct stat st;
    // Also holds for the eacces case: the open is refused, yet stat still answers.
    ASSERT_EQ(stat(big().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(kBigSize)); // a short end never shows in the size
    const std::string bytes = pattern(kBigSize, 1);
    for (const ReadStep& s : c.steps) {
        std::string got;
        EXPECT_EQ(read_at(in.fd, s.offset, s.size, &got), s.result) << "at " << s.offset;
        if (s.result > 0) {
            // Checks the content as well as the count, so bytes from a wrong offset in a shortened
            // read show up.
            EXPECT_EQ(got, bytes.substr(size_t(s.offset), size_t(s.result)));
        }
    }
    if (c.message) {
        // The bad line is reported while the good rules after it still work, as that case's steps
        // show.
        EXPECT_NE(fs->messages().find(c.message), std::string::npos) << fs->messages();
    }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Rules, ReadRuleTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultFsTest, ReplacedRulesApplyToFilesAlreadyOpen) {
    mount(disc());
    Fd in(open(big().c_str(), O_RDONLY));
    ASSERT_GE(in.fd, 0);
    // Same size, replaced at once: the inode tells the versions apart.
    fs->set_rules("eio /DATA/BIG.DAT 0 1");
    EXPECT_EQ(read_at(in.fd, 0, 1), -EIO);
    fs->set_rules("eio /DATA/BIG.DAT 1 1");
    // Byte 0 failed a moment ago and reads now: new rules replace the old set rather than add to
    // it, and the kernel must not answer from what it kept of the earlier state.
    EXPECT_EQ(read_at(in.fd, 0, 1), 1);
    EXPECT_EQ(read_at(in.fd, 1, 1), -EIO);
    fs->set_rules("");
    EXPECT_EQ(read_at(in.fd, 1, 1), 1);
}

TEST_F(FaultFsTest, LostDriveFailsEverythingForItsSecondsThenTheSameDiscIsBack) {
    mount(disc());
    ino_t root = inode_of(mnt());
    // The number is the seconds the drive stays away. The open below still works; the first read
    // of the file sets off the loss.
    fs->set_rules("lost /DATA/BIG.DAT 1");
    Fd in(open(big().c_str(), O_RDONLY));
    ASSERT_GE(in.fd, 0);
    EXPECT_EQ(read_at(in.fd, 0, 10), -ENOMEDIUM);
    EXPECT_EQ(stat_errno(mnt()), ENOMEDIUM);
    EXPECT_EQ(stat_errno(mnt() + "/README.TXT"), ENOMEDIUM);
    EXPECT_EQ(open((mnt() + "/README.TXT").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOMEDIUM);
    EXPECT_EQ(opendir(mnt().c_str()), nullptr);
    EXPECT_EQ(errno, ENOMEDIUM);
    // A descriptor opened before the loss fails like a new open does.
    EXPECT_EQ(read_at(in.fd, 100, 10), -ENOMEDIUM);

    // Ten seconds for a loss of one leaves room for a slow machine.
    ASSERT_TRUE(wait_until_back(mnt(), std::chrono::seconds(10)));
    // The rule names no other disc, so the same root inode returns.
    EXPECT_EQ(inode_of(mnt()), root);
    EXPECT_EQ(read_at(in.fd, 0, 10), 10); // the rule fails one read only
    EXPECT_EQ(read_file(mnt() + "/README.TXT"), "readme\n");
}

TEST_F(FaultFsTest, LostDriveForGoodEndsWithNewRulesAndAnotherDisc) {
    std::string other = tmp.file("other");
    std::filesystem::create_directory(other);
    write_file(other + "/SETUP.EXE", "setup");
    mount(disc());
    // -1 sets no time limit, and the last field is the backing that takes over when the drive
    // returns.
    fs->set_rules("lost /DATA/BIG.DAT -1 " + other);
    Fd in(open(big().c_str(), O_RDONLY));
    ASSERT_GE(in.fd, 0);
    EXPECT_EQ(read_at(in.fd, 0, 10), -ENOMEDIUM);
    // Long enough to show that the drive does not come back by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stat_errno(mnt()), ENOMEDIUM);

    // Replacing the rules ends the loss and brings in the disc named by the old rule, so the very
    // next stat must succeed without a wait.
    fs->set_rules("");
    EXPECT_EQ(stat_errno(mnt()), 0);
    EXPECT_EQ(inode_of(mnt()), inode_of(other));
    EXPECT_EQ(listing(mnt()), std::vector<std::string>{"SETUP.EXE"});
    EXPECT_EQ(read_at(in.fd, 0, 10), -ESTALE); // opened on the disc that went
}

struct ImageCase {
    const char* name;
    int seconds; // of the lost drive; -1: until the rules are replaced
    bool replace_rules;
    int64_t lost_at; // "lostat" this byte; -1: "lost" at the first read
};

const ImageCase kImageCases[] = {
    {"BackAfterItsSeconds", 1, false, -1},
    {"BackWhenTheRulesAreReplaced", -1, true, -1},
    {"LostAtAFilesData", -1, true, 20000},
};

void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageTest : public FaultFsTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageTest, LostDriveComesBackWithTheNewImage) {
    const ImageCase& c = GetParam();
    // Different seeds and sizes (20 and 25 sectors of 2048 bytes) let both content and length tell
    // which image is mounted.
    const std::string first = pattern(40960, 2), second = pattern(51200, 3);
    write_file(tmp.file("disc.iso"), first);
    write_file(tmp.file("next.iso"), second);
    mount(tmp.file("disc.iso"));
    // An image backing appears as a folder holding one file with the image's name. That name stays
    // disc.iso after the change, though the bytes then come from next.iso.
    const std::string image = mnt() + "/disc.iso";
    EXPECT_EQ(listing(mnt()), std::vector<std::string>{"disc.iso"});
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0444));
    EXPECT_EQ(st.st_size, off_t(first.size()));
    EXPECT_EQ(open(image.c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);

    Fd in(open(image.c_str(), O_RDONLY));
    ASSERT_GE(in.fd, 0);
    std::string sector;
    // The same sector is read again after the change, so old bytes left in a cache would be
    // noticed there.
    EXPECT_EQ(read_at(in.fd, 16 * 2048, 2048, &sector), 2048);
    EXPECT_EQ(sector, first.substr(16 * 2048, 2048));

    std::string lost =
        c.lost_at < 0 ? "lost /disc.iso " : "lostat /disc.iso " + std::to_string(c.lost_at) + " ";
    fs->set_rules(lost + std::to_string(c.seconds) + " " + tmp.file("next.iso"));
    if (c.lost_at >= 0) { // reads of the bytes before and after are no fault
        EXPECT_EQ(read_at(in.fd, 0, 2048), 2048);
        // Starts at 20001, one past the lost byte; the read before it ends at 2047.
        EXPECT_EQ(read_at(in.fd, c.lost_at + 1, 2048), 2048);
    }
    // For 20000 this reads 19900 to 21947, which covers the lost byte. For -1 the maximum gives
    // offset 0, where any read sets off "lost".
    EXPECT_EQ(read_at(in.fd, std::max<int64_t>(c.lost_at - 100, 0), 2048), -ENOMEDIUM);
    EXPECT_EQ(stat_errno(mnt()), ENOMEDIUM);
    EXPECT_EQ(stat_errno(image), ENOMEDIUM);
    // With -1 seconds only this brings the drive back; the other case waits out its second below.
    if (c.replace_rules) fs->set_rules("");
    ASSERT_TRUE(wait_until_back(mnt(), std::chrono::seconds(10)));

    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(second.size()));
    // Like a drive's device, the image open all along reads the new disc.
    EXPECT_EQ(read_at(in.fd, 16 * 2048, 2048, &sector), 2048);
    EXPECT_EQ(sector, second.substr(16 * 2048, 2048));
    // 51200 - 50000 = 1200. The first image ends at 40960, so the old size would give 0 here.
    EXPECT_EQ(read_at(in.fd, 50000, 2048), 1200);
    Fd again(open(image.c_str(), O_RDONLY));
    EXPECT_EQ(read_at(again.fd, 0, 2048, &sector), 2048);
    EXPECT_EQ(sector, second.substr(0, 2048));
}

INSTANTIATE_TEST_SUITE_P(Lost, ImageTest, ::testing::ValuesIn(kImageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultFsTest, LogHasEachOpenAndReadWithItsResult) {
    mount(disc());
    fs->set_rules("eio /DATA/BIG.DAT 0 1");
    {
        Fd readme(open((mnt() + "/README.TXT").c_str(), O_RDONLY));
        EXPECT_EQ(read_at(readme.fd, 0, 100), 7);
        EXPECT_EQ(read_at(readme.fd, 7, 100), 0);
        Fd bad(open(big().c_str(), O_RDONLY));
        EXPECT_EQ(read_at(bad.fd, 0, 512), -EIO);
    }
    struct stat st;
    EXPECT_EQ(lstat((mnt() + "/PIPE").c_str(), &st), 0); // a stat is no open
    // Each read line has path, offset, size asked and result, with -5 being -EIO on Linux. The
    // size is the caller's 100 or 512, so requests must arrive as made, not rounded up to whole
    // pages.
    EXPECT_EQ(read_file(tmp.file("log")), "open /README.TXT\n"
                                          "read /README.TXT 0 100 7\n"
                                          "read /README.TXT 7 100 0\n"
                                          "open /DATA/BIG.DAT\n"
                                          "read /DATA/BIG.DAT 0 512 -5\n");
}

TEST_F(FaultFsTest, NoSpaceWritesWhatFitsThenFails) {
    mount(disc());
    fs->set_rules("nospace 10000");
    const std::string bytes = pattern(6000, 4);
    Fd out(open((mnt() + "/RESULT.DR2").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_GE(out.fd, 0);
    EXPECT_EQ(write(out.fd, bytes.data(), bytes.size()), 6000);
    // The budget is 10000 bytes over all writes: 6000 went before, so 4000 of these 6000 fit. A
    // partial write is a success; only the next one, with nothing left, gets ENOSPC.
    EXPECT_EQ(write(out.fd, bytes.data(), bytes.size()), 4000);
    EXPECT_EQ(write(out.fd, bytes.data(), 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(std::filesystem::file_size(disc() + "/RESULT.DR2"), 10000u);
    fs->set_rules("nospace 10"); // counted afresh from the new rules
    // The file already holds 10000 bytes, but only those written since the new rules count, so 10
    // of 100 fit.
    EXPECT_EQ(write(out.fd, bytes.data(), 100), 10);
}

TEST_F(FaultFsTest, SlowReadSleepsAndAnInterruptCutsItShort) {
    mount(disc());
    const std::string readme = mnt() + "/README.TXT";
    // The last number is in milliseconds.
    fs->set_rules("slow /README.TXT 300");
    auto start = Clock::now();
    EXPECT_EQ(read_file(readme), "readme\n");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

    // A caught signal in the reader (the tester's cancel) ends the sleep and the read.
    fs->set_rules("slow /README.TXT 60000");
    struct sigaction ignore {};
    // An empty handler, not SIG_IGN, because an ignored signal would not interrupt the read. No
    // SA_RESTART is set, so the call returns EINTR instead of starting over.
    ignore.sa_handler = [](int) {};
    struct sigaction before;
    sigaction(SIGUSR1, &ignore, &before);
    int64_t result = 0;
    Fd in(open(readme.c_str(), O_RDONLY));
    start = Clock::now();
    std::thread reader([&] { result = read_at(in.fd, 0, 100); });
    // Gives the thread time to be asleep in its read; a signal handled before that would interrupt
    // nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Aimed at the reader's thread, since a signal to the whole process could be handled by
    // another one.
    pthread_kill(reader.native_handle(), SIGUSR1);
    reader.join();
    // Put back only after the join, so the signal can't meet the default action, which would end
    // the process.
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(result, -EINTR);
    // Well under the 60 seconds of the rule, so the read can't have slept to its end.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST_F(FaultFsTest, StopUnmountsCleanlyEvenWithFilesOpenAndAReadAsleep) {
    mount(disc());
    fs->set_rules("slow /README.TXT 60000");
    // One file idle and one with a read in progress, the two states an unmount has to cope with.
    Fd held(open(big().c_str(), O_RDONLY));
    Fd slow(open((mnt() + "/README.TXT").c_str(), O_RDONLY));
    ASSERT_GE(held.fd, 0);
    std::thread reader([&] { read_at(slow.fd, 0, 10); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fs->stop(), 0) << fs->messages(); // not killed after its wait
    // Joined after stop, as it is the unmount that ends the minute-long read.
    reader.join();
    struct stat self, parent;
    ASSERT_EQ(stat(mnt().c_str(), &self), 0);
    ASSERT_EQ(stat(tmp.path().c_str(), &parent), 0);
    // A mounted file system has a device number of its own; the same number as the parent folder
    // means that nothing is mounted there now.
    EXPECT_EQ(self.st_dev, parent.st_dev);
    EXPECT_LT(read_at(held.fd, 0, 10), 0); // the connection is gone
}

} // namespace
