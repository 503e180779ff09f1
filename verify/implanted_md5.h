// The MD5 that some images carry in the application-use field of their primary volume descriptor
// ("ISO MD5SUM = ...;SKIPSECTORS = N;...;FRAGMENT SUMS = ...;FRAGMENT COUNT = N;"): the field's
// reader, and the check of a medium's bytes against it as they are read in one pass from byte 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct ImplantedMd5 {
    bool present = false;
    std::array<uint8_t, 16> md5{}; // the sum implanted for the volume
    uint32_t skip_sectors = 0;     // SKIPSECTORS: sectors at the end of the volume left out
    uint32_t fragment_count = 0;   // FRAGMENT COUNT (0: no fragment sums)
    std::string fragment_sums;     // FRAGMENT SUMS as written (hex digits)
    uint64_t volume_sectors = 0;   // the volume space size of the descriptor
    bool supported = false;        // RHLISOSTATUS=1: the image is meant for pressed media

    // The bytes the sum covers, from byte 0: the volume less its skipped sectors.
    uint64_t covered_bytes() const;
};

// Reads the implanted fields from a primary volume descriptor (2048 bytes, the sector at 16):
// false when it carries none (or they cannot be understood: then `why` says so in a few words).
bool implanted_md5_parse(const uint8_t pvd[2048], ImplantedMd5& out, std::string& why);

enum class Md5Verdict { matched, differs, incomplete };
struct Md5Outcome {
    // differs: the whole sum differs, or a fragment sum does. The sum leaves the field that holds
    // it out, so a bad fragment beside a whole sum that matches (found_hex equal to expected_hex)
    // means the field itself was changed. incomplete: not every byte was fed; first_bad_fragment
    // still tells of a fragment already found bad.
    Md5Verdict verdict = Md5Verdict::incomplete;
    std::string expected_hex, found_hex; // found_hex empty when incomplete
    uint32_t first_bad_fragment = 0; // 1-based; 0 when every fragment sum that was checked matched
    uint64_t bad_fragment_end = 0;   // the first bad fragment's sum covers bytes 0 up to here
    uint32_t fragments_checked = 0;
};

// Checks the implanted MD5 over the medium's bytes fed in order from byte 0 on, in chunks of any
// size (the feed must be contiguous; bytes past what the sum covers are ignored).
class ImplantedMd5Check {
  public:
    explicit ImplantedMd5Check(const ImplantedMd5& implanted);
    ~ImplantedMd5Check();
    ImplantedMd5Check(const ImplantedMd5Check&) = delete;
    ImplantedMd5Check& operator=(const ImplantedMd5Check&) = delete;

    void feed(const uint8_t* data, size_t size);
    // Whether every byte the sum covers has been fed.
    bool complete() const;
    Md5Outcome finish();

  private:
    struct Contexts;

    void update(const uint8_t* data, uint64_t from, uint64_t to);
    void take_fragment_sum();
    void find_next_fragment_end();

    ImplantedMd5 implanted_;
    std::unique_ptr<Contexts> contexts_;
    uint64_t covered_ = 0;
    uint64_t fed_ = 0;    // bytes of the covered range fed so far
    bool failed_ = false; // the crypto library failed: no sum to compare

    // The fragment sums: where the next one is taken (0: none is left), the fragment that the
    // read in which it is taken began in, and how many characters each sum has in the text.
    uint64_t fragment_bytes_ = 0;
    uint64_t next_fragment_end_ = 0;
    uint64_t fragment_ = 0;
    size_t sum_chars_ = 0;
    uint32_t sums_taken_ = 0;

    bool finished_ = false;
    Md5Outcome outcome_;
};
