// Digests of the bytes the tester reads: the kinds a checksum list names, and the Hasher that
// computes them on a worker thread while the tester reads the next block of the same file.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

enum class DigestKind : uint8_t { crc32, md5, sha1, sha256, sha512 };
constexpr size_t DIGEST_KINDS = 5;
constexpr size_t DIGEST_MAX = 64; // bytes of the longest kind, SHA-512

size_t digest_size(DigestKind kind);
const char* digest_name(DigestKind kind); // "CRC-32", "MD5", "SHA-1", "SHA-256", "SHA-512"

// A digest's bytes in the order its hex text shows them (a CRC-32 most significant byte
// first); only the first digest_size(kind) bytes count.
using DigestBytes = std::array<uint8_t, DIGEST_MAX>;

// Lower-case hex text of the first digest_size(kind) bytes.
std::string digest_hex(DigestKind kind, const DigestBytes& bytes);

// One digest that a checksum list gives for a file: `list` is the list's index in
// ChecksumLists (list_label names it), `line` its line there, counted from 1.
struct ExpectedDigest {
    DigestKind kind = DigestKind::crc32;
    DigestBytes bytes{};
    uint32_t list = 0;
    uint32_t line = 0;
};

struct DigestOutcome {
    ExpectedDigest expected;
    DigestBytes actual{}; // what the file's bytes gave
    bool matched = false;
};

struct VerifyResult {
    std::vector<DigestOutcome> digests; // in the order start() was given them
    bool failed = false; // the crypto library could not compute a digest: nothing matched
    bool all_matched() const;
};

// One per run. The tester asks for a free block, reads into it and submits it; the worker
// thread hashes it while the tester reads into the other block. A file started with no expected
// digests is not hashed at all: its blocks come straight back, so the tester can read every file
// through the Hasher. Only one thread may call a Hasher.
class Hasher {
  public:
    // `block_size` bytes per block, `blocks` of them (two at least). Blocks are aligned to 4096.
    explicit Hasher(size_t block_size, size_t blocks = 2);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    size_t block_size() const { return block_size_; }

    // A new file with these digests to check; a file still open is abandoned.
    void start(std::span<const ExpectedDigest> expected);
    // A free block of block_size() bytes; waits while the worker holds every other one.
    // nullptr when the caller already holds every block (it must submit one first).
    uint8_t* block();
    // Hands the first `n` bytes of a block from block() to the worker and returns at once;
    // n == 0 just gives the block back.
    void submit(uint8_t* block, size_t n);
    // Waits for the worker and compares the file's digests with the expected ones.
    VerifyResult finish();
    // The read failed: drops the blocks not yet hashed and the file's state.
    void abandon();

  private:
    struct Job {
        size_t block;
        size_t size;
    };
    struct Contexts;

    size_t block_index(const uint8_t* block) const;
    void wait_idle(std::unique_lock<std::mutex>& lock);
    void work();
    bool hash(const uint8_t* data, size_t size);

    const size_t block_size_;
    std::vector<std::unique_ptr<uint8_t, void (*)(void*)>> blocks_;

    // Tester side: the open file.
    std::vector<ExpectedDigest> expected_;
    bool open_ = false;
    bool hashing_ = false; // the open file has digests to compute

    // Shared with the worker, under mutex_.
    std::mutex mutex_;
    std::condition_variable work_ready_; // a job or the stop request
    std::condition_variable work_done_;  // a block came back
    enum class BlockState : uint8_t { free, held, queued };
    std::vector<BlockState> state_; // per block; held: the tester reads into it
    std::deque<Job> queue_;
    bool busy_ = false; // the worker is hashing a block taken off the queue
    bool stop_ = false;

    // The worker's, between start() and finish(); the tester touches them only while the
    // worker is idle with an empty queue.
    std::unique_ptr<Contexts> contexts_;
    bool failed_ = false;

    std::thread worker_;
};
