/*
 * The tests install a scripted host with cd_set_host, call the cd_ functions and check what they
 * return, what they leave in the global state and what reached the host. Answers are queued in
 * host.answers before a call, and the requests as sent are read from host.sent after it. The drive
 * number, status and request flag are globals, so many tests first store stale values there to
 * show which calls write them and which leave them alone. The checksum table at the end needs no
 * host and so no fixture.
 */
#include "cdrom/cd_drive.h"

#include "platform/cd_linux.h"
#include "tests/support/scripted_cd_host.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Header = std::array<uint8_t, REQ_SIZE>;

// The header that every request must carry: only the command code and the transfer count vary.
Header expected_header(uint8_t command, uint16_t count) {
    // The count goes out low byte first: a count of 7 gives the bytes 7, 0. The first byte, 26, is
    // also the number of bytes listed here. The two status bytes are 0, so comparing a whole
    // header also shows that no status of an earlier request was sent along.
    return {26,
            0,
            command,
            0,
            0, // length, subunit, command, status
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0, // reserved
            0, // media descriptor
            0x00,
            0x00,
            0xFF,
            0xFF, // the block-beside stand-in FFFF:0000
            uint8_t(count),
            uint8_t(count >> 8),
            0,
            0, // count, starting sector
            0,
            0,
            0,
            0}; // volume ID address
}

class CdDrive : public ::testing::Test {
  protected:
    // The driver state is global and outlives a test, so each test has to start from zeros.
    // Without this a cd_present of 1 left by one test would still be 1 in the next, because
    // cd_init does not clear it.
    void SetUp() override {
        cd_drive_count = 0;
        cd_drive = 0;
        cd_drive_letter = '\0';
        cd_present = 0;
        cd_version = {};
        cd_status = 0;
        cd_request_flag = 0;
        cd_set_host(&host);
    }
    // The library holds a pointer to the fixture's host, which is destroyed right after this, so
    // the pointer has to be dropped here.
    void TearDown() override { cd_set_host(nullptr); }

    ScriptedCdHost host;
};

TEST_F(CdDrive, LibraryVersionText) {
    EXPECT_STREQ(cd_lib_version(), "\xFE Ostrel lib version 0.1.6 \xFE");
}

// The cast gives null unless the installed object really is a LinuxCdHost, so this checks the
// layer that is in force after a null host, not just that there is one.
TEST_F(CdDrive, DefaultLayerIsLinux) {
    cd_set_host(nullptr);
    EXPECT_NE(dynamic_cast<LinuxCdHost*>(&cd_host()), nullptr);
    cd_set_host(&host);
    EXPECT_EQ(&cd_host(), &host);
}

// The answers are 16 bits wide and the wanted values 8, which is what lets a row check the
// narrowing.
struct DetectCase {
    const char* name;
    bool installed;
    uint16_t count, first; // as the extensions answer
    char letter;
    uint8_t drive_count, drive, present;
};

// The letter is 'A' plus the low byte of the first drive number, and the count is cut to its low
// byte too: 0x0104 gives 4 and 'E', 0x0102 gives 2. Presence depends on the count and not on the
// extensions alone: the last row has them installed and gets the letter 'D', yet cd_present stays
// 0.
TEST_F(CdDrive, DetectAndInit) {
    const DetectCase cases[] = {
        {"absent", false, 0, 0, 'A', 0, 0, 0},
        {"three from D", true, 3, 3, 'D', 3, 3, 1},
        {"one at Z", true, 1, 25, 'Z', 1, 25, 1},
        {"low bytes only", true, 0x0102, 0x0104, 'E', 2, 4, 1},
        {"installed, no drive", true, 0, 3, 'D', 0, 3, 0},
    };
    for (const DetectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each row starts the call counters at 0, so the counts below belong to
        // this row alone.
        ScriptedCdHost h;
        h.installed = c.installed;
        h.drive_count = c.count;
        h.first_drive = c.first;
        h.reports_version = true;
        h.major = 2;
        h.minor = 21;
        cd_set_host(&h);

        cd_drive = 9; // stale values that detection must overwrite
        cd_drive_count = 9;
        EXPECT_EQ(cd_detect(), c.letter);
        EXPECT_EQ(cd_drive_count, c.drive_count);
        EXPECT_EQ(cd_drive, c.drive);

        cd_present = 0;
        // Marker values: cd_init must replace them when a drive is present and leave them as they
        // are when none is.
        cd_version = {7, 7, 7, "UNTOUCHED"};
        cd_drive_letter = '?';
        cd_init();
        EXPECT_EQ(cd_drive_letter, c.letter);
        EXPECT_EQ(cd_present, c.present);
        // One check comes from the direct cd_detect call and one from cd_init, so cd_init asks
        // exactly once.
        EXPECT_EQ(h.install_checks, 2);
        if (c.present) {
            EXPECT_EQ(h.version_calls, 1);
            EXPECT_EQ(cd_version.major, 2);
            EXPECT_EQ(cd_version.minor, 21);
        } else {
            EXPECT_EQ(h.version_calls, 0);
            EXPECT_EQ(cd_version.major, 7);
            EXPECT_STREQ(cd_version.note, "UNTOUCHED");
        }
        EXPECT_TRUE(h.sent.empty());
    }
}

// The second cd_init finds no extensions and resets letter and count to 'A' and 0, but cd_present
// keeps its 1. Code that wants a new answer has to clear cd_present before calling cd_init, as
// DetectAndInit does.
TEST_F(CdDrive, PresentIsNeverCleared) {
    host.installed = true;
    host.drive_count = 1;
    host.first_drive = 3;
    cd_init();
    ASSERT_EQ(cd_present, 1);
    host.installed = false;
    cd_init();
    EXPECT_EQ(cd_present, 1);
    EXPECT_EQ(cd_drive_letter, 'A');
    EXPECT_EQ(cd_drive_count, 0);
}

struct VersionCase {
    bool reports;
    uint8_t major, minor;
    uint8_t want_major, want_minor;
    const char* note;
};

// A version of 0.0 is replaced by 2.0 with a note, whether the host reported those zeros or
// reported nothing. Version 0.5 passes through unchanged, so a major number of 0 alone is not
// enough.
TEST_F(CdDrive, GetVersion) {
    const VersionCase cases[] = {
        {true, 2, 21, 2, 21, ""},
        {true, 2, 23, 2, 23, ""},
        {true, 2, 0, 2, 0, ""},
        {true, 0, 5, 0, 5, ""}, // only both numbers 0 mean "too old to tell"
        {true, 0, 0, 2, 0, "(early than)"},
        {false, 0, 0, 2, 0, "(early than)"},
    };
    for (const VersionCase& c : cases) {
        host.reports_version = c.reports;
        host.major = c.major;
        host.minor = c.minor;
        CdVersion v = {9, 9, 9, "(early than)"};
        // An empty note in these rows shows that the call cleared the old text. The 0.5 row starts
        // with the other text and has to lose it too.
        if (c.reports && c.major) std::strcpy(v.note, "STALE");
        cd_get_version(&v);
        EXPECT_EQ(v.major, c.want_major) << int(c.major) << "." << int(c.minor);
        EXPECT_EQ(v.minor, c.want_minor) << int(c.major) << "." << int(c.minor);
        EXPECT_EQ(v.revision, 0);
        EXPECT_STREQ(v.note, c.note);
    }
}

// The block is what must reach the driver, and its size is also the transfer count wanted in the
// header.
struct WrapperCase {
    const char* name;
    uint16_t (*call)();
    std::vector<uint8_t> block;
};

// The first byte selects the operation. Lock and unlock share the code 1 and differ in the second
// byte.
const WrapperCase OUTPUT_WRAPPERS[] = {
    {"eject", cd_eject, {0}},
    {"lock door", cd_lock_door, {1, 1}},
    {"unlock door", cd_unlock_door, {1, 0}},
    {"reset", cd_reset, {2}},
    {"close tray", cd_close_tray, {5}},
};

TEST_F(CdDrive, OutputRequestsAsSent) {
    cd_drive = 3;
    int n = 0;
    for (const WrapperCase& w : OUTPUT_WRAPPERS) {
        SCOPED_TRACE(w.name);
        // An answer is the status, the bytes to write and the offset in the block where they go.
        host.answers.push_back({0x0100, {}, 1});
        // Set beforehand, so that the 0 checked below can only come from the call.
        cd_request_flag = 1;
        EXPECT_EQ(w.call(), 0x0100);
        // This has to be an assertion that stops the test, since back() on an empty vector is
        // undefined.
        ASSERT_EQ(host.sent.size(), size_t(n + 1));
        const ScriptedCdHost::Sent& s = host.sent.back();
        EXPECT_EQ(s.drive, 3);
        EXPECT_EQ(s.header, expected_header(REQ_IOCTL_OUTPUT, uint16_t(w.block.size())));
        EXPECT_EQ(s.block, w.block);
        EXPECT_EQ(s.pauses_before, n); // the pause follows the call
        EXPECT_EQ(host.pauses, n + 1);
        EXPECT_EQ(cd_status, 0x0100);
        EXPECT_EQ(cd_request_flag, 0);
        ++n;
    }
}

// Each wrapper gets a code of its own, 0x8101 up to 0x8105, so a status left over from the wrapper
// before cannot pass for the new one.
TEST_F(CdDrive, FailedRequestsUpdateTheStatusAndAreReturned) {
    uint16_t code = 0x8100;
    for (const WrapperCase& w : OUTPUT_WRAPPERS) {
        SCOPED_TRACE(w.name);
        ++code;
        host.answers.push_back({code, {}, 1});
        cd_request_flag = 1;
        EXPECT_EQ(w.call(), code);
        EXPECT_EQ(cd_status, code);
        EXPECT_EQ(cd_request_flag, 0);
    }
}

TEST_F(CdDrive, HeaderIsRebuiltForEveryRequest) {
    // A failed request leaves its status in the header; nothing answers the next one, whose
    // status must then read 0 again.
    host.answers.push_back({0x8102, {}, 1});
    EXPECT_EQ(cd_eject(), 0x8102);
    cd_request_flag = 1;
    EXPECT_EQ(cd_eject(), 0);
    EXPECT_EQ(cd_status, 0);
    EXPECT_EQ(cd_request_flag, 0);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1].header, expected_header(REQ_IOCTL_OUTPUT, 1));
    EXPECT_EQ(host.pauses, 2); // the pause comes whether or not anyone answered
}

// The count follows the size argument and not the array: the second call passes 3 of the 7 bytes,
// and only 0x0A, 1, 2 are sent.
TEST_F(CdDrive, PlainIoctlCallsTakeAnyBlock) {
    cd_drive = 4;
    uint8_t block[7] = {0x0A, 1, 2, 3, 4, 5, 6};
    host.answers.push_back({0x0100, {0xEE, 0xDD}, 5});
    EXPECT_EQ(cd_ioctl_input(block, sizeof block), 0x0100);
    host.answers.push_back({0x8103, {}, 1});
    EXPECT_EQ(cd_ioctl_output(block, 3), 0x8103);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[0].header, expected_header(REQ_IOCTL_INPUT, 7));
    // The host records the block before it writes its answer, so 5 and 6 are still here although
    // the caller's block ends up with 0xEE and 0xDD in those places.
    EXPECT_EQ(host.sent[0].block, std::vector<uint8_t>({0x0A, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(host.sent[1].header, expected_header(REQ_IOCTL_OUTPUT, 3));
    EXPECT_EQ(host.sent[1].block, std::vector<uint8_t>({0x0A, 1, 2}));
    EXPECT_EQ(host.sent[1].drive, 4);
    // What the driver wrote stays in the caller's block.
    EXPECT_EQ(block[5], 0xEE);
    EXPECT_EQ(block[6], 0xDD);
    EXPECT_EQ(cd_status, 0x8103);
}

// The four bytes after the code are read low byte first, so 01 02 03 84 becomes 0x84030201. The
// top bit is set on purpose: the result must stay unsigned.
TEST_F(CdDrive, DeviceStatus) {
    host.answers.push_back({0x0100, {0x01, 0x02, 0x03, 0x84}, 1});
    cd_request_flag = 1;
    EXPECT_EQ(cd_device_status(), 0x84030201u);
    EXPECT_EQ(cd_status, 0x0100);
    EXPECT_EQ(cd_request_flag, 0);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].header, expected_header(REQ_IOCTL_INPUT, 5));
    // The status bytes go out as zeros, so a driver that writes none leaves 0.
    EXPECT_EQ(host.sent[0].block, std::vector<uint8_t>({6, 0, 0, 0, 0}));
    EXPECT_EQ(host.pauses, 1);
}

// Zero is returned both for a failed request and for one without an answer. In the first case
// cd_status tells the caller so; in the second it is 0 as well.
TEST_F(CdDrive, FailedDeviceStatusGivesZero) {
    // A successful status first, so the stack may hold its bytes.
    host.answers.push_back({0x0100, {0xFF, 0xFF, 0xFF, 0xFF}, 1});
    EXPECT_EQ(cd_device_status(), 0xFFFFFFFFu);
    host.answers.push_back({0x8102, {}, 1}); // drive not ready, nothing written
    EXPECT_EQ(cd_device_status(), 0u);
    EXPECT_EQ(cd_status, 0x8102);
    EXPECT_EQ(cd_device_status(), 0u); // nothing answers at all
    EXPECT_EQ(cd_status, 0);
    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(host.sent[2].block, std::vector<uint8_t>({6, 0, 0, 0, 0}));
}

// The result is 0 when the host's read succeeds, otherwise the low byte of the host's code: 0x0115
// comes back as 0x15. The values stored in cd_status and cd_request_flag must survive all six
// reads, because this path sends no device request.
TEST_F(CdDrive, ReadVtoc) {
    cd_drive = 3;
    cd_status = 0x1234;
    cd_request_flag = 1;
    for (uint16_t type : {0, 1, 2, 0xFF}) { // success whatever the descriptor's type
        host.vtoc_bytes.assign(CD_SECTOR_SIZE, uint8_t(type));
        host.vtoc_result = type;
        std::vector<uint8_t> buffer(CD_SECTOR_SIZE, 0xAA);
        EXPECT_EQ(cd_read_vtoc(buffer.data()), 0) << type;
        EXPECT_EQ(buffer, host.vtoc_bytes);
    }
    host.vtoc_ok = false;
    host.vtoc_result = 0x0115; // only the low byte comes back
    std::vector<uint8_t> buffer(CD_SECTOR_SIZE);
    EXPECT_EQ(cd_read_vtoc(buffer.data()), 0x15);
    host.vtoc_result = 0x000F;
    EXPECT_EQ(cd_read_vtoc(buffer.data()), 0x0F);

    ASSERT_EQ(host.vtoc_reads.size(), 6u);
    for (const ScriptedCdHost::VtocRead& r : host.vtoc_reads) {
        EXPECT_EQ(r.drive, 3);
        EXPECT_EQ(r.index, 0);
    }
    // No wait, no request state.
    EXPECT_EQ(host.pauses, 0);
    EXPECT_EQ(cd_status, 0x1234);
    EXPECT_EQ(cd_request_flag, 1);
}

struct ChecksumCase {
    const char* name;
    std::vector<std::pair<size_t, uint8_t>> bytes; // offsets and values; the rest is fill
    uint8_t fill;
    uint32_t sum;
};

// The expected sums follow from a sector of 1024 little-endian words, where the sum is rotated
// left by one bit before each word is added. The first word is thus rotated 1023 times, which is
// 31 modulo 32: its bit 0 ends in bit 31, and its bit 15 in bit 14 (46 - 32), or 0x4000. Only the
// all-FF row has more than one word that is not zero. An exclusive or would give 0 there, since
// 512 words, an even number, would hit each bit.
TEST(CdSectorChecksum, Table) {
    const ChecksumCase cases[] = {
        {"all zero", {}, 0x00, 0x00000000},
        {"first byte 1", {{0, 1}}, 0x00, 0x80000000},
        {"second byte 1", {{1, 1}}, 0x00, 0x00000080},
        {"last two bytes FF", {{2046, 0xFF}, {2047, 0xFF}}, 0x00, 0x0000FFFF},
        {"all FF", {}, 0xFF, 0x7FFFFFF0},
        // The high bit of the first word comes round again: a rotation, not a shift.
        {"first word 8000h", {{1, 0x80}}, 0x00, 0x00004000},
        {"last word 1", {{2046, 1}}, 0x00, 0x00000001},
        {"second-last word 1", {{2044, 1}}, 0x00, 0x00000002},
    };
    for (const ChecksumCase& c : cases) {
        std::vector<uint8_t> sector(CD_SECTOR_SIZE, c.fill);
        for (auto [at, value] : c.bytes) sector[at] = value;
        EXPECT_EQ(cd_sector_checksum(sector.data()), c.sum) << c.name;
    }
}

} // namespace
