/*
 * Pins the exact text the JSON functions produce, since a change of spacing or escaping would
 * alter the output. Strings are checked alone first, as UTF-8 with repairs and as code page 437,
 * by appending one quoted string to a buffer. JsonWriter is then driven through chained calls in
 * which each key comes before its value and each container is closed in turn. The last test hands
 * a document holding every byte value to jq, an independent parser.
 */
#include "app/json.h"

#include "tests/support/disc_tree.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StringCase {
    // Not a C string, because one case holds a zero byte and is built with its length of 4.
    std::string text;
    const char* json;
};

TEST(JsonString, Utf8EscapesAndReplacesWhatIsNotValid) {
    // Each byte of an invalid sequence gets its own U+FFFD: the surrogate gives three, and F4 90
    // 80 80, above U+10FFFF, gives four before the valid x goes on.
    const StringCase cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\0\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\x80", "\"\xEF\xBF\xBD\""},                                 // a lone continuation byte
        {"\xC3", "\"\xEF\xBF\xBD\""},                                 // cut short
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // a surrogate
        {"\xF4\x90\x80\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\""},
        {"\xFF", "\"\xEF\xBF\xBD\""},
    };
    for (const StringCase& c : cases) {
        std::string out;
        json_string_utf8(out, c.text);
        EXPECT_EQ(out, c.json) << c.text;
    }
}

TEST(JsonString, Cp437ShowsEveryByteAsItsCharacter) {
    std::string out;
    json_string_cp437(out, "?:\\\x80\xB3\xE1\xFE\xFF\"");
    EXPECT_EQ(out, "\"?:\\\\\xC3\x87\xE2\x94\x82\xC3\x9F\xE2\x96\xA0\xC2\xA0\\\"\"");
}

TEST(JsonWriter, LayoutOfNestedContainers) {
    JsonWriter w;
    w.begin_object();
    w.key("name").utf8("x").key("n").number(-3).key("big").number_u(18446744073709551615ull);
    w.key("none").null().key("empty").begin_array().end_array();
    w.key("rows").begin_array();
    // Passing true keeps the object and the array inside it on one line.
    w.begin_object(true).key("a").boolean(true).key("b").begin_array().number(1).number(2);
    w.end_array().end_object();
    w.begin_object(true).end_object();
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.text(), "{\n"
                        "  \"name\": \"x\",\n"
                        "  \"n\": -3,\n"
                        "  \"big\": 18446744073709551615,\n"
                        "  \"none\": null,\n"
                        "  \"empty\": [],\n"
                        "  \"rows\": [\n"
                        "    {\"a\": true, \"b\": [1, 2]},\n"
                        "    {}\n"
                        "  ]\n"
                        "}\n");
}

TEST(JsonWriter, EveryByteGivesADocumentThatJqReads) {
    std::string jq = find_on_path("jq");
    if (jq.empty()) GTEST_SKIP() << "jq is not installed";
    std::string all;
    for (int c = 0; c < 256; ++c) all += char(c);
    JsonWriter w;
    w.begin_object().key("cp437").cp437(all).key("utf8").utf8(all).end_object();
    TempDir dir;
    write_file(dir.file("doc.json"), w.text());
    // jq counts characters, so 256 means one per byte; -e turns a false answer into a failing exit
    // code.
    RunResult r = run_program(jq, {"-e", ".cp437 | length == 256", dir.file("doc.json")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");
}

} // namespace
