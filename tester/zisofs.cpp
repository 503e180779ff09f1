#include "tester/zisofs.h"

#include "platform/le.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <zlib.h>

namespace {

// The System Use entry, by offset (its version byte is left unread: the algorithm tells it).
constexpr size_t ZF_ALGORITHM = 4; // "pz" or "PZ"
constexpr size_t ZF_HEADER_WORDS = 6;
constexpr size_t ZF_BLOCK_LOG2 = 7;
constexpr size_t ZF_SIZE = 8; // "pz": both-endian 32-bit; "PZ": little-endian 64-bit
constexpr size_t ZF_LENGTH = 16;

// The file header of each version, by offset.
constexpr uint8_t MAGIC_V1[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
constexpr uint8_t MAGIC_V2[8] = {0xEF, 0x22, 0x55, 0xA1, 0xBC, 0x1B, 0x95, 0xA0};
constexpr size_t V1_SIZE = 8, V1_HEADER_WORDS = 12, V1_BLOCK_LOG2 = 13, V1_HEADER = 16;
constexpr size_t V2_VERSION = 8, V2_HEADER_WORDS = 9, V2_ALGORITHM = 10, V2_BLOCK_LOG2 = 11,
                 V2_SIZE = 12, V2_HEADER = 24;
constexpr uint8_t V2_ZLIB = 1;

// Block sizes read: those of the first version, and up to 1 MiB for the second.
constexpr uint8_t MIN_LOG2 = 15, MAX_LOG2_V1 = 17, MAX_LOG2_V2 = 20;

// Pointers read at once, and stored bytes read ahead past a block (blocks lie in ascending order).
constexpr uint64_t POINTER_WINDOW = 4096;
constexpr size_t READ_AHEAD = 128 * 1024;

} // namespace

bool zisofs_entry(const uint8_t* e, size_t length, ZisofsFormat& format, uint64_t& size,
                  std::string& why) {
    why.clear();
    if (length < ZF_LENGTH) {
        why = "a compression entry too short to read";
        return false;
    }
    bool v1 = e[ZF_ALGORITHM] == 'p' && e[ZF_ALGORITHM + 1] == 'z';
    bool v2 = e[ZF_ALGORITHM] == 'P' && e[ZF_ALGORITHM + 1] == 'Z';
    if (!v1 && !v2) {
        why = "a compression of an unknown kind";
        return false;
    }
    uint8_t log2 = e[ZF_BLOCK_LOG2];
    if (log2 < MIN_LOG2 || log2 > (v1 ? MAX_LOG2_V1 : MAX_LOG2_V2)) {
        why = "a compression in blocks of 2^" + std::to_string(log2) + " bytes";
        return false;
    }
    format.version = v1 ? ZISOFS_V1 : ZISOFS_V2;
    format.header_words = e[ZF_HEADER_WORDS];
    format.block_log2 = log2;
    size = v1 ? get_u32(e + ZF_SIZE) : get_u64(e + ZF_SIZE);
    return true;
}

ZisofsDecoder::ZisofsDecoder(ZisofsFormat format, uint64_t size, uint64_t stored)
    : format_(format), size_(size), stored_(stored), block_size_(uint64_t(1) << format.block_log2),
      blocks_((size >> format.block_log2) + ((size & (block_size_ - 1)) ? 1 : 0)),
      width_(format.version == ZISOFS_V1 ? 4 : 8) {}

ZisofsDecoder::~ZisofsDecoder() {
    if (zs_) {
        inflateEnd(zs_);
        delete zs_;
    }
}

int ZisofsDecoder::fail(uint64_t block, uint64_t at, int err) {
    if (!failed_) {
        failed_ = true;
        fail_block_ = block;
        fail_err_ = err;
        fail_at_ = at;
    }
    return fail_err_ ? fail_err_ : -1;
}

ssize_t ZisofsDecoder::read(const ZisofsRead& raw, uint64_t pos, uint8_t* buf, size_t n) {
    if (pos >= size_) return 0;
    n = size_t(std::min<uint64_t>(n, size_ - pos));
    size_t done = 0;
    while (done < n) {
        uint64_t at = pos + done;
        uint64_t block = at >> format_.block_log2;
        if (block != block_index_) {
            if (failed_ && block >= fail_block_) break;
            if (decode(raw, block) != 0) break;
        }
        size_t offset = size_t(at - (block << format_.block_log2));
        size_t take = std::min(block_length_ - offset, n - done);
        std::memcpy(buf + done, block_.data() + offset, take);
        done += take;
    }
    if (done > 0) return ssize_t(done);
    return failed_ && fail_err_ ? -fail_err_ : 0;
}

uint64_t ZisofsDecoder::stored_offset(uint64_t pos) const {
    uint64_t block = pos >> format_.block_log2;
    if (failed_ && block == fail_block_) return fail_at_;
    if (block >= pointers_first_ && block - pointers_first_ < pointers_.size())
        return std::min(pointers_[block - pointers_first_], stored_);
    return 0;
}

// Reads `length` stored bytes at `at` (with bytes after them, where there are, for the blocks
// that follow): 0 with `out` pointing at them, or the errno (-1: the medium ends before them).
int ZisofsDecoder::stored_bytes(const ZisofsRead& raw, uint64_t at, size_t length,
                                const uint8_t*& out) {
    if (at >= window_at_ && at - window_at_ <= stored_window_.size() &&
        length <= stored_window_.size() - (at - window_at_)) {
        out = stored_window_.data() + (at - window_at_);
        return 0;
    }
    // Callers check that at + length lies within the stored bytes.
    size_t goal = size_t(std::min<uint64_t>(std::max(length, READ_AHEAD), stored_ - at));
    // What the window holds from `at` on is kept: blocks read in order read each byte once.
    size_t got = 0;
    if (at >= window_at_ && at - window_at_ < stored_window_.size()) {
        size_t from = size_t(at - window_at_);
        got = stored_window_.size() - from;
        std::memmove(stored_window_.data(), stored_window_.data() + from, got);
    }
    stored_window_.resize(goal);
    window_at_ = at;
    bool narrowed = false;
    while (got < goal) {
        ssize_t n = raw(at + got, stored_window_.data() + got, goal - got);
        if (n > 0) {
            got += size_t(n);
            stored_read_ += uint64_t(n);
            continue;
        }
        if (n == 0 || got >= length) break;
        // A fault in the bytes read ahead must not be this block's: its own bytes alone.
        if (!narrowed && goal > length) {
            goal = length;
            narrowed = true;
            continue;
        }
        stored_window_.clear();
        return int(-n);
    }
    stored_window_.resize(got);
    if (got < length) return -1;
    out = stored_window_.data();
    return 0;
}

int ZisofsDecoder::check_header(const ZisofsRead& raw) {
    size_t least = format_.version == ZISOFS_V1 ? V1_HEADER : V2_HEADER;
    table_at_ = uint64_t(format_.header_words) * 4;
    if (table_at_ < least || table_at_ > stored_) return fail(0, 0, EIO);
    const uint8_t* h = nullptr;
    if (int err = stored_bytes(raw, 0, least, h)) return fail(0, 0, err < 0 ? 0 : err);
    bool same = false;
    if (format_.version == ZISOFS_V1)
        same = std::memcmp(h, MAGIC_V1, 8) == 0 && get_u32(h + V1_SIZE) == size_ &&
               h[V1_HEADER_WORDS] == format_.header_words && h[V1_BLOCK_LOG2] == format_.block_log2;
    else
        same = std::memcmp(h, MAGIC_V2, 8) == 0 && h[V2_VERSION] == 0 &&
               h[V2_HEADER_WORDS] == format_.header_words && h[V2_ALGORITHM] == V2_ZLIB &&
               h[V2_BLOCK_LOG2] == format_.block_log2 && get_u64(h + V2_SIZE) == size_;
    if (!same) return fail(0, 0, EIO);
    // The table: one pointer per block and one for the end of the last, all in the extent.
    if ((stored_ - table_at_) / width_ < blocks_ + 1) return fail(0, table_at_, EIO);
    table_end_ = table_at_ + (blocks_ + 1) * width_;
    header_checked_ = true;
    return 0;
}

int ZisofsDecoder::pointer(const ZisofsRead& raw, uint64_t index, uint64_t& value) {
    if (index < pointers_first_ || index - pointers_first_ >= pointers_.size()) {
        uint64_t count = std::min(POINTER_WINDOW, blocks_ + 1 - index);
        uint64_t at = table_at_ + index * width_;
        const uint8_t* p = nullptr;
        if (int err = stored_bytes(raw, at, size_t(count * width_), p)) return err;
        pointers_.resize(size_t(count));
        for (size_t i = 0; i < count; ++i)
            pointers_[i] = width_ == 4 ? get_u32(p + i * 4) : get_u64(p + i * 8);
        pointers_first_ = index;
    }
    value = pointers_[index - pointers_first_];
    return 0;
}

int ZisofsDecoder::decode(const ZisofsRead& raw, uint64_t block) {
    if (!header_checked_ && check_header(raw) != 0) return -1;
    uint64_t start = 0, end = 0;
    uint64_t pointer_at = table_at_ + block * width_;
    // The end first: the window then starts at the block's own pointer, for stored_offset.
    if (int err = pointer(raw, block + 1, end))
        return fail(block, pointer_at + width_, err < 0 ? 0 : err);
    if (int err = pointer(raw, block, start)) return fail(block, pointer_at, err < 0 ? 0 : err);
    if (start < table_end_ || end < start || end > stored_ ||
        end - start > compressBound(uLong(block_size_)))
        return fail(block, start < stored_ ? start : pointer_at, EIO);
    size_t want = size_t(block + 1 < blocks_ ? block_size_ : size_ - (block << format_.block_log2));
    block_.resize(size_t(block_size_));
    block_index_ = UINT64_MAX;
    if (end == start) {
        std::memset(block_.data(), 0, want); // a block of zeros is stored as none
    } else {
        const uint8_t* in = nullptr;
        if (int err = stored_bytes(raw, start, size_t(end - start), in))
            return fail(block, start, err < 0 ? 0 : err);
        if (!zs_) {
            zs_ = new z_stream_s{};
            if (inflateInit(zs_) != Z_OK) {
                delete zs_;
                zs_ = nullptr;
                return fail(block, start, ENOMEM);
            }
        } else {
            inflateReset(zs_);
        }
        zs_->next_in = const_cast<Bytef*>(in);
        zs_->avail_in = uInt(end - start);
        zs_->next_out = block_.data();
        zs_->avail_out = uInt(want);
        // The block must decode to exactly its length, in one stream.
        if (inflate(zs_, Z_FINISH) != Z_STREAM_END || zs_->avail_out != 0)
            return fail(block, start, EIO);
    }
    block_index_ = block;
    block_length_ = want;
    return 0;
}
