/*
 * Converts between the byte layout of a result file and values in memory, field by field and by
 * offset, so that the padding of FileRecord never reaches the file. Decoding checks nothing:
 * record_next tests the marker afterwards.
 */
#include "result/result_file.h"

#include "platform/le.h"

#include <cstring>

bool header_has_descriptor(const ResultHeader& h) {
    // Descriptor byte 0: the type; bytes 1-5: the standard identifier.
    const uint8_t* d = header_pvd_field(h, 0);
    return d[0] == 1 && std::memcmp(d + 1, "CD001", 5) == 0;
}

// The offset is not checked here or in the three functions below: four bytes must follow it, so
// 2105 is the highest that fits the 2109-byte header.
int32_t header_i32(const ResultHeader& h, size_t offset) {
    return get_i32(h.bytes + offset);
}
uint32_t header_u32(const ResultHeader& h, size_t offset) {
    return get_u32(h.bytes + offset);
}
void header_put_i32(ResultHeader& h, size_t offset, int32_t value) {
    put_i32(h.bytes + offset, value);
}
void header_put_u32(ResultHeader& h, size_t offset, uint32_t value) {
    put_u32(h.bytes + offset, value);
}

void record_decode(const uint8_t bytes[RECORD_SIZE], FileRecord& rec) {
    rec.marker = get_u16(bytes + REC_MARKER);
    rec.number = get_i32(bytes + REC_NUMBER);
    std::memcpy(rec.path, bytes + REC_PATH, RECORD_PATH_SIZE);
    rec.size = get_i32(bytes + REC_SIZE);
    rec.flags = get_u16(bytes + REC_FLAGS);
    rec.link = nullptr; // the stored value is never a reference
}

void record_encode(const FileRecord& rec, uint8_t bytes[RECORD_SIZE]) {
    put_u16(bytes + REC_MARKER, rec.marker);
    put_i32(bytes + REC_NUMBER, rec.number);
    std::memcpy(bytes + REC_PATH, rec.path, RECORD_PATH_SIZE);
    put_i32(bytes + REC_SIZE, rec.size);
    put_u16(bytes + REC_FLAGS, rec.flags);
    // With this the fields fill 2 + 4 + 80 + 4 + 2 + 4 = 96 bytes, so a caller may pass an
    // uninitialised buffer.
    put_u32(bytes + REC_LINK, 0);
}
