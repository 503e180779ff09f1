// The card of a UDF disc: the primary volume descriptor made from the UDF volume, as every reader
// of result files reads it.
#include "tester/udf_card.h"

#include "cdrom/volume_date.h"
#include "platform/le.h"
#include "result/result_file.h"
#include "tester/source.h"
#include "tests/support/support.h"
#include "tests/support/udf_image.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string field(const uint8_t* card, size_t at, size_t size) {
    return std::string(reinterpret_cast<const char*>(card + at), size);
}

TEST(UdfCard, LabelMakerAndSizeAsAPrimaryDescriptorHoldsThem) {
    UdfVolume v;
    v.label = "Été \xe6\x97\xa5 " + std::string(40, 'x'); // é is in code page 437, 日 is not
    v.maker = "*genisoimage";
    v.last_sector = 0x12345;
    uint8_t card[CD_SECTOR_SIZE];
    udf_card(v, card);
    EXPECT_EQ(field(card, 0, 7), std::string("\x01"
                                             "CD001\x01",
                                             7));
    EXPECT_EQ(field(card, PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE),
              "\x90t\x82 ? " + std::string(26, 'x'));
    EXPECT_EQ(field(card, PVD_PREPARER_ID, 13), "*genisoimage ");
    EXPECT_EQ(field(card, PVD_PREPARER_ID + 12, 116), std::string(116, ' '));
    EXPECT_EQ(get_u32(card + 80), 0x12346u);
    EXPECT_EQ(field(card, 84, 4), std::string("\x00\x01\x23\x46", 4));
    EXPECT_EQ(get_u16(card + 128), CD_SECTOR_SIZE);
}

TEST(UdfCard, TheRecordingDateWithItsOffsetOrNone) {
    struct Case {
        const char* what;
        UdfTimestamp t;
        std::string iso; // as the report's JSON shows it
    };
    const Case cases[] = {
        {"east", {60, true, 2024, 5, 6, 7, 8, 9, 10}, "2024-05-06T07:08:09+01:00"},
        {"west, in quarter hours",
         {-570, true, 1999, 12, 31, 23, 59, 59, 99},
         "1999-12-31T23:59:59-09:30"},
        {"offset not known", {0, false, 2010, 1, 2, 3, 4, 5, 0}, "2010-01-02T03:04:05+00:00"},
        {"offset past the range",
         {14 * 60, true, 2010, 1, 2, 3, 4, 5, 0},
         "2010-01-02T03:04:05+00:00"},
        {"no year", {0, true, 0, 1, 1, 0, 0, 0, 0}, ""},
        {"month 13", {0, true, 2000, 13, 1, 0, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t date[PVD_DATE_SIZE];
        udf_card_date(c.t, date);
        EXPECT_EQ(volume_date_iso(date), c.iso);
    }
}

// The card and the answer after a lost drive for the device or image a UDF folder is mounted
// from: read from the file itself, another disc told by its primary volume descriptor.
TEST(UdfCard, TheMountSourceGivesTheCardAndTellsItsDisc) {
    TempDir dir;
    for (const char* label : {"FIRST", "SECOND"}) {
        UdfImageOptions o;
        o.label = label;
        write_file(dir.file(label), udf_image(o).bytes);
    }
    write_file(dir.file("plain"), std::string(300 * CD_SECTOR_SIZE, '\0'));
    uint8_t card[CD_SECTOR_SIZE];
    uint32_t checksum = 0;
    ASSERT_TRUE(udf_first_descriptor(dir.file("FIRST"), card, checksum));
    EXPECT_EQ(field(card, PVD_VOLUME_ID, 6), "FIRST ");
    EXPECT_EQ(udf_answer(dir.file("FIRST"), checksum), DiscAnswer::same);
    EXPECT_EQ(udf_answer(dir.file("SECOND"), checksum), DiscAnswer::other);
    EXPECT_EQ(udf_answer(dir.file("plain"), checksum), DiscAnswer::none);
    EXPECT_EQ(udf_answer(dir.file("gone"), checksum), DiscAnswer::none);
    EXPECT_FALSE(udf_first_descriptor(dir.file("plain"), card, checksum));
}

} // namespace
