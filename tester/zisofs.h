// The zisofs decoder: files that a Rock Ridge ZF (or Z2) entry marks as compressed by blocks are
// read back as their content. The stored bytes (a file header, a table of block pointers, then
// each block compressed by zlib on its own) are read through a callback at offsets in the file's
// extent; any damage is a read fault at the first content byte of the block it hits, never a read
// outside the extent nor an allocation by a size the image claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

constexpr uint8_t ZISOFS_NONE = 0;
constexpr uint8_t ZISOFS_V1 = 1; // algorithm "pz": 32-bit sizes and block pointers
constexpr uint8_t ZISOFS_V2 = 2; // algorithm "PZ": 64-bit sizes and block pointers

// How a file is compressed, as its System Use entry tells it (three bytes, kept in every node).
struct ZisofsFormat {
    uint8_t version = ZISOFS_NONE;
    uint8_t header_words = 0; // the file header's size / 4
    uint8_t block_log2 = 0;
};

// Reads a ZF or Z2 System Use entry (`length` bytes from its signature on). True when it marks a
// file this decoder reads, with `format` and `size` (the content's size) set; false otherwise,
// with `why` set when the entry is one the decoder does not take (the file is then read as stored).
bool zisofs_entry(const uint8_t* entry, size_t length, ZisofsFormat& format, uint64_t& size,
                  std::string& why);

// Reads up to n bytes at byte `at` of the file's stored bytes: the count (fewer only at the end of
// the medium), 0 there, or -errno.
using ZisofsRead = std::function<ssize_t(uint64_t at, uint8_t* buf, size_t n)>;

struct z_stream_s;

// One compressed file while it is read.
class ZisofsDecoder {
  public:
    // A file of `size` content bytes in `stored` bytes of its extents.
    ZisofsDecoder(ZisofsFormat format, uint64_t size, uint64_t stored);
    ~ZisofsDecoder();
    ZisofsDecoder(const ZisofsDecoder&) = delete;
    ZisofsDecoder& operator=(const ZisofsDecoder&) = delete;

    // Reads up to n content bytes at content byte `pos`: the count, 0 at the end (or where the
    // medium ends before a block), or -errno: where a block cannot be read (the read's errno) or
    // decoded (EIO), the bytes before it come first and the error at the block's first byte.
    ssize_t read(const ZisofsRead& raw, uint64_t pos, uint8_t* buf, size_t n);
    // The stored byte that holds the first compressed byte of the block of content byte `pos`:
    // for the block that failed, the byte where the fault lies (its first compressed byte, or
    // the header's or pointer's byte where those are at fault); 0 where it is not known.
    uint64_t stored_offset(uint64_t pos) const;
    // Stored bytes read so far.
    uint64_t stored_read() const { return stored_read_; }

  private:
    int decode(const ZisofsRead& raw, uint64_t block);
    int check_header(const ZisofsRead& raw);
    int pointer(const ZisofsRead& raw, uint64_t index, uint64_t& value);
    int stored_bytes(const ZisofsRead& raw, uint64_t at, size_t length, const uint8_t*& out);
    int fail(uint64_t block, uint64_t at, int err);

    ZisofsFormat format_;
    uint64_t size_;
    uint64_t stored_;
    uint64_t block_size_;
    uint64_t blocks_;
    unsigned width_;         // bytes of one block pointer
    uint64_t table_at_ = 0;  // where the pointers start
    uint64_t table_end_ = 0; // where they end
    bool header_checked_ = false;

    // The first failure: its block, its errno (0: the medium ended) and the stored byte at fault.
    bool failed_ = false;
    uint64_t fail_block_ = 0;
    int fail_err_ = 0;
    uint64_t fail_at_ = 0;

    std::vector<uint64_t> pointers_; // a window of the table, from pointer pointers_first_ on
    uint64_t pointers_first_ = 0;
    std::vector<uint8_t> stored_window_; // stored bytes read ahead, from window_at_ on
    uint64_t window_at_ = 0;
    std::vector<uint8_t> block_; // the block decoded last
    uint64_t block_index_ = UINT64_MAX;
    size_t block_length_ = 0;
    uint64_t stored_read_ = 0;
    z_stream_s* zs_ = nullptr;
};
