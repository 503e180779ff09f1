// Record paths of the tester: code page 437 names and paths shortened in their middle.
#include "platform/codepage.h"
#include "tester/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Cp437, CharactersTheCodePageLacksAndBrokenUtf8BecomeOneQuestionMarkEach) {
    struct Case {
        const char* utf8;
        const char* cp437;
    } cases[] = {
        {"README.TXT", "README.TXT"},
        {"", ""},
        {"\xc3\x9c", "\x9A"},                     // Ü
        {"caf\xc3\xa9", "caf\x82"},               // é
        {"\xe2\x94\x80\xe2\x96\xa0", "\xC4\xFE"}, // box line and block
        {"\xc3\xb8", "?"},                        // ø is not in the code page
        {"\xe2\x82\xac!", "?!"},                  // € is one character
        {"\xf0\x9f\x98\x80x", "?x"},              // a four-byte character
        {"a\xffz", "a?z"},                        // not UTF-8
        {"\xc3", "?"},                            // cut sequence at the end
        {"\xc3(", "?("},                          // a lead without its continuation
        {"\xe2\x82", "??"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_to_cp437(c.utf8), c.cp437) << c.utf8;
}

TEST(RecordPath, JoinsNamesWithBackslashesAfterTheDrive) {
    EXPECT_EQ(record_path({"README"}), "?:\\README");
    EXPECT_EQ(record_path({"DATA", "MAPS", "ASIA.MAP"}), "?:\\DATA\\MAPS\\ASIA.MAP");
    EXPECT_EQ(record_path({"Ünï", "x"}), "?:\\\x9An\x8B\\x");
}

TEST(RecordName, BytesThatBreakALineAndBackslashesBecomeQuestionMarks) {
    struct Case {
        const char* name;
        const char* stored;
        const char* escaped;
    } cases[] = {
        {"PLAIN.TXT", "PLAIN.TXT", "PLAIN.TXT"},
        {"a\nb", "a?b", "a\\nb"},
        {"a\r\n", "a??", "a\\r\\n"},
        {"\t\x01\x1f\x7f", "????", "\\t\\x01\\x1f\\x7f"},
        {"dos\\name", "dos?name", "dos\\\\name"},
        {"caf\xc3\xa9\n", "caf\x82?", "caf\xc3\xa9\\n"}, // é stays
        {"space ok~", "space ok~", "space ok~"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(record_name(c.name), c.stored);
        EXPECT_EQ(name_breaks_lines(c.name), std::string(c.name) != c.escaped);
        EXPECT_EQ(escaped_text(c.name, true), c.escaped);
        // A "?" put in loses the name: the extension keeps it whole.
        EXPECT_EQ(record_name_kept(c.name), std::string(c.name) == c.escaped);
    }
    EXPECT_EQ(escaped_text("?:\\DIR\n", false), "?:\\DIR\\n");
    EXPECT_EQ(record_path({"A\nB", "C\\D"}), "?:\\A?B\\C?D");
}

TEST(ShortenPath, KeepsTheStartAndAsMuchOfTheFileNameAsFits) {
    const std::string a30(30, 'A'), b30(30, 'B'), c30(30, 'C'), n90(90, 'N');
    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {"?:\\SHORT.TXT", "?:\\SHORT.TXT"},
        {"?:\\" + std::string(76, 'X'), "?:\\" + std::string(76, 'X')}, // 79 fit
        {"?:\\" + a30 + "\\" + b30 + "\\" + c30 + "\\FILE.TXT",
         "?:\\" + a30 + "\\" + b30 + "\\...\\FILE.TXT"},
        {"?:\\" + a30 + "\\" + b30 + "\\" + c30 + "\\LONGER_NAME_OF_THE_FILE.TXT",
         "?:\\" + a30 + "\\...\\LONGER_NAME_OF_THE_FILE.TXT"},
        // A name too long for any folder: its end stays, after the drive.
        {"?:\\DIR\\" + n90 + ".TXT", "?:\\..." + std::string(69, 'N') + ".TXT"},
        {"?:\\" + n90, "?:\\..." + std::string(73, 'N')},
    };
    for (const Case& c : cases) {
        std::string got = shorten_path(c.path);
        EXPECT_EQ(got, c.want) << c.path;
        EXPECT_LE(got.size(), RECORD_PATH_MAX);
    }
}

} // namespace
