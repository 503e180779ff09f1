// The packer: every stream it writes meets the code stream's rules, checked here by a reader of
// its own, and decodes back to the very bytes it was given, under both full-dictionary policies.
#include "tests/support/code_stream.h"
#include "tests/support/support.h"
#include "unpack/lzw.h"
#include "unpack/lzw_pack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct StreamCheck {
    std::string fault; // empty when every rule holds
    size_t resets = 0;
    size_t longest = 0;     // the longest string a code stood for
    bool used_full = false; // a data code came after entry 16383 was defined, without a reset
};

// Reads a code stream strictly: widths by the table, the first code after the start or a reset a
// byte or the end code, no data code above next_code, no string above 4000 bytes, entries up to
// 16383, and at least 16 bits after the end code.
StreamCheck check_stream(const std::vector<uint8_t>& s) {
    StreamCheck r;
    size_t bit = 0;
    const size_t total = s.size() * 8;
    auto take = [&](int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++bit) v = (v << 1) | ((s[bit / 8] >> (7 - bit % 8)) & 1);
        return uint16_t(v);
    };
    std::vector<size_t> length(16384, 0);
    int k = 0;
    uint32_t next = 258;
    bool first = true;
    size_t prev_len = 0;
    for (;;) {
        int bits = code_width_of(++k);
        if (bit + bits > total) return r.fault = "no end code", r;
        uint16_t code = take(bits);
        if (code == 257) {
            if (total - bit < 16) r.fault = "less than 16 bits after the end code";
            return r;
        }
        if (first) {
            if (code > 255) return r.fault = "first code not a byte", r;
            first = false;
            prev_len = 1;
            continue;
        }
        if (code == 256) {
            ++r.resets;
            k = 0;
            next = 258;
            first = true;
            continue;
        }
        if (code > next) return r.fault = "code above next_code", r;
        if (next > 16383) r.used_full = true;
        size_t len = code < 256 ? 1 : code < next ? length[code] : prev_len + 1;
        if (len == 0 || len > 4000) return r.fault = "string of " + std::to_string(len), r;
        r.longest = std::max(r.longest, len);
        if (next <= 16383) length[next++] = prev_len + 1;
        prev_len = len;
    }
}

std::vector<uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

struct DataSet {
    const char* name;
    std::vector<uint8_t> bytes;
    bool fills_dictionary;
};

std::vector<DataSet> data_sets() {
    std::mt19937 rng(7);
    std::vector<uint8_t> random(200000);
    for (auto& b : random) b = uint8_t(rng());
    ResultFileWriter result = demo_result();
    for (int i = 0; i < 20000; ++i)
        result.add("?:\\DISC\\DIR" + std::to_string(i / 40) + "\\FILE" + std::to_string(i) + ".DAT",
                   int32_t(rng() % 5000000), uint16_t(FR_TESTED | (i % 97 == 0 ? FR_BAD | 2 : 0)));
    // Large enough that entries made early fall out of the decoder's output window.
    ResultFileWriter large = demo_result();
    for (int i = 0; i < 80000; ++i)
        large.add("?:\\GAMES\\LEVEL" + std::to_string(i % 300) + "\\MAP" + std::to_string(i) +
                      ".DAT",
                  int32_t(rng() % 900000), FR_TESTED);
    return {
        {"empty", {}, false},
        {"one byte", {0xFE}, false},
        {"random", random, true},
        // A run of one byte makes strings of 1, 2, 3, ... bytes up to the 4000-byte cap.
        {"one byte repeated", std::vector<uint8_t>(9000000, 'A'), false},
        {"result file", bytes_of(result.bytes()), true},
        {"large result file", bytes_of(large.bytes()), true},
    };
}

TEST(LzwPack, WorkedExample) {
    std::vector<uint8_t> out;
    lzw_pack(reinterpret_cast<const uint8_t*>("ABABABA"), 7, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x20, 0x90, 0xA0, 0x50, 0x48, 0x08, 0x00, 0x00}));
    out.clear();
    lzw_pack(nullptr, 0, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x80, 0x00, 0x00}));
}

TEST(LzwPack, StreamsMeetTheRulesAndRoundTrip) {
    for (const DataSet& d : data_sets()) {
        for (PackPolicy policy : {PackPolicy::freeze, PackPolicy::reset}) {
            const bool reset = policy == PackPolicy::reset;
            SCOPED_TRACE(std::string(d.name) + (reset ? " / reset" : " / freeze"));
            std::vector<uint8_t> stream;
            lzw_pack(d.bytes.data(), d.bytes.size(), stream, policy);
            StreamCheck check = check_stream(stream);
            EXPECT_EQ(check.fault, "");
            if (d.fills_dictionary) {
                EXPECT_EQ(check.resets > 0, reset);
                EXPECT_EQ(check.used_full, !reset);
            }
            if (d.bytes.size() == 9000000) {
                EXPECT_EQ(check.longest, 4000u);
            }

            std::vector<uint8_t> back;
            ASSERT_EQ(lzw_decode_buffer(stream.data(), stream.size(), back), LzwStatus::ok);
            EXPECT_TRUE(back == d.bytes);
        }
    }
}

} // namespace
