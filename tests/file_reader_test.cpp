// The pace of the file reader's reads: large on a fast source, about a second's worth on a slow
// one, never below 64 KiB; and the speeds of the progress line.
#include "app/size_text.h"
#include "tester/file_reader.h"
#include "tester/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr size_t KIB = 1024;
constexpr size_t BLOCK = 1024 * KIB;

struct Read {
    size_t bytes;
    double seconds;
};

TEST(ReadPace, ReadsAboutASecondAtTheSpeedSoFar) {
    struct Case {
        const char* what;
        std::vector<Read> reads;
        size_t next;
    } cases[] = {
        {"nothing read yet: a first read quick even at 1x", {}, 128 * KIB},
        {"a fast source", {{64 * KIB, 0.0001}}, BLOCK},
        {"1x, 150 KB/s", {{64 * KIB, 0.437}}, 128 * KIB},
        {"slower than 64 KiB a second", {{64 * KIB, 6.5}}, 64 * KIB},
        {"small reads from the cache tell nothing", {{4, 0.00001}, {100, 0.00002}}, 128 * KIB},
        {"a slow small read counts", {{2048, 0.5}}, 64 * KIB},
        {"the drive speeds up", {{64 * KIB, 0.437}, {128 * KIB, 0.001}, {BLOCK, 0.01}}, BLOCK},
        {"the drive slows down",
         {{BLOCK, 0.01}, {BLOCK, 0.01}, {BLOCK, 7.0}, {128 * KIB, 0.9}},
         192 * KIB}, // about 240 KB/s weighed over the last reads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadPace pace;
        for (const Read& r : c.reads) pace.done(r.bytes, r.seconds);
        EXPECT_EQ(pace.next(BLOCK), c.next);
        EXPECT_EQ(pace.next(32 * KIB), 32 * KIB) << "never more than the block";
    }
}

TEST(SpeedText, InTheReportsNotation) {
    EXPECT_EQ(speed_text(150000), "146k/s");
    EXPECT_EQ(speed_text(0), "0b/s");
    EXPECT_EQ(speed_text(1048576), "1M/s");
    EXPECT_EQ(speed_text(25.3e6), "24.1M/s");
    EXPECT_EQ(megabytes(4'928'307'200ull), size_text_u64(4'928'307'200ull)); // past 32 bits
}

} // namespace
