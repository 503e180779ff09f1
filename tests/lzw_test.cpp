// The decoder: the bit reader's widths, the code step's special cases, the dictionary's growth,
// reset and freeze, the stack's bound, and failures that travel back to the caller.
#include "unpack/lzw.h"

#include "tests/support/code_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Decoded {
    LzwStatus status;
    std::string bytes;
};

Decoded decode(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> out;
    LzwStatus status = lzw_decode_buffer(stream.data(), stream.size(), out);
    return {status, std::string(out.begin(), out.end())};
}

std::vector<uint16_t> bytes_as_codes(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST(LzwDecode, WorkedExample) {
    std::vector<uint8_t> stream = {0x20, 0x90, 0xA0, 0x50, 0x48, 0x08, 0x00, 0x00};
    EXPECT_EQ(code_stream({65, 66, 258, 260, 257}), stream);
    Decoded d = decode(stream);
    EXPECT_EQ(d.status, LzwStatus::ok);
    EXPECT_EQ(d.bytes, "ABABABA");
}

TEST(LzwDecode, CodeStepCases) {
    struct Case {
        const char* what;
        std::vector<uint16_t> codes;
        std::string expected;
    };
    const Case cases[] = {
        {"end code alone", {257}, ""},
        {"code equal to next_code stands for the first byte twice", {65, 258, 257}, "AAA"},
        {"first code 256 taken as a byte", {256, 257}, std::string(1, '\0')},
        {"first code above 257 taken as its low byte",
         {300, 66, 257},
         "\x2C"
         "B"},
        {"code above next_code taken like next_code", {65, 66, 300, 257}, "ABBB"},
        {"reset then end", {65, 256, 257}, "A"},
        {"reset right before end after data", {65, 66, 258, 256, 257}, "ABAB"},
        {"entries redefined after reset", {65, 66, 258, 256, 67, 68, 258, 257}, "ABABCDCD"},
        {"first code after reset is a byte even at 258", {65, 256, 258, 257}, "A\x02"},
        // Entry 400 was never defined: the zeroed tables make it two zero bytes.
        {"undefined entry reads as zero bytes", {400, 258, 257}, std::string("\x90\0\0\x90", 4)},
        {"bytes after the end code are ignored", {65, 257, 66, 67}, "A"},
    };
    for (const Case& c : cases) {
        Decoded d = decode(code_stream(c.codes));
        EXPECT_EQ(d.status, LzwStatus::ok) << c.what;
        EXPECT_EQ(d.bytes, c.expected) << c.what;
    }
    EXPECT_EQ(code_stream({257}), (std::vector<uint8_t>{0x80, 0x80, 0x00, 0x00}));
}

TEST(LzwDecode, WidthGrowsAtThe255thCodeAndRestartsAfterReset) {
    // 300 byte codes: the 254th is the last of 9 bits, the 255th the first of 10.
    std::string data;
    for (int i = 0; i < 300; ++i) data += char('a' + i % 26);
    std::vector<uint16_t> codes = bytes_as_codes(data);
    codes.push_back(CODE_RESET);
    for (char c : data) codes.push_back(uint8_t(c));
    codes.push_back(CODE_END);
    Decoded d = decode(code_stream(codes));
    EXPECT_EQ(d.status, LzwStatus::ok);
    EXPECT_EQ(d.bytes, data + data);
}

TEST(LzwDecode, FullDictionaryFreezesUntilReset) {
    // 16127 byte codes define entries 258..16383; entry 256+k is byte k-1 then byte k.
    std::string data;
    for (int i = 0; i < 16127; ++i) data += char('a' + (i * 7) % 23);
    std::vector<uint16_t> codes = bytes_as_codes(data);
    std::string expected = data;
    auto entry = [&](int n) { return data.substr(n - 258, 2); };
    // 16383 is the last entry; 258 is still its first definition, not a new one.
    codes.insert(codes.end(), {16383, 258, 300, 258});
    expected += entry(16383) + entry(258) + entry(300) + entry(258);
    // After a reset: 9 bits and next_code 258 again, the first code a byte.
    codes.insert(codes.end(), {CODE_RESET, 65, 258, CODE_END});
    expected += "AAA";
    Decoded d = decode(code_stream(codes));
    EXPECT_EQ(d.status, LzwStatus::ok);
    EXPECT_EQ(d.bytes, expected);
}

TEST(LzwDecode, StringOfStackSizeIsWrittenOneMoreFailsWithNothingOfIt) {
    // 65, then 258, 259, ...: each code is next_code, so code 258 + j stands for j + 2 bytes A.
    std::vector<uint16_t> codes = {65};
    for (uint16_t c = 258; c <= 258 + 3998; ++c) codes.push_back(c);
    size_t written = 4000u * 4001u / 2; // 1 + 2 + ... + 4000
    std::vector<uint16_t> ok = codes;
    ok.push_back(CODE_END);
    Decoded d = decode(code_stream(ok));
    EXPECT_EQ(d.status, LzwStatus::ok);
    EXPECT_EQ(d.bytes.size(), written);
    EXPECT_EQ(d.bytes.find_first_not_of('A'), std::string::npos);

    codes.insert(codes.end(), {uint16_t(258 + 3999), CODE_END});
    Decoded too_long = decode(code_stream(codes));
    EXPECT_EQ(too_long.status, LzwStatus::string_too_long);
    EXPECT_EQ(too_long.bytes.size(), written);
}

TEST(LzwDecode, LoopingEntriesStayWithinTheStack) {
    // First code 300 leaves old_code 300; 258 gets prefix 300; later 300 gets prefix 258.
    std::vector<uint16_t> codes = {300, 258};
    for (int i = 0; i < 40; ++i) codes.push_back('x');
    codes.insert(codes.end(), {258, 'A', 300, CODE_END});
    Decoded d = decode(code_stream(codes));
    EXPECT_EQ(d.status, LzwStatus::string_too_long);
}

TEST(LzwDecode, InputEndingBeforeTheEndCodeFails) {
    const std::vector<std::vector<uint8_t>> streams = {
        {},
        {0x20, 0x90, 0xA0}, // the worked example cut short
        code_stream({65, 66, 258}),
        code_stream({65, 66, 258}, false),
    };
    for (const auto& s : streams) EXPECT_EQ(decode(s).status, LzwStatus::input_ended);
    // The end code itself is enough once its bits are all there.
    EXPECT_EQ(decode(code_stream({65, 257}, false)).status, LzwStatus::ok);
}

TEST(LzwDecode, RefusedWriteTravelsBack) {
    std::vector<uint8_t> stream = code_stream({65, 66, 258, 257});
    LzwInput in;
    in.next = stream.data();
    in.end = stream.data() + stream.size();
    LzwOutput out;
    out.write = [](void*, const uint8_t*, size_t) { return false; };
    ASSERT_TRUE(lzw_alloc());
    EXPECT_EQ(lzw_decode(in, out), LzwStatus::write_failed);
    lzw_free();
    lzw_free(); // a second call does nothing
    EXPECT_EQ(lzw.prefix_table, nullptr);
    EXPECT_EQ(lzw_decode(in, out), LzwStatus::no_memory);
}

TEST(LzwDecode, EachDecodingStartsWithAnEmptyBitReader) {
    // The first stream stops with bits of ones still held past its end code.
    std::vector<uint8_t> first = code_stream({65, 257});
    first.insert(first.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(decode(first).bytes, "A");
    EXPECT_EQ(decode(code_stream({65, 66, 258, 260, 257})).bytes, "ABABABA");
}

TEST(LzwExpand, BuildsTheStringDownFromTheTop) {
    ASSERT_TRUE(lzw_alloc());
    lzw.prefix_table[258] = 'A';
    lzw.suffix_table[258] = 'B';
    lzw.prefix_table[259] = 258;
    lzw.suffix_table[259] = 'C';
    size_t first = lzw_expand(DECODE_STACK_SIZE, 259);
    ASSERT_EQ(first, DECODE_STACK_SIZE - 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(lzw.decode_stack) + first, 3), "ABC");
    EXPECT_EQ(lzw_expand(2, 259), DECODE_STACK_SIZE + 1); // does not fit below position 2
    lzw_free();
}

} // namespace
