/*
 * An ISO image made with xorriso is read through LinuxCdHost, both directly and behind the cd_
 * functions, and the texts given to xorriso must come back from the descriptor, the report and the
 * date formatter. The later tests use a path that does not exist and images that are too short, to
 * pin the error codes. A host here is a local object of its test, so a test that installs one has
 * to end with cd_set_host(nullptr), in TearDown or in its own last line.
 */
#include "platform/cd_linux.h"

#include "app/report.h"
#include "cdrom/cd_drive.h"
#include "cdrom/volume_date.h"
#include "platform/le.h"
#include "tests/support/disc_tree.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char LABEL[] = "DRAVIK TEST 01";
const char MAKER[] = "LAB BENCH 7";
const char CREATED[] = "2024010203040567"; // 2 Jan 2024 03:04:05.67, as the 16 date digits

class LinuxCdImage : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string xorriso = find_on_path("xorriso");
        // A skip in SetUp also keeps the test body from running, so the tests can use the image
        // without asking whether it was made.
        if (xorriso.empty()) GTEST_SKIP() << "xorriso is not installed";
        write_file(dir.file("README.TXT"), "a file on the disc\n");
        image = dir.file("disc.iso");
        // "uuid" sets the creation date literally, in GMT, with its hundredths.
        RunResult r = run_program(xorriso, {"-outdev", image, "-volid", LABEL, "-preparer_id",
                                            MAKER, "-volume_date", "uuid", CREATED, "-map",
                                            dir.file("README.TXT"), "/README.TXT"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    void TearDown() override { cd_set_host(nullptr); }

    TempDir dir;
    std::string image;
};

TEST_F(LinuxCdImage, ReadsTheFirstVolumeDescriptorOfAnImage) {
    LinuxCdHost host(image);
    uint16_t count = 0, first = 0;
    host.install_check(count, first);
    EXPECT_EQ(count, 1);
    // The host reports its one drive under a fixed number. It is 3, as the read below and the
    // letter 'D' in the next test show.
    EXPECT_EQ(first, LinuxCdHost::FIRST_DRIVE);

    std::vector<uint8_t> pvd(CD_SECTOR_SIZE, 0xAA);
    uint16_t result = 0;
    ASSERT_TRUE(host.read_vtoc(3, 0, pvd.data(), result)) << result;
    // On success the result carries the descriptor's type; on failure the same variable holds an
    // error code.
    EXPECT_EQ(result, 1); // a primary volume descriptor
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // "CD001" would become part of the \x01.
    EXPECT_EQ(std::string(pvd.begin(), pvd.begin() + 6), std::string("\x01"
                                                                     "CD001"));

    // The descriptor as a result file holds it, and the card as the report writes it.
    ResultFileWriter w;
    std::copy(pvd.begin(), pvd.end(), w.header.bytes + HDR_VOLUME_DESCRIPTOR);
    std::string log = dir.file("card.log");
    write_report(w.header, -1, LOG_CARD_ONLY, log.c_str());
    std::string report = read_file(log);
    // The log is written in code page 437 with CR LF line ends, so the expected text is converted
    // the same way before the search.
    EXPECT_NE(report.find(crlf(cp437(" │   Label:         [" + std::string(LABEL) + "]\n"))),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(crlf(cp437(" │   CD-ROM maker:  [" + std::string(MAKER) + "]\n"))),
              std::string::npos)
        << report;
    char date[VOLUME_DATE_TEXT_SIZE];
    // The expected date comes from the formatter and not from a literal, so this check does not
    // depend on a date format.
    volume_date_text(date, header_pvd_field(w.header, PVD_CREATION_DATE));
    EXPECT_NE(report.find(crlf(cp437(" │   Creation date: " + std::string(date) + "\n"))),
              std::string::npos)
        << report;

    // With the built-in settings the date reads back exactly as given.
    EXPECT_STREQ(volume_date_text_for(date, pvd.data() + PVD_CREATION_DATE, nullptr),
                 "02-01-2024 03:04:05,67");
}

TEST_F(LinuxCdImage, DriveServicesOverAnImage) {
    LinuxCdHost host(image);
    cd_set_host(&host);
    // cd_init sets this flag but does not clear it, so a 1 from an earlier test would make the
    // check below meaningless.
    cd_present = 0;
    cd_init();
    EXPECT_EQ(cd_drive_letter, 'D');
    EXPECT_EQ(cd_drive_count, 1);
    EXPECT_EQ(cd_present, 1);
    EXPECT_EQ(cd_version.major, 2);
    EXPECT_EQ(cd_version.minor, 23);
    EXPECT_STREQ(cd_version.note, "");

    std::vector<uint8_t> pvd(CD_SECTOR_SIZE);
    EXPECT_EQ(cd_read_vtoc(pvd.data()), 0);
    // LABEL is 14 characters long. The length is given because the field has no terminating zero
    // to stop at.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pvd.data()) + PVD_VOLUME_ID, 14), LABEL);

    // An image file takes no device request: "Unknown command".
    EXPECT_EQ(cd_eject(), 0x8103);
    EXPECT_EQ(cd_lock_door(), 0x8103);
    EXPECT_EQ(cd_device_status(), 0u);
    EXPECT_EQ(cd_status, 0x8103);
}

// Detection does not notice that the path is missing; the first real access does. The two ways in
// report it differently: the sector read gives 15, a device request gives 0x8101, where an image
// file gives 0x8103.
TEST(LinuxCdHost, MissingDevice) {
    LinuxCdHost host("/nonexistent-dravik-dir/sr7");
    cd_set_host(&host);
    cd_init();
    EXPECT_EQ(cd_drive_letter, 'D'); // a named device counts as the one drive

    std::vector<uint8_t> buffer(CD_SECTOR_SIZE);
    EXPECT_EQ(cd_read_vtoc(buffer.data()), 15); // invalid drive
    cd_request_flag = 1;
    EXPECT_EQ(cd_close_tray(), 0x8101); // "Unknown unit"
    EXPECT_EQ(cd_request_flag, 0);
    EXPECT_EQ(cd_reset(), 0x8101);
    EXPECT_EQ(cd_device_status(), 0u);
    EXPECT_EQ(cd_status, 0x8101);
    // There is no fixture here to do this, and the host is about to go out of scope.
    cd_set_host(nullptr);
}

// The numbers 2 and 4 lie on both sides of the one drive, 3. The sector read reports them as
// invalid, but a device request leaves the status at 0 and not at the 0x8101 that the missing
// device itself would give.
TEST(LinuxCdHost, DriveNumbersOtherThanTheDrive) {
    LinuxCdHost host("/nonexistent-dravik-dir/sr7");
    std::vector<uint8_t> buffer(CD_SECTOR_SIZE);
    uint16_t result = 0;
    EXPECT_FALSE(host.read_vtoc(2, 0, buffer.data(), result));
    EXPECT_EQ(result, 15);
    EXPECT_FALSE(host.read_vtoc(4, 0, buffer.data(), result));
    EXPECT_EQ(result, 15);

    // A request for a drive that is not there gets no answer: the header stays as sent.
    uint8_t header[REQ_SIZE] = {26, 0, REQ_IOCTL_OUTPUT};
    put_u16(header + REQ_COUNT, 1);
    uint8_t block[1] = {0};
    host.send_request(4, header, block);
    EXPECT_EQ(get_u16(header + REQ_STATUS), 0);
}

TEST(LinuxCdHost, ShortImageIsAReadFault) {
    TempDir dir;
    struct Case {
        size_t size;
        uint16_t code;
    };
    // Sector 16 starts at byte 32768, so the second image holds only 100 of the descriptor's 2048
    // bytes. A partial sector counts as the same fault as an empty file.
    for (Case c : {Case{0, 30}, Case{16 * 2048 + 100, 30}}) {
        std::string path = dir.file("short.iso");
        write_file(path, std::string(c.size, '\x01'));
        LinuxCdHost host(path);
        std::vector<uint8_t> buffer(CD_SECTOR_SIZE);
        uint16_t result = 0;
        EXPECT_FALSE(host.read_vtoc(3, 0, buffer.data(), result)) << c.size;
        EXPECT_EQ(result, c.code) << c.size;
    }
}

} // namespace
