// zb2pack end to end: the usage line, the container it writes (stored name, stamp, a stream that
// unpacks to the same bytes), and the errors, among them an OUT that exists.
#include "platform/le.h"
#include "tests/support/support.h"
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace {

// Each test makes its own temporary folder and runs the program with that folder as its working
// directory, so the relative names in the arguments, and in the messages the tests compare,
// resolve there. The tests then judge a run by its exit code, its two output streams and the files
// it leaves in the folder.
RunResult zb2pack(const TempDir& cwd, const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = cwd.path();
    return run_program(ZB2PACK_EXE, args, options);
}

// Sets both the access and the modification time, with zero nanoseconds. A failed ASSERT returns
// from this helper only, so the calling test goes on.
void set_mtime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Zb2pack, UsageAndWrongArguments) {
    TempDir cwd;
    // None, one and three arguments: exactly two are accepted. Wrong usage exits with 2, while the
    // failures in the last test exit with 1.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"A.DR2"}, {"A.DR2", "B.ZB2", "C"}}) {
        RunResult r = zb2pack(cwd, args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "usage: zb2pack IN.DR2 OUT.ZB2\n");
    }
    struct {
        std::vector<std::string> args;
        std::string out; // the start of standard output
    } words[] = {
        {{"--help"}, "usage: zb2pack IN.DR2 OUT.ZB2\nPacks "},
        {{"-h"}, "usage: zb2pack IN.DR2 OUT.ZB2\nPacks "},
        {{"--help", "A.DR2"}, "usage: zb2pack IN.DR2 OUT.ZB2\nPacks "},
        {{"--version"}, "zb2pack 1.0.4\n"},
    };
    for (const auto& w : words) {
        RunResult r = zb2pack(cwd, w.args);
        EXPECT_EQ(r.exit_code, 0) << w.args[0];
        // rfind with position 0 can match only at the start, so this is a prefix test; the version
        // line is also compared whole below.
        EXPECT_EQ(r.out.rfind(w.out, 0), 0u) << r.out;
        if (w.args[0] == "--version") {
            EXPECT_EQ(r.out, w.out);
        }
        EXPECT_EQ(r.err, "") << w.args[0];
    }
    // This has to come before the test writes its own file into the folder.
    EXPECT_TRUE(cwd.entries().empty());

    // A file named like an option is packed when it is given with its folder.
    demo_result().write(cwd.file("--help"));
    RunResult packed = zb2pack(cwd, {"./--help", "HELP.ZB2"});
    EXPECT_EQ(packed.exit_code, 0) << packed.err;
    EXPECT_TRUE(file_exists(cwd.file("HELP.ZB2")));
}

TEST(Zb2pack, ContainerCarriesNameStampAndBytes) {
    TempDir cwd, dest;
    ResultFileWriter w = demo_result();
    // Many similar paths make a large result file that compresses well, which the size check below
    // relies on.
    for (int i = 0; i < 40000; ++i)
        w.add("?:\\GAMES\\LEVEL" + std::to_string(i % 30) + "\\MAP" + std::to_string(i) + ".DAT",
              i * 37, FR_TESTED);
    std::string plain = w.bytes();
    std::filesystem::create_directory(cwd.file("sub"));
    write_file(cwd.file("sub/DISC0001.DR2"), plain);
    time_t mtime = local_time(2024, 2, 29, 23, 58, 59); // odd seconds: stored as 58
    set_mtime(cwd.file("sub/DISC0001.DR2"), mtime);

    RunResult r = zb2pack(cwd, {"sub/DISC0001.DR2", "DISC0001.ZB2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string zb2 = read_file(cwd.file("DISC0001.ZB2"));
    // An ASSERT, so that the reads at fixed offsets below are not reached with a container that is
    // too short.
    ASSERT_GT(zb2.size(), 92u);
    const auto* h = reinterpret_cast<const uint8_t*>(zb2.data());
    EXPECT_EQ(zb2.substr(0, 4), "ZEMB");
    // The time is packed as hours, minutes and halved seconds: 59 / 2 gives 29, which stands for
    // 58.
    EXPECT_EQ(get_u16(h + 7), (23 << 11) | (58 << 5) | 29);
    // The year is counted from 1980, so 2024 is stored as 44 above the month and the day.
    EXPECT_EQ(get_u16(h + 9), ((2024 - 1980) << 9) | (2 << 5) | 29);
    // The string is built up to the first zero byte, so the stored name must end there, and it
    // must not include the folder "sub/".
    EXPECT_EQ(std::string(zb2.data() + 11), "DISC0001.DR2");
    EXPECT_LT(zb2.size(), plain.size() / 4);

    std::string name;
    ASSERT_EQ(unpack_file_to(cwd.file("DISC0001.ZB2").c_str(), dest.path().c_str(),
                             UnpackMode::create_new, &name),
              UnpackError::none);
    EXPECT_EQ(name, "DISC0001.DR2");
    // Compared inside EXPECT_TRUE so that a mismatch does not print both large contents.
    EXPECT_TRUE(read_file(dest.file(name)) == plain);
    struct stat st;
    ASSERT_EQ(stat(dest.file(name).c_str(), &st), 0);
    // The halved seconds lose the odd one: 23:58:59 comes back as 23:58:58.
    EXPECT_EQ(st.st_mtime, mtime - 1);
}

TEST(Zb2pack, ErrorsLeaveNoOutputAndNeverReplaceOne) {
    TempDir cwd, elsewhere;
    write_file(cwd.file("IN.DR2"), demo_result().bytes());
    // 78 letters and the 4 of ".DR2" make 82 characters, over the limit of 80.
    std::string long_name = std::string(78, 'L') + ".DR2";
    write_file(cwd.file(long_name), "x");
    write_file(cwd.file("A:B.DR2"), "x");
    std::filesystem::create_directory(cwd.file("FOLDER.DR2"));
    // Not result files: an image (its first sectors are zeros), a packed result file, a header
    // cut short and a header of another version.
    write_file(cwd.file("DISC.ISO"), std::string(40000, '\0'));
    // This run also shows that IN.DR2 can be packed, so the later failures with it come from the
    // output path.
    ASSERT_EQ(zb2pack(cwd, {"IN.DR2", "PACKED.ZB2"}).exit_code, 0);
    std::string header = demo_result().bytes().substr(0, 2109);
    // One byte less than the header kept above, with its first byte still unchanged; V2.DR2 has
    // the full 2109 bytes and differs only in that first byte.
    write_file(cwd.file("SHORT.DR2"), header.substr(0, 2108));
    header[0] = 2;
    write_file(cwd.file("V2.DR2"), header);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"missing input", {"NONE.DR2", "OUT.ZB2"}, "zb2pack: cannot read NONE.DR2: "},
        {"folder as input", {"FOLDER.DR2", "OUT.ZB2"}, "zb2pack: cannot read FOLDER.DR2: "},
        {"name over 80 characters", {long_name, "OUT.ZB2"}, "is longer than 80 characters"},
        {"name with a colon", {"A:B.DR2", "OUT.ZB2"}, "cannot be stored"},
        {"image",
         {"DISC.ISO", "OUT.ZB2"},
         "zb2pack: DISC.ISO is not a result file (no header of version 1); it is not packed\n"},
        {"packed result file", {"PACKED.ZB2", "OUT.ZB2"}, "PACKED.ZB2 is not a result file"},
        {"header cut short", {"SHORT.DR2", "OUT.ZB2"}, "SHORT.DR2 is not a result file"},
        {"version 2", {"V2.DR2", "OUT.ZB2"}, "V2.DR2 is not a result file"},
        {"output folder missing", {"IN.DR2", "no/OUT.ZB2"}, "zb2pack: cannot create no/OUT.ZB2"},
    };
    // The cases share one folder and mostly one output name, so a file left by one would also fail
    // the checks of those after it.
    for (const Case& c : cases) {
        RunResult r = zb2pack(cwd, c.args);
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(file_exists(cwd.file("OUT.ZB2"))) << c.what;
    }

    // Written only after the loop, which needs OUT.ZB2 to be absent.
    write_file(cwd.file("OUT.ZB2"), "keep me");
    RunResult exists = zb2pack(cwd, {"IN.DR2", "OUT.ZB2"});
    EXPECT_EQ(exists.exit_code, 1);
    EXPECT_EQ(exists.err, "zb2pack: OUT.ZB2 exists; it is not replaced\n");
    EXPECT_EQ(read_file(cwd.file("OUT.ZB2")), "keep me");

    // The link points to a file that does not exist. Creating the output through it would make
    // that file in the other folder, so the run must fail and the target must stay absent.
    std::filesystem::create_symlink(elsewhere.file("target"), cwd.file("LINK.ZB2"));
    EXPECT_EQ(zb2pack(cwd, {"IN.DR2", "LINK.ZB2"}).exit_code, 1);
    EXPECT_FALSE(file_exists(elsewhere.file("target")));
}

} // namespace
