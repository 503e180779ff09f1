/*
 * Reads the MD5 that an ISO image carries inside its own primary volume descriptor and checks the
 * image's bytes against it. implanted_md5_parse turns the descriptor's application-use field into
 * an ImplantedMd5, from which an ImplantedMd5Check is built. The check is fed the image in order
 * from byte 0, since it counts the position itself in fed_. feed() cuts the bytes at fragment
 * ends, update() hashes them with the application-use field blanked, and take_fragment_sum()
 * compares a snapshot of the running MD5. finish() closes that MD5 and gives the verdict, which
 * stays incomplete once failed_ is set.
 */
#include "verify/implanted_md5.h"

#include "platform/le.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr uint64_t SECTOR = 2048;
constexpr uint64_t PVD_SECTOR = 16;
// Primary volume descriptor: type 1 and "CD001" open it; the volume space size is at 80 (both
// byte orders, little-endian first), the application-use field at 883.
constexpr size_t PVD_TYPE = 0;
constexpr size_t PVD_ID = 1;
constexpr size_t PVD_VOLUME_SIZE_LE = 80;
constexpr size_t PVD_VOLUME_SIZE_BE = 84;
constexpr size_t APP_USE = 883;
constexpr size_t APP_USE_SIZE = 512;
// The sum reads the application-use field as blanks, since the sum is written into it.
constexpr uint64_t APP_USE_START = PVD_SECTOR * SECTOR + APP_USE;
// The field covers image bytes 33651 up to, not including, 34163 (16 * 2048 + 883, then 512 more).
constexpr uint64_t APP_USE_END = APP_USE_START + APP_USE_SIZE;

// Fragment sums: the covered bytes split into FRAGMENT COUNT + 1 equal parts; the sum is taken at
// the end of the 32 KiB read (counted from byte 0) that begins in the next part, and from each
// such MD5 only the first characters are kept, FRAGMENT_SUM_TEXT / FRAGMENT COUNT of them.
constexpr uint64_t FRAGMENT_READ = 32768;
constexpr size_t FRAGMENT_SUM_TEXT = 60;
constexpr size_t MD5_BYTES = 16;

constexpr char HEX[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text passes, so a caller that needs digits must check the length too.
bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return hex_value(c) >= 0; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A decimal number of at most nine digits (far above any sector count or fragment count).
bool parse_count(std::string_view s, uint32_t& value) {
    // Nine digits reach at most 999999999, so the uint32_t sum below can't overflow.
    if (s.empty() || s.size() > 9) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    value = v;
    return true;
}

uint32_t get_u32_be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::string md5_hex(const uint8_t* md5) {
    std::string hex;
    for (size_t i = 0; i < MD5_BYTES; ++i) {
        hex += HEX[md5[i] >> 4];
        hex += HEX[md5[i] & 15];
    }
    return hex;
}

// Looked up once: a fetched digest skips the provider search when a context starts.
const EVP_MD* md5_md() {
    // The static is set once, even with several threads, and the fetched digest is kept for the
    // life of the process.
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return md;
}

const std::array<uint8_t, APP_USE_SIZE> BLANKS = [] {
    std::array<uint8_t, APP_USE_SIZE> blanks;
    blanks.fill(' ');
    return blanks;
}();

} // namespace

// The comparison keeps the unsigned subtraction from wrapping; SECTOR makes the product 64-bit, so
// images over 4 GiB don't overflow.
uint64_t ImplantedMd5::covered_bytes() const {
    return volume_sectors > skip_sectors ? (volume_sectors - skip_sectors) * SECTOR : 0;
}

// False with an empty `why` means the image has no implanted MD5; false with a reason means it has
// one that can't be used. `out` may be partly filled on failure, so only `present`, set last,
// tells that it is valid.
bool implanted_md5_parse(const uint8_t pvd[2048], ImplantedMd5& out, std::string& why) {
    out = ImplantedMd5{};
    why.clear();
    if (pvd[PVD_TYPE] != 1 || std::memcmp(pvd + PVD_ID, "CD001", 5) != 0) return false;

    // Items "KEY = VALUE;" one after another; text after the last ';' (the writer's note that
    // this is not the image's plain MD5) and items without '=' are not ours.
    const std::string_view field(reinterpret_cast<const char*>(pvd + APP_USE), APP_USE_SIZE);
    // These views point into `pvd`; nothing is copied until a value is stored in `out`.
    std::string_view md5_text, skip_text, count_text, sums_text, status_text;
    bool has_md5 = false, has_skip = false, has_count = false, has_sums = false;
    bool has_status = false;
    for (size_t at = 0; at < field.size();) {
        const size_t end = field.find(';', at);
        if (end == std::string_view::npos) break;
        const std::string_view item = field.substr(at, end - at);
        at = end + 1;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(item.substr(0, eq));
        const std::string_view value = trim(item.substr(eq + 1));
        struct Key {
            std::string_view name;
            std::string_view* text;
            bool* seen;
        };
        const Key keys[] = {
            {"ISO MD5SUM", &md5_text, &has_md5},         {"SKIPSECTORS", &skip_text, &has_skip},
            {"FRAGMENT COUNT", &count_text, &has_count}, {"FRAGMENT SUMS", &sums_text, &has_sums},
            {"RHLISOSTATUS", &status_text, &has_status},
        };
        for (const Key& k : keys) {
            if (key != k.name) continue;
            // A repeated key is refused rather than letting one value win; unknown keys fall
            // through the table unnoticed.
            if (*k.seen) {
                why = std::string(k.name) + " is given twice";
                return false;
            }
            *k.seen = true;
            *k.text = value;
        }
    }
    if (!has_md5) return false;

    if (md5_text.size() != 2 * MD5_BYTES || !all_hex(md5_text)) {
        why = "the MD5 is not 32 hex digits";
        return false;
    }
    // Two digits make a byte, high one first: "a3" gives 10 << 4 | 3 = 0xa3.
    for (size_t i = 0; i < MD5_BYTES; ++i)
        out.md5[i] = uint8_t(hex_value(md5_text[2 * i]) << 4 | hex_value(md5_text[2 * i + 1]));
    if (!has_skip) {
        why = "no SKIPSECTORS";
        return false;
    }
    if (!parse_count(skip_text, out.skip_sectors)) {
        why = "SKIPSECTORS is not a number";
        return false;
    }
    if (has_count && !parse_count(count_text, out.fragment_count)) {
        why = "FRAGMENT COUNT is not a number";
        return false;
    }
    if (has_sums && !all_hex(sums_text)) {
        why = "FRAGMENT SUMS are not hex digits";
        return false;
    }
    // Sums without a count (or a count without sums) give nothing to compare them by.
    if (has_count && has_sums) {
        out.fragment_sums = std::string(sums_text);
    } else {
        // A count of 0 switches the fragment checks off, leaving just the whole MD5.
        out.fragment_count = 0;
    }
    // Without the key the text is empty, which counts as not supported.
    out.supported = status_text == "1";

    const uint32_t size_le = get_u32(pvd + PVD_VOLUME_SIZE_LE);
    if (size_le != get_u32_be(pvd + PVD_VOLUME_SIZE_BE)) {
        why = "the volume's size is given two ways";
        return false;
    }
    out.volume_sectors = size_le;
    // Ensures that a present MD5 covers at least one sector.
    if (out.skip_sectors >= out.volume_sectors) {
        why = "SKIPSECTORS leaves nothing of the volume";
        return false;
    }
    out.present = true;
    return true;
}

// Owns both OpenSSL contexts; either may be null after a failed allocation, which the constructor
// turns into failed_ and EVP_MD_CTX_free accepts.
struct ImplantedMd5Check::Contexts {
    EVP_MD_CTX* running = EVP_MD_CTX_new();
    EVP_MD_CTX* fragment = EVP_MD_CTX_new(); // a copy of the running one, finished for a sum
    ~Contexts() {
        EVP_MD_CTX_free(running);
        EVP_MD_CTX_free(fragment);
    }
};

ImplantedMd5Check::ImplantedMd5Check(const ImplantedMd5& implanted)
    : implanted_(implanted), contexts_(std::make_unique<Contexts>()) {
    covered_ = implanted_.present ? implanted_.covered_bytes() : 0;
    failed_ = !implanted_.present || !contexts_->running || !contexts_->fragment ||
              EVP_DigestInit_ex(contexts_->running, md5_md(), nullptr) != 1;
    if (implanted_.fragment_count > 0) {
        fragment_bytes_ = covered_ / (uint64_t(implanted_.fragment_count) + 1);
        // A count of 20 gives 60 / 20 = 3 characters per sum; a count of 2 would give 30 and is
        // capped at the 16 bytes an MD5 has; a count above 60 gives 0, so no fragment is checked.
        sum_chars_ = std::min(FRAGMENT_SUM_TEXT / implanted_.fragment_count, MD5_BYTES);
    }
    find_next_fragment_end();
}

ImplantedMd5Check::~ImplantedMd5Check() = default;

// Sets the position of the next fragment sum, or 0 for none. With 716800 covered bytes and 20
// fragments a part is 34133 bytes: part 1 starts at 34133, the next 32 KiB read begins at 65536,
// and the sum is due at 98304.
void ImplantedMd5Check::find_next_fragment_end() {
    next_fragment_end_ = 0;
    if (fragment_bytes_ == 0 || sum_chars_ == 0 || failed_) return;
    // Stops once the text holds no further whole sum.
    if ((uint64_t(sums_taken_) + 1) * sum_chars_ > implanted_.fragment_sums.size()) return;
    const uint64_t part_start = (fragment_ + 1) * fragment_bytes_;
    const uint64_t read_start = (part_start + FRAGMENT_READ - 1) / FRAGMENT_READ * FRAGMENT_READ;
    if (read_start >= covered_) return;
    // The last read may be cut short by the end of the covered bytes.
    next_fragment_end_ = std::min(read_start + FRAGMENT_READ, covered_);
}

void ImplantedMd5Check::take_fragment_sum() {
    // The - 1 keeps an end on a read boundary in the read just finished: 98304 gives 65536, not
    // 98304. Where parts are shorter than a read, fragment_ jumps over several at once: with parts
    // of 10000 bytes, a read at 32768 gives 3.
    const uint64_t read_start = (fed_ - 1) / FRAGMENT_READ * FRAGMENT_READ;
    fragment_ = read_start / fragment_bytes_;
    uint8_t md5[EVP_MAX_MD_SIZE];
    // Finishing a context ends it, so the copy is finished and the running MD5 can go on.
    if (EVP_MD_CTX_copy_ex(contexts_->fragment, contexts_->running) != 1 ||
        EVP_DigestFinal_ex(contexts_->fragment, md5, nullptr) != 1) {
        failed_ = true;
        next_fragment_end_ = 0;
        return;
    }
    // Each character is the first hex digit of one byte written without leading zeros.
    const char* written = implanted_.fragment_sums.data() + sums_taken_ * sum_chars_;
    bool matched = true;
    for (size_t i = 0; i < sum_chars_; ++i) {
        // 0xa7 gives a, but 0x07 gives 7, not 0.
        const int digit = md5[i] >= 16 ? md5[i] >> 4 : md5[i];
        if (hex_value(written[i]) != digit) matched = false;
    }
    ++sums_taken_;
    outcome_.fragments_checked = sums_taken_;
    // Fragments count from 1 here, so 0 stands for no bad one; later mismatches don't replace the
    // first.
    if (!matched && outcome_.first_bad_fragment == 0) {
        outcome_.first_bad_fragment = sums_taken_;
        outcome_.bad_fragment_end = fed_;
    }
    find_next_fragment_end();
}

// `data` points at image byte `from`, not at the start of the image.
void ImplantedMd5Check::update(const uint8_t* data, uint64_t from, uint64_t to) {
    if (failed_ || from == to) return;
    EVP_MD_CTX* ctx = contexts_->running;
    if (to <= APP_USE_START || from >= APP_USE_END) {
        failed_ = EVP_DigestUpdate(ctx, data, to - from) != 1;
        return;
    }
    const uint64_t blank_from = std::max(from, APP_USE_START);
    const uint64_t blank_to = std::min(to, APP_USE_END);
    // A chunk of bytes 32768 to 65536 goes in as 883 bytes of data, 512 blanks and 31373 bytes
    // from data + 1395. Pieces may be empty when the chunk starts or ends inside the field.
    failed_ = EVP_DigestUpdate(ctx, data, blank_from - from) != 1 ||
              EVP_DigestUpdate(ctx, BLANKS.data(), blank_to - blank_from) != 1 ||
              EVP_DigestUpdate(ctx, data + (blank_to - from), to - blank_to) != 1;
}

void ImplantedMd5Check::feed(const uint8_t* data, size_t size) {
    if (finished_ || fed_ >= covered_) return;
    // Bytes past the covered part, the skipped sectors at the end, are dropped.
    uint64_t left = std::min<uint64_t>(size, covered_ - fed_);
    while (left > 0) {
        uint64_t to = fed_ + left;
        // The running MD5 must stop exactly at a fragment end for its snapshot to be right, so one
        // call may be hashed in several pieces.
        if (next_fragment_end_ != 0 && next_fragment_end_ < to) to = next_fragment_end_;
        update(data, fed_, to);
        data += to - fed_;
        left -= to - fed_;
        fed_ = to;
        // fed_ is above 0 by now, so a next end of 0 never matches.
        if (fed_ == next_fragment_end_) take_fragment_sum();
    }
}

// Tells only that enough bytes were fed; fed_ moves on even after a hashing failure, so finish()
// tests failed_ as well.
bool ImplantedMd5Check::complete() const {
    return implanted_.present && fed_ >= covered_;
}

Md5Outcome ImplantedMd5Check::finish() {
    // The running context can be finished just once, so a second call returns the stored outcome.
    if (finished_) return outcome_;
    finished_ = true;
    outcome_.expected_hex = md5_hex(implanted_.md5.data());
    // Stands for the early return below, whether bytes are lacking or the crypto library failed.
    outcome_.verdict = Md5Verdict::incomplete;
    uint8_t md5[EVP_MAX_MD_SIZE];
    if (!complete() || failed_ || EVP_DigestFinal_ex(contexts_->running, md5, nullptr) != 1)
        return outcome_;
    outcome_.found_hex = md5_hex(md5);
    const bool whole = std::equal(implanted_.md5.begin(), implanted_.md5.end(), md5);
    // One bad fragment is enough for differs, even when the whole MD5 agrees.
    outcome_.verdict =
        whole && outcome_.first_bad_fragment == 0 ? Md5Verdict::matched : Md5Verdict::differs;
    return outcome_;
}
