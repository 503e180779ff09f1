#include "result/path_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A text of `n` characters, each differing from its neighbours, so a cut at the wrong place shows.
std::string text_of(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += ALPHABET[i % ALPHABET.size()];
    return s;
}

struct TailCase {
    std::string text;
    int16_t width;
    std::string expected;
};

TEST(PathTail, Table) {
    const std::string t100 = text_of(100);
    const TailCase cases[] = {
        {"?\\DIR\\FILE.TXT", 14, "?\\DIR\\FILE.TXT"}, // exactly the width
        {"?\\DIR\\FILE.TXT", 40, "?\\DIR\\FILE.TXT"}, // shorter
        {"", 10, ""},                                 // empty
        {"ABCDEFGHIJK", 10, "..DEFGHIJK"},            // 11 characters in 10
        {"ABCDEFGHIJK", 2, ".."},                     // nothing left but the dots
        {t100, 200, ".." + t100.substr(100 - 78)},    // never beyond 80 characters
        {t100, 80, ".." + t100.substr(100 - 78)},
        {text_of(80), 80, text_of(80)}, // 80 fit the buffer whole
        {text_of(81), 32767, ".." + text_of(81).substr(3)},
        // Widths below 2 count as 2: no index before the buffer or the text.
        {"ABCDEFGHIJK", 1, ".."},
        {"ABCDEFGHIJK", 0, ".."},
        {"ABCDEFGHIJK", -5, ".."},
        {"ABCDEFGHIJK", -32768, ".."},
        {"A", 0, "A"},
        {"AB", 1, "AB"},
    };
    for (const TailCase& c : cases) {
        EXPECT_EQ(path_tail(c.text.c_str(), c.width), c.expected)
            << "text of " << c.text.size() << ", width " << c.width;
    }
}

TEST(PathTail, OneModuleBufferThatTheNextCallOverwrites) {
    const char* first = path_tail("FIRST", 10);
    const char* second = path_tail("SECOND", 10);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "SECOND");
}

struct CutCase {
    const char* text;
    uint16_t limit;
    const char* kept;
    uint16_t count;
};

TEST(CutAtBlank, Table) {
    const CutCase cases[] = {
        {"NAME EXT", 0, "", 0},      // limit 0 empties the text
        {" NAME", 10, "", 0},        // a leading blank empties it
        {"NAME", 10, "NAME", 4},     // shorter than the limit, no blank: unchanged
        {"NAME", 4, "NAME", 4},      // the limit lands on the terminator
        {"NAME EXT", 20, "NAME", 4}, // cut at the first blank
        {"A B C", 20, "A", 1},
        {"LONGNAME", 4, "LONG", 4}, // cut after the limit
        {"AB CD", 2, "AB", 2},      // the limit and the blank at the same place
        {"", 5, "", 0},
        {"TAB\tSTAYS X", 20, "TAB\tSTAYS", 9}, // only 0x20 is a blank
    };
    for (const CutCase& c : cases) {
        char buf[32];
        std::string original = c.text;
        std::snprintf(buf, sizeof buf, "%s", c.text);
        EXPECT_EQ(cut_at_blank(buf, c.limit), c.count) << original << " / " << c.limit;
        EXPECT_STREQ(buf, c.kept) << original << " / " << c.limit;
        // Only the one byte where the walk stopped is written.
        if (original.size() > c.count) {
            EXPECT_EQ(std::string(buf + c.count + 1), original.substr(c.count + 1))
                << original << " / " << c.limit;
        }
    }
}

struct KindCase {
    std::string text;
    int kind;
};

TEST(FileNameKind, Table) {
    const KindCase cases[] = {
        {"README.TXT", 3},
        {"README", 2},
        {"README.", 3},
        {"readme.txt", 0},
        {".PROFILE", 0},
        {"A..B", 0},
        {"A.B.C", 0},
        {"A B", 4},
        {"A B.C", 3},
        {"NAME    EXT", 4},
        {"ABCDEFGHIJKL", 2}, // no length check
        {"", 0},
        {" NAME", 0},
        {"A.B C", 4}, // a blank after the extension
        {"A. .B", 3}, // a blank between two dots makes the second one fine
        {"A B C.D E.F", 3},
        {"NAME ", 4},
        {"!#$%&'()-@^_`{}~", 2}, // every punctuation name character
        {"09AZ", 2},
        {"A.B\x01", 0}, // an Other byte in the extension
        {"A B\xE9", 0}, // and after a blank
        {"A.\xC4"
         "B",
         0},
    };
    for (const KindCase& c : cases) EXPECT_EQ(file_name_kind(c.text.c_str()), c.kind) << c.text;
}

TEST(FileNameKind, EveryByteAfterANameCharacter) {
    const std::string names = "!#$%&'()-@^_`{}~0123456789" + ALPHABET;
    for (int b = 1; b < 256; ++b) {
        std::string text = std::string("A") + char(b);
        int expected = names.find(char(b)) != std::string::npos ? 2
                       : b == ' '                               ? 4
                       : b == '.'                               ? 3
                                                                : 0;
        EXPECT_EQ(file_name_kind(text.c_str()), expected) << "byte " << b;
    }
}

} // namespace
