// Little-endian reads and writes of the integers in the suite's binary formats.
#pragma once

#include <cstdint>

// Builds and splits integers byte by byte, lowest byte first, so the result depends neither on the
// host's byte order nor on the pointer's alignment. The signed and 64-bit forms are casts or pairs
// of the unsigned 16- and 32-bit ones: the bytes FE FF read as 0xFFFE, or -2 when signed. No
// length is checked, so the caller must own all the bytes touched.
inline uint16_t get_u16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t get_i32(const uint8_t* p) {
    return int32_t(get_u32(p));
}

inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void put_i32(uint8_t* p, int32_t v) {
    put_u32(p, uint32_t(v));
}
inline int16_t get_i16(const uint8_t* p) {
    return int16_t(get_u16(p));
}
inline uint64_t get_u64(const uint8_t* p) {
    return uint64_t(get_u32(p)) | (uint64_t(get_u32(p + 4)) << 32);
}
inline int64_t get_i64(const uint8_t* p) {
    return int64_t(get_u64(p));
}
inline void put_i16(uint8_t* p, int16_t v) {
    put_u16(p, uint16_t(v));
}
inline void put_u64(uint8_t* p, uint64_t v) {
    put_u32(p, uint32_t(v));
    put_u32(p + 4, uint32_t(v >> 32));
}
inline void put_i64(uint8_t* p, int64_t v) {
    put_u64(p, uint64_t(v));
}
