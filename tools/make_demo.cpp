// make_demo: writes the demo result file of examples/ the way the suite's tester does: the
// header, one appended record per file, then the outcome of each test rewritten into its flags.
//
// usage: make_demo OUT.DR2

#include "platform/file.h"
#include "platform/le.h"
#include "result/record.h"
#include "result/result_file.h"

#include <cstdio>
#include <cstring>

namespace {

struct DemoFile {
    const char* dir;
    const char* name;
    int32_t size;
    uint16_t flags; // the outcome the test found
};

// A dozen files: most pass, some fail for different reasons, the drive is lost at one, and the
// test stopped at the last.
const DemoFile DEMO_FILES[] = {
    {"D:\\", "README.TXT", 1024, FR_TESTED},
    {"D:\\", "SETUP.EXE", 187392, FR_TESTED},
    {"D:\\DATA", "BIG.DAT", 4928307, FR_TESTED | FR_BAD | 11}, // read fault
    {"D:\\DATA", "LOCKED.DAT", 512, FR_TESTED | FR_BAD | FR_NOT_OPEN},
    {"D:\\DATA", "TABLES.IDX", 65536, FR_TESTED},
    {"D:\\DATA\\MAPS", "EUROPE.MAP", 1362944, FR_TESTED},
    {"D:\\DATA\\MAPS", "ASIA.MAP", 2097152, FR_TESTED | FR_BAD | 8}, // sector not found
    {"D:\\DATA\\MAPS", "NEXT.DAT", 69632, FR_TESTED | FR_BAD | FR_DRIVE_LOST | 2},
    {"D:\\DOCS", "MANUAL.DOC", 245760, FR_TESTED},
    {"D:\\DOCS", "LICENSE.TXT", 3172, FR_TESTED},
    {"D:\\SOUND", "INTRO.WAV", 5347328, FR_TESTED},
    {"D:\\SOUND", "LAST.WAV", 2048, FR_TESTED | FR_STOPPED},
};

void put_time(uint8_t* field, uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths) {
    field[TIME_MINUTE] = minute;
    field[TIME_HOUR] = hour;
    field[TIME_HUNDREDTHS] = hundredths;
    field[TIME_SECOND] = second;
}

void put_text(uint8_t* field, size_t size, const char* text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::strlen(text));
}

ResultHeader demo_header() {
    ResultHeader h{};
    put_u32(h.bytes + HDR_VERSION, RESULT_VERSION);
    put_time(h.bytes + HDR_START_TIME, 9, 5, 7, 33);
    put_time(h.bytes + HDR_END_TIME, 9, 12, 45, 10);
    uint8_t* pvd = h.bytes + HDR_VOLUME_DESCRIPTOR;
    pvd[0] = 1; // primary volume descriptor, "CD001", version 1
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    put_text(pvd + PVD_VOLUME_ID, PVD_VOLUME_ID_SIZE, "DEMO_DISC");
    put_text(pvd + PVD_PREPARER_ID, PVD_PREPARER_ID_SIZE, "DEMO DISC WORKS");
    std::memcpy(pvd + PVD_CREATION_DATE, "1999120314302512", 16);
    pvd[PVD_CREATION_DATE + 16] = 4; // GMT+1, in 15-minute units
    h.bytes[HDR_SCAN_FINISHED] = 1;

    int32_t check_size = 0, ok = 0, ok_size = 0, bad = 0, bad_size = 0, not_open = 0,
            not_open_size = 0, checked = 0, total = 0;
    for (const DemoFile& f : DEMO_FILES) {
        total += f.size;
        if (f.flags & FR_STOPPED) continue;
        ++checked;
        check_size += f.size;
        if (!(f.flags & FR_BAD)) {
            ++ok;
            ok_size += f.size;
        } else if (f.flags & FR_NOT_OPEN) {
            ++not_open;
            not_open_size += f.size;
        } else {
            ++bad;
            bad_size += f.size;
        }
    }
    put_i32(h.bytes + HDR_FILE_COUNT, int32_t(sizeof DEMO_FILES / sizeof DEMO_FILES[0]));
    put_i32(h.bytes + HDR_DIR_COUNT, 5);
    put_i32(h.bytes + HDR_TOTAL_SIZE, total);
    put_i32(h.bytes + HDR_CHECK_FILE_COUNT, checked);
    put_i32(h.bytes + HDR_CHECK_SIZE, check_size);
    put_i32(h.bytes + HDR_OK_COUNT, ok);
    put_i32(h.bytes + HDR_OK_SIZE, ok_size);
    put_i32(h.bytes + HDR_BAD_COUNT, bad);
    put_i32(h.bytes + HDR_BAD_SIZE, bad_size);
    put_i32(h.bytes + HDR_NOT_OPEN_COUNT, not_open);
    put_i32(h.bytes + HDR_NOT_OPEN_SIZE, not_open_size);
    return h;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo OUT.DR2\n");
        return 2;
    }
    int fd = file_create(argv[1]);
    if (fd < 0) {
        std::fprintf(stderr, "make_demo: cannot create %s\n", argv[1]);
        return 1;
    }
    ResultHeader header = demo_header();
    bool ok = file_write(fd, header.bytes, RESULT_HEADER_SIZE);

    FileRecord scratch{};
    for (const DemoFile& f : DEMO_FILES)
        record_append(&scratch, f.dir, uint16_t(std::strlen(f.dir)), f.name, f.size, fd);

    // The tester records each outcome by rewriting the record it has just read.
    file_seek(fd, RESULT_HEADER_SIZE, SEEK_SET);
    cd_drive_letter = 'D';
    FileRecord start{};
    size_t i = 0;
    for (FileRecord* rec = record_next(&start, fd); rec; rec = record_next(rec, fd), ++i) {
        rec->flags = DEMO_FILES[i].flags;
        record_rewrite(rec, fd);
    }
    ok = ok && i == sizeof DEMO_FILES / sizeof DEMO_FILES[0];
    if (file_close(fd) != 0 || !ok) {
        std::fprintf(stderr, "make_demo: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
