// The container and unpack_file: the header read by offset, the stamp, refused names, the copy
// created without following links or losing files, and every failure handed back with nothing
// left behind.
#include "platform/le.h"
#include "tests/support/support.h"
#include "unpack/lzw_pack.h"
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 2023-06-15 13:45:30 as MS-DOS words.
constexpr uint16_t DOS_TIME = (13 << 11) | (45 << 5) | (30 / 2);
// The year counts from 1980 above bit 9, so 2023 is stored as 43 and the word is 43 * 512 + 6 * 32
// + 15 = 22223. The time word holds seconds halved, so only an even second such as 30 comes back
// exactly.
constexpr uint16_t DOS_DATE = ((2023 - 1980) << 9) | (6 << 5) | 15;

// Packs with the project's own lzw_pack, so tests built on it check that packing and unpacking
// agree; the streams spelled out byte by byte do not depend on the packer.
std::string stream_of(const std::string& plain) {
    std::vector<uint8_t> out;
    lzw_pack(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out);
    return std::string(out.begin(), out.end());
}

// A container laid out by hand: magic, spare, time, date, an 81-byte name field, the stream.
std::string container(const std::string& name, const std::string& stream,
                      const std::string& magic = "ZEMB",
                      const std::string& spare = std::string(3, '\0')) {
    // 4 + 3 + 4 + 81 bytes make 92. Each replace below puts in as many bytes as it takes out,
    // provided magic has 4 and spare 3, so the stream stays at offset 92.
    std::string h(92, '\0');
    h.replace(0, 4, magic);
    h.replace(4, 3, spare);
    uint8_t words[4];
    put_u16(words, DOS_TIME);
    put_u16(words + 2, DOS_DATE);
    h.replace(7, 4, reinterpret_cast<char*>(words), 4);
    // A shorter name keeps the zeros behind it as its terminator; one of 81 characters fills the
    // field and leaves no NUL, which the unterminated case relies on.
    h.replace(11, std::min<size_t>(name.size(), 81), name.substr(0, 81));
    return h + stream;
}

// lstat looks at the entry itself, so a link would give its own time and not that of its target.
time_t mtime_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

struct Unpacked {
    UnpackError err;
    std::string name;
};

// Unpacks into `dest` and returns the error together with the name handed back; the name stays
// empty unless the call fills it in.
Unpacked unpack_to(const std::string& zb2, const TempDir& dest,
                   UnpackMode mode = UnpackMode::create_new) {
    Unpacked u;
    u.err = unpack_file_to(zb2.c_str(), dest.path().c_str(), mode, &u.name);
    return u;
}

// The end code 257 is 100000001 in nine bits. Sent highest bit first and filled up with zeros it
// gives the bytes 80 80. The string's length is passed explicitly because the stream contains
// NULs.
TEST(UnpackFile, EndCodeAloneGivesAnEmptyStampedFile) {
    TempDir src, dest;
    // Spare bytes, other magic and bytes after the padding change nothing.
    write_file(src.file("in.zb2"),
               container("EMPTY.DR2", std::string("\x80\x80\0\0junk", 8), "XXXX", "abc"));
    Unpacked u = unpack_to(src.file("in.zb2"), dest);
    ASSERT_EQ(u.err, UnpackError::none);
    EXPECT_EQ(u.name, "EMPTY.DR2");
    EXPECT_EQ(dest.entries(), std::vector<std::string>{"EMPTY.DR2"});
    EXPECT_EQ(read_file(dest.file("EMPTY.DR2")), "");

    // The stamp is read as local time, so the expected value goes through local_time and the test
    // holds in any time zone.
    EXPECT_EQ(mtime_of(dest.file("EMPTY.DR2")), local_time(2023, 6, 15, 13, 45, 30));
}

TEST(UnpackFile, RestoresAResultFile) {
    ResultFileWriter w = demo_result();
    // Thousands of records make the stream long enough to use more than the first few codes, while
    // the nine repeating folder names give it strings to reuse.
    for (int i = 0; i < 3000; ++i) w.add("?:\\D" + std::to_string(i % 9) + "\\F.DAT", i, FR_TESTED);
    std::string plain = w.bytes();
    TempDir src, dest;
    write_file(src.file("in.zb2"), container("DISC0001.DR2", stream_of(plain)));
    Unpacked u = unpack_to(src.file("in.zb2"), dest);
    ASSERT_EQ(u.err, UnpackError::none);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings on a failure.
    EXPECT_TRUE(read_file(dest.file("DISC0001.DR2")) == plain);
}

// Each case spoils one thing in an otherwise valid container. Replace mode is used, so a refusal
// cannot come from the rule against existing entries; the error must count as an open failure, no
// name may be handed back and the folder must stay empty.
TEST(UnpackFile, HeaderFaultsAreRefusedBeforeAnythingIsCreated) {
    const std::string stream = stream_of("AB");
    struct Case {
        const char* what;
        std::string bytes;
        UnpackError expected;
    };
    const Case cases[] = {
        {"empty name", container("", stream), UnpackError::name_refused},
        {"dot", container(".", stream), UnpackError::name_refused},
        {"dot dot", container("..", stream), UnpackError::name_refused},
        {"colon", container("C:X.DR2", stream), UnpackError::name_refused},
        {"slash", container("sub/X.DR2", stream), UnpackError::name_refused},
        {"backslash", container("SUB\\X.DR2", stream), UnpackError::name_refused},
        {"no NUL in the name field", container(std::string(81, 'N'), stream),
         UnpackError::name_unterminated},
        {"header cut at 91 bytes", container("X.DR2", "").substr(0, 91), UnpackError::short_header},
        {"empty file", "", UnpackError::short_header},
    };
    for (const Case& c : cases) {
        TempDir src, dest;
        write_file(src.file("in.zb2"), c.bytes);
        Unpacked u = unpack_to(src.file("in.zb2"), dest, UnpackMode::replace);
        EXPECT_EQ(u.err, c.expected) << c.what;
        EXPECT_TRUE(unpack_error_is_open_failure(u.err)) << c.what;
        EXPECT_EQ(u.name, "") << c.what;
        EXPECT_TRUE(dest.entries().empty()) << c.what;
    }
    TempDir dest;
    // The same folder serves as source and destination, so the check after it also shows that the
    // missing input was not created.
    EXPECT_EQ(unpack_to(dest.file("missing.zb2"), dest).err, UnpackError::cannot_open);
    EXPECT_TRUE(dest.entries().empty());
}

TEST(UnpackFile, UndecodableStreamsLeaveNoCopyAndKeepTheOldFile) {
    // 65 then 258, 259, ... up to a code of 4001 bytes.
    std::vector<uint8_t> too_long;
    {
        // Builds the stream by hand, highest bit first. `acc` is never masked: bits already sent
        // drift off its top, and the cast to uint8_t picks out the eight that are due.
        uint64_t acc = 0;
        int count = 0, k = 0;
        auto put = [&](uint16_t code) {
            ++k;
            // Code c is the (c - 256)th one sent, so the width grows one code early: 510 is the
            // 254th and still has 9 bits, 511 already has 10. The change to 13 bits likewise comes
            // at 4095.
            int bits = k <= 254 ? 9 : k <= 766 ? 10 : k <= 1790 ? 11 : k <= 3838 ? 12 : 13;
            acc = (acc << bits) | code;
            count += bits;
            while (count >= 8) too_long.push_back(uint8_t(acc >> (count -= 8)));
        };
        put(65);
        // Each code names the string that is only just being added, the previous one plus its
        // first character. So 65 gives 1 byte, 258 gives 2, and the last code, 4257, gives 3999 +
        // 2 = 4001.
        for (uint16_t c = 258; c <= 258 + 3999; ++c) put(c);
        put(257);
        too_long.insert(too_long.end(), {0, 0, 0});
    }
    // Taking four bytes off its end in the cases below leaves a stream that decodes properly until
    // the input runs out.
    const std::string full = stream_of(std::string(5000, 'x') + "end");
    struct Case {
        const char* what;
        std::string stream;
        UnpackError expected;
    };
    const Case cases[] = {
        {"string of 4001 bytes", std::string(too_long.begin(), too_long.end()),
         UnpackError::string_too_long},
        {"no end code", full.substr(0, full.size() - 4), UnpackError::input_ended},
        {"no stream at all", "", UnpackError::input_ended},
    };
    for (const Case& c : cases) {
        // The folder starts empty here, so neither mode may leave a partial copy or a temporary
        // file behind.
        for (UnpackMode mode : {UnpackMode::create_new, UnpackMode::replace}) {
            TempDir src, dest;
            write_file(src.file("in.zb2"), container("X.DR2", c.stream));
            Unpacked u = unpack_to(src.file("in.zb2"), dest, mode);
            EXPECT_EQ(u.err, c.expected) << c.what;
            EXPECT_FALSE(unpack_error_is_open_failure(u.err)) << c.what;
            EXPECT_TRUE(dest.entries().empty()) << c.what;

            write_file(dest.file("X.DR2"), "the user's file");
            // Replace in both rounds: create_new would stop at the existing file and never reach
            // the decoding fault. The single entry afterwards shows that nothing was left beside
            // the old file.
            unpack_to(src.file("in.zb2"), dest, UnpackMode::replace);
            EXPECT_EQ(dest.entries(), std::vector<std::string>{"X.DR2"}) << c.what;
            EXPECT_EQ(read_file(dest.file("X.DR2")), "the user's file") << c.what;
        }
    }
}

TEST(UnpackFile, NeverWritesThroughALink) {
    TempDir src, dest, elsewhere;
    write_file(src.file("in.zb2"), container("X.DR2", stream_of("new bytes")));
    write_file(elsewhere.file("target"), "not to be touched");

    // A new copy refuses any existing entry: a file or a link, dangling or not.
    write_file(dest.file("X.DR2"), "mine");
    EXPECT_EQ(unpack_to(src.file("in.zb2"), dest).err, UnpackError::cannot_create);
    EXPECT_EQ(read_file(dest.file("X.DR2")), "mine");
    std::filesystem::remove(dest.file("X.DR2"));
    std::filesystem::create_symlink(elsewhere.file("target"), dest.file("X.DR2"));
    EXPECT_EQ(unpack_to(src.file("in.zb2"), dest).err, UnpackError::cannot_create);
    std::filesystem::remove(dest.file("X.DR2"));
    std::filesystem::create_symlink(elsewhere.file("nothing"), dest.file("X.DR2"));
    EXPECT_EQ(unpack_to(src.file("in.zb2"), dest).err, UnpackError::cannot_create);
    // Opening the dangling link for writing with plain creation would have made this file in the
    // other folder.
    EXPECT_FALSE(file_exists(elsewhere.file("nothing")));

    // Replacing puts a file in the link's place; what it pointed to stays as it was.
    std::filesystem::remove(dest.file("X.DR2"));
    std::filesystem::create_symlink(elsewhere.file("target"), dest.file("X.DR2"));
    EXPECT_EQ(unpack_to(src.file("in.zb2"), dest, UnpackMode::replace).err, UnpackError::none);
    EXPECT_FALSE(std::filesystem::is_symlink(dest.file("X.DR2")));
    EXPECT_EQ(read_file(dest.file("X.DR2")), "new bytes");
    EXPECT_EQ(read_file(elsewhere.file("target")), "not to be touched");
    EXPECT_EQ(dest.entries(), std::vector<std::string>{"X.DR2"});
}

TEST(UnpackFile, FailedWriteIsAFailure) {
    TempDir src, dest;
    write_file(src.file("in.zb2"), container("BIG.DR2", stream_of(std::string(1 << 20, 'z'))));
    // A file size limit stands in for a full disk.
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error instead, which is the path under test.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered, so the process may raise it again. At 64 KiB it is far below
    // the 1 MiB of output, and the packed input was written before it applied.
    limit.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &limit);
    Unpacked u = unpack_to(src.file("in.zb2"), dest);
    // Limit and handler are put back before the checks, so a failing check cannot leave them in
    // force for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(u.err, UnpackError::write_failed);
    EXPECT_FALSE(unpack_error_is_open_failure(u.err));
    EXPECT_TRUE(dest.entries().empty());
}

TEST(UnpackFile, PathOnlyFormUsesTheCurrentFolder) {
    TempDir src, cwd;
    write_file(src.file("ok.zb2"), container("OK.DR2", stream_of("data")));
    write_file(src.file("bad.zb2"), container("../OK.DR2", stream_of("data")));
    write_file(cwd.file("OK.DR2"), "older copy");
    auto saved = std::filesystem::current_path();
    // The current folder belongs to the whole process, so the results are kept in variables and
    // checked only after it is restored.
    std::filesystem::current_path(cwd.path());
    int ok = unpack_file(src.file("ok.zb2").c_str());
    int refused = unpack_file(src.file("bad.zb2").c_str());
    int missing = unpack_file(src.file("none.zb2").c_str());
    std::filesystem::current_path(saved);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(missing, 1);
    EXPECT_EQ(cwd.entries(), std::vector<std::string>{"OK.DR2"});
    // The older copy is gone, so the form that takes just a path replaces an existing file.
    EXPECT_EQ(read_file(cwd.file("OK.DR2")), "data");
}

TEST(UnpackFile, PrivateFolderIsMadeInTmpdirAndRemovedWithItsCopy) {
    TempDir tmp, src;
    const char* saved = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer getenv returned; after that `saved` only
    // tells whether the variable was set.
    std::string saved_value = saved ? saved : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    std::string dir = unpack_make_private_dir();
    // Restored before the first ASSERT, which would leave the test early with TMPDIR pointing into
    // a folder about to be removed.
    saved ? setenv("TMPDIR", saved_value.c_str(), 1) : unsetenv("TMPDIR");
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(std::filesystem::path(dir).parent_path(), std::filesystem::path(tmp.path()));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Only the owner may enter the folder, as 0700 has no bits for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    write_file(src.file("in.zb2"), container("X.DR2", stream_of("abc")));
    std::string name;
    EXPECT_EQ(
        unpack_file_to(src.file("in.zb2").c_str(), dir.c_str(), UnpackMode::create_new, &name),
        UnpackError::none);
    EXPECT_EQ(read_file(dir + "/" + name), "abc");
    // The copy is still inside, so the removal has to take the folder's contents with it.
    EXPECT_TRUE(unpack_remove_private_dir(dir));
    EXPECT_FALSE(file_exists(dir));
    EXPECT_TRUE(tmp.entries().empty());
}

} // namespace
