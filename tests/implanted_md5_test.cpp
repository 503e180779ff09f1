// The implanted MD5: the descriptor field's reader on made-up fields, and the check on images
// that the isomd5sum tools implanted and checked themselves, whole and spoilt.
#include "verify/implanted_md5.h"

#include "tests/support/disc_tree.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t SECTOR = 2048;
constexpr size_t PVD_AT = 16 * SECTOR;
// The implanted text lives in these 512 bytes, offsets 883 to 1394 of the descriptor.
constexpr size_t APP_USE = 883;

const char* const MD5_TEXT = "0e65ae7524077c8b59bcac1f1ea8a97c";
const char* const SUMS_TEXT = "e7bab25bac91c72ce7b47441a1175ef15a4faf9be644894a9814d7c53397";

// A primary volume descriptor of `sectors` sectors (`be_sectors` in the big-endian copy) with
// `field` blank-padded into its application-use field.
std::vector<uint8_t> descriptor(const std::string& field, uint32_t sectors, uint32_t be_sectors) {
    std::vector<uint8_t> pvd(SECTOR, 0);
    pvd[0] = 1;
    std::memcpy(pvd.data() + 1, "CD001", 5);
    pvd[6] = 1;
    // The volume size is stored twice, least significant byte first at 80 to 83 and most
    // significant first at 84 to 87. For 672, which is 0x2A0, the bytes are A0 02 00 00 and 00 00
    // 02 A0.
    for (int i = 0; i < 4; ++i) {
        pvd[80 + i] = uint8_t(sectors >> (8 * i));
        pvd[87 - i] = uint8_t(be_sectors >> (8 * i));
    }
    // Blanks go in first, so a short field ends in spaces and an empty one is all spaces, not
    // zeros. Longer text is cut at 512 bytes.
    std::memset(pvd.data() + APP_USE, ' ', 512);
    std::memcpy(pvd.data() + APP_USE, field.data(), std::min<size_t>(field.size(), 512));
    return pvd;
}

// The values come in as text, so a case can put "1x" or "twenty" where a number belongs. The keys
// and their order stay fixed.
std::string writer_field(const std::string& md5, const std::string& skip, const std::string& sums,
                         const std::string& count) {
    return "ISO MD5SUM = " + md5 + ";SKIPSECTORS = " + skip +
           ";RHLISOSTATUS=1;FRAGMENT SUMS = " + sums + ";FRAGMENT COUNT = " + count +
           ";THIS IS NOT THE SAME AS RUNNING MD5SUM ON THIS ISO!!";
}

struct ParseCase {
    const char* name;
    std::string field;
    bool present;
    std::string why; // a word the reason must hold; "" when it must be empty
    uint32_t fragment_count = 0;
    uint32_t sectors = 672, be_sectors = 672; // the volume's size, in its two byte orders
};

TEST(ImplantedMd5Parse, FieldsAndWhatCannotBeUnderstood) {
    const std::string md5 = MD5_TEXT, sums = SUMS_TEXT;
    // Foreign or blank text and a field that cannot be understood both count as not present, but
    // only the second gives a reason. SKIPSECTORS has to be smaller than the volume, so 672 of 672
    // sectors is refused, as is 99999999999, which does not fit in 32 bits.
    const ParseCase cases[] = {
        {"the writer's form", writer_field(md5, "15", sums, "20"), true, "", 20},
        {"upper-case digits, no fragments",
         "ISO MD5SUM = 0E65AE7524077C8B59BCAC1F1EA8A97C;SKIPSECTORS = 0;RHLISOSTATUS=0;", true, ""},
        {"a count without sums", "ISO MD5SUM = " + md5 + ";SKIPSECTORS = 15;FRAGMENT COUNT = 20;",
         true, ""},
        {"a blank field", "", false, ""},
        {"some other text", "MADE BY SOMEONE=1;FOR SOMETHING", false, ""},
        {"a short MD5", writer_field(md5.substr(1), "15", sums, "20"), false, "MD5"},
        {"an MD5 with a letter past f", writer_field("g" + md5.substr(1), "15", sums, "20"), false,
         "MD5"},
        {"no SKIPSECTORS", "ISO MD5SUM = " + md5 + ";RHLISOSTATUS=0;", false, "SKIPSECTORS"},
        {"SKIPSECTORS not a number", writer_field(md5, "1x", sums, "20"), false, "SKIPSECTORS"},
        {"SKIPSECTORS negative", writer_field(md5, "-15", sums, "20"), false, "SKIPSECTORS"},
        {"SKIPSECTORS beyond any volume", writer_field(md5, "99999999999", sums, "20"), false,
         "SKIPSECTORS"},
        {"SKIPSECTORS the whole volume", writer_field(md5, "672", sums, "20"), false,
         "SKIPSECTORS"},
        {"FRAGMENT COUNT not a number", writer_field(md5, "15", sums, "twenty"), false,
         "FRAGMENT COUNT"},
        {"FRAGMENT SUMS not hex", writer_field(md5, "15", "xyz" + sums.substr(3), "20"), false,
         "FRAGMENT SUMS"},
        {"a key twice", "ISO MD5SUM = " + md5 + ";SKIPSECTORS = 15;SKIPSECTORS = 15;", false,
         "twice"},
        {"the two sizes differ", writer_field(md5, "15", sums, "20"), false, "size", 0, 672, 673},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImplantedMd5 implanted;
        // The old text shows whether the parser clears the reason itself; if it did not, the cases
        // with an empty reason would fail.
        std::string why = "left over";
        // The descriptor is a temporary that lives until the end of the full expression, so its
        // data pointer holds for this call and no longer.
        const bool present = implanted_md5_parse(
            descriptor(c.field, c.sectors, c.be_sectors).data(), implanted, why);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(implanted.present, c.present);
        if (c.why.empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
        if (!c.present) continue;
        EXPECT_EQ(implanted.fragment_count, c.fragment_count);
        EXPECT_EQ(implanted.volume_sectors, 672u);
        EXPECT_EQ(implanted.md5[0], 0x0e);
        EXPECT_EQ(implanted.md5[15], 0x7c);
    }

    ImplantedMd5 implanted;
    std::string why;
    ASSERT_TRUE(implanted_md5_parse(
        descriptor(writer_field(md5, "15", sums, "20"), 672, 672).data(), implanted, why));
    EXPECT_EQ(implanted.skip_sectors, 15u);
    EXPECT_EQ(implanted.fragment_sums, sums);
    EXPECT_TRUE(implanted.supported);
    // 672 sectors less the 15 skipped leaves 657, or 1345536 bytes from the start.
    EXPECT_EQ(implanted.covered_bytes(), 657u * SECTOR);

    std::vector<uint8_t> not_a_descriptor =
        descriptor(writer_field(md5, "15", sums, "20"), 672, 672);
    // Type 2 is not a primary descriptor. The object still holds the successful parse from above,
    // so the parser must also take back its present flag.
    not_a_descriptor[0] = 2;
    EXPECT_FALSE(implanted_md5_parse(not_a_descriptor.data(), implanted, why));
    EXPECT_FALSE(implanted.present);
    EXPECT_EQ(why, "");
}

// Images of `size` bytes of content, implanted by implantisomd5 and checked by checkisomd5.
class ImplantedMd5Image : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"xorriso", "implantisomd5", "checkisomd5"})
            if (find_on_path(tool).empty()) GTEST_SKIP() << "needs " << tool << " (isomd5sum)";
    }

    // The image's bytes, and the MD5 that implantisomd5 said it implanted ("" for none).
    std::string make(const std::string& name, uint64_t size, bool implant,
                     const std::vector<std::string>& implant_options = {}) {
        const std::string tree = dir.file(name + ".d");
        make_tree(tree, {{"DATA.BIN", "", size}, {"README.TXT", "an image to check"}});
        const std::string image = dir.file(name);
        // EXPECT here and below, because an ASSERT returns without a value and does not compile in
        // a function that returns a string.
        EXPECT_EQ(make_image(tree, image), "");
        implanted_md5 = "";
        if (implant) {
            std::vector<std::string> args = implant_options;
            args.push_back(image);
            RunResult r = run_program(find_on_path("implantisomd5"), args);
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            const size_t at = r.out.find("md5 = ");
            if (at != std::string::npos) implanted_md5 = r.out.substr(at + 6, 32);
        }
        return read_file(image);
    }

    // Works on a copy that each call overwrites, so the image made by the test keeps its bytes for
    // the next step.
    int checkisomd5(const std::string& bytes) {
        write_file(dir.file("check.iso"), bytes);
        return run_program(find_on_path("checkisomd5"), {dir.file("check.iso")}).exit_code;
    }

    TempDir dir;
    std::string implanted_md5;
};

ImplantedMd5 parse(const std::string& image, std::string* why = nullptr) {
    ImplantedMd5 implanted;
    std::string reason;
    // An image must reach byte 34816 to hold the whole descriptor. A shorter one yields a default
    // result and an empty reason.
    if (image.size() >= PVD_AT + SECTOR)
        implanted_md5_parse(reinterpret_cast<const uint8_t*>(image.data() + PVD_AT), implanted,
                            reason);
    if (why) *why = reason;
    return implanted;
}

Md5Outcome check(const ImplantedMd5& implanted, const std::string& bytes, size_t chunk) {
    ImplantedMd5Check check(implanted);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // The whole image is fed, also the skipped sectors at its end, which the checker has to leave
    // out by itself. The last chunk is cut to what remains. A chunk of 0 would never end the loop.
    for (size_t at = 0; at < bytes.size(); at += chunk)
        check.feed(data + at, std::min(chunk, bytes.size() - at));
    EXPECT_TRUE(check.complete());
    return check.finish();
}

TEST_F(ImplantedMd5Image, MatchesWhatTheToolsImplantAndCheckInChunksOfAnySize) {
    std::string image = make("plain.iso", 1000000, true);
    ASSERT_EQ(checkisomd5(image), 0);
    ImplantedMd5 implanted = parse(image);
    ASSERT_TRUE(implanted.present);
    EXPECT_FALSE(implanted.supported);
    EXPECT_EQ(implanted.fragment_count, 20u);
    EXPECT_LE(implanted.volume_sectors * SECTOR, image.size()); // xorriso pads after the volume
    // 7 bytes cuts sectors at odd places, 32769 is one byte more than a 32 KiB read, and the last
    // size gives everything in one feed. The outcome must not depend on the cuts.
    for (size_t chunk : {size_t(7), SECTOR, size_t(32769), image.size()}) {
        SCOPED_TRACE(chunk);
        Md5Outcome o = check(implanted, image, chunk);
        EXPECT_EQ(o.verdict, Md5Verdict::matched);
        EXPECT_EQ(o.expected_hex, implanted_md5);
        EXPECT_EQ(o.found_hex, implanted_md5);
        EXPECT_EQ(o.first_bad_fragment, 0u);
        EXPECT_EQ(o.fragments_checked, 20u);
    }

    // Implanted again over the first: the options the writer has.
    std::vector<std::string> args = {"--supported-iso", "--force", dir.file("plain.iso")};
    ASSERT_EQ(run_program(find_on_path("implantisomd5"), args).exit_code, 0);
    // The tool writes into the file itself, so the bytes and the parsed field from before are out
    // of date.
    image = read_file(dir.file("plain.iso"));
    ASSERT_EQ(checkisomd5(image), 0);
    implanted = parse(image);
    EXPECT_TRUE(implanted.supported);
    // Only the verdict is compared: this run of the tool bypassed make(), so implanted_md5 was not
    // refreshed.
    EXPECT_EQ(check(implanted, image, 65536).verdict, Md5Verdict::matched);
}

TEST_F(ImplantedMd5Image, ASpoiltByteDiffersWhereTheSumCoversIt) {
    const std::string image = make("spoilt.iso", 1000000, true);
    const ImplantedMd5 implanted = parse(image);
    ASSERT_TRUE(implanted.present);
    const size_t covered = implanted.covered_bytes();
    // 20 fragments divide the covered bytes into 21 parts, the last of which has no fragment sum.
    // With 1050000 bytes covered a part would be 50000.
    const size_t part = covered / (implanted.fragment_count + 1);
    // The bound is 49152 bytes. Even a previous sum running two whole reads, 65536 bytes, past the
    // start of its part would end before a byte 16384 into the next one.
    ASSERT_GT(part, 3 * 32768u / 2); // half a read into a part lies past the previous sum
    struct Spoil {
        const char* name;
        size_t at;
        Md5Verdict verdict;
        uint32_t first_bad_fragment;
    };
    // Fragments count from 1, and 0 means that none was found bad. The application-use field is
    // left out of the sum, as it holds the sum itself, so a change in its last byte still matches.
    // The last byte summed lies after the last fragment's sum, so only the whole sum notices it.
    const Spoil spoils[] = {
        {"the system area", 100, Md5Verdict::differs, 1},
        {"the descriptor's volume name", PVD_AT + 40, Md5Verdict::differs, 1},
        {"the application-use field past the text", PVD_AT + APP_USE + 511, Md5Verdict::matched, 0},
        // Half a read into a part: past the end of the previous part's sum, before this one's.
        {"ten parts in", 10 * part + 16384, Md5Verdict::differs, 10},
        {"eleven parts in", 11 * part + 16384, Md5Verdict::differs, 11},
        {"the last byte summed, after the last fragment's sum", covered - 1, Md5Verdict::differs,
         0},
        {"the first byte skipped", covered, Md5Verdict::matched, 0},
        {"the last byte", image.size() - 1, Md5Verdict::matched, 0},
    };
    for (const Spoil& s : spoils) {
        SCOPED_TRACE(s.name);
        std::string copy = image;
        // Flipping one bit changes the byte whatever it held, and the fresh copy keeps the spoils
        // from adding up.
        copy[s.at] = char(copy[s.at] ^ 0x40);
        EXPECT_EQ(checkisomd5(copy), s.verdict == Md5Verdict::matched ? 0 : 1);
        Md5Outcome o = check(parse(copy), copy, 40000);
        EXPECT_EQ(o.verdict, s.verdict);
        EXPECT_EQ(o.expected_hex, implanted_md5);
        EXPECT_EQ(o.first_bad_fragment, s.first_bad_fragment);
        if (o.first_bad_fragment != 0) {
            EXPECT_GT(o.bad_fragment_end, s.at);
        }
        if (s.verdict == Md5Verdict::differs) {
            EXPECT_NE(o.found_hex, o.expected_hex);
        }
    }
}

TEST_F(ImplantedMd5Image, ShortFeedIsIncompleteAndKeepsABadFragmentAlreadySeen) {
    std::string image = make("short.iso", 1000000, true);
    const ImplantedMd5 implanted = parse(image);
    ASSERT_TRUE(implanted.present);
    const size_t covered = implanted.covered_bytes();
    image[200] = char(image[200] ^ 1);
    ImplantedMd5Check check(implanted);
    // One byte short of the range leaves the whole sum unknown, hence no found_hex. Byte 200 lies
    // in the first fragment, whose sum was complete long before, so that mismatch is still
    // reported.
    check.feed(reinterpret_cast<const uint8_t*>(image.data()), covered - 1);
    EXPECT_FALSE(check.complete());
    Md5Outcome o = check.finish();
    EXPECT_EQ(o.verdict, Md5Verdict::incomplete);
    EXPECT_EQ(o.expected_hex, implanted_md5);
    EXPECT_EQ(o.found_hex, "");
    EXPECT_EQ(o.first_bad_fragment, 1u);
}

TEST_F(ImplantedMd5Image, NoneImplantedOrTheFieldSpoilt) {
    std::string image = make("none.iso", 1000000, false);
    std::string why = "left over";
    EXPECT_FALSE(parse(image, &why).present);
    EXPECT_EQ(why, "");
    EXPECT_EQ(checkisomd5(image), 1);

    image = make("text.iso", 1000000, true);
    // The label is 13 characters, which puts the first digit at 32768 + 883 + 13 = 33664.
    const size_t md5_at = PVD_AT + APP_USE + std::string("ISO MD5SUM = ").size();
    ASSERT_EQ(image.substr(md5_at, 32), implanted_md5);
    // A fragment sum changed: the whole sum cannot see it, the fragment sums do.
    std::string changed = image;
    // 16 characters of label, then three digits for each of the first four fragments, lead to the
    // first digit of the fifth.
    const size_t sums_at = changed.find("FRAGMENT SUMS = ", PVD_AT) + 16 + 4 * 3;
    ASSERT_LT(sums_at, PVD_AT + APP_USE + 512);
    // The new character is another hex digit, so the field still parses and the difference is left
    // for the check to find.
    changed[sums_at] = changed[sums_at] == '0' ? '1' : '0';
    EXPECT_EQ(checkisomd5(changed), 1);
    Md5Outcome o = check(parse(changed), changed, 32768);
    EXPECT_EQ(o.verdict, Md5Verdict::differs);
    EXPECT_EQ(o.found_hex, implanted_md5);
    EXPECT_EQ(o.first_bad_fragment, 5u);

    image[md5_at + 3] = 'z';
    EXPECT_FALSE(parse(image, &why).present);
    EXPECT_NE(why, "");
    EXPECT_EQ(checkisomd5(image), 1);
}

// Under 21 reads of 32 KiB the fragments are shorter than a read: the writer skips some and
// writes the rest one after another, which checkisomd5 itself misreads (it may fail such an
// image); the check takes the sums in the order written.
TEST_F(ImplantedMd5Image, FragmentsShorterThanARead) {
    // The 300000 bytes of content are well under the 688128 that 21 reads come to; the length of
    // the sums, asserted below, confirms that fragments were left out.
    const std::string image = make("small.iso", 300000, true);
    const ImplantedMd5 implanted = parse(image);
    ASSERT_TRUE(implanted.present);
    ASSERT_LT(implanted.fragment_sums.size(), 60u);
    Md5Outcome o = check(implanted, image, 4096);
    EXPECT_EQ(o.verdict, Md5Verdict::matched);
    EXPECT_EQ(o.first_bad_fragment, 0u);
    // Each fragment has three digits, so this holds only if every sum written was also checked.
    EXPECT_EQ(o.fragments_checked * 3, implanted.fragment_sums.size());
}

} // namespace
