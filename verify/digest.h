// Digests of the bytes the tester reads: the kinds a checksum list names, the running digests of
// one file, and the pool of worker threads that computes them while the tester reads on (several
// files at once on several cores), with the Hasher, one file at a time, on top of it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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

constexpr size_t SHA256_BYTES = 32;

struct VerifyResult {
    std::vector<DigestOutcome> digests; // in the order start() was given them
    bool failed = false;     // the crypto library could not compute a digest: nothing matched
    bool has_sha256 = false; // the file's own SHA-256 was asked for and computed
    std::array<uint8_t, SHA256_BYTES> sha256{};
    bool all_matched() const;
};

// The running digests of one file: one context per kind that its expected digests name, and
// SHA-256 when asked for; every kind computed in one pass over the same bytes.
class DigestSet {
  public:
    DigestSet();
    ~DigestSet();
    DigestSet(const DigestSet&) = delete;
    DigestSet& operator=(const DigestSet&) = delete;

    void start(std::span<const ExpectedDigest> expected, bool sha256);
    bool active() const; // some digest is computed
    void update(const uint8_t* data, size_t size);
    // The digests compared with `expected` (the ones start() was given).
    VerifyResult finish(std::span<const ExpectedDigest> expected);

  private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
};

// Worker threads that hash the blocks the tester reads: the blocks of one file in order, on one
// thread at a time, the blocks of different files on different threads. Memory stays at the
// blocks given; the tester waits for a free block while every block is queued. Only one thread
// (the tester) may call a HashPool.
class HashPool {
  public:
    // `blocks` blocks of `block_size` bytes (aligned to 4096), `workers` threads (1 at least),
    // `files` files in flight at most (0: two more than blocks; more where a block holds the
    // bytes of several files).
    HashPool(size_t block_size, size_t blocks, size_t workers, size_t files = 0);
    ~HashPool();
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    size_t block_size() const { return block_size_; }

    // A new file with these digests to check, and its own SHA-256 when `sha256`: its id. Waits
    // while every file slot is taken by files still hashing.
    int open(std::span<const ExpectedDigest> expected, bool sha256);
    // A free block that the caller holds; waits while every block is queued; nullptr when the
    // caller holds every block already.
    uint8_t* take();
    // Queues bytes at .. at + n of a held block as the next bytes of file `id`; the caller still
    // holds the block (several files may take their bytes from one block). Without `wake` no
    // thread is woken for it until wake_all (a caller that queues many small files at once).
    void hash(int id, const uint8_t* block, size_t at, size_t n, bool wake = true);
    // hash(id, block, 0, n) and give_back(block) in one turn of the lock.
    void hash_and_give_back(int id, const uint8_t* block, size_t n);
    void wake_all();
    // The caller is done with a held block; it is free once its queued bytes are hashed.
    void give_back(const uint8_t* block);
    // Whether file `id` has digests to compute.
    bool hashing(int id);
    // File `id` was read whole: done() gives its result once its bytes are hashed. False, with
    // the file let go and no result to come, when it has no digests to compute.
    bool finish(int id);
    // The file's read failed: its queued bytes are dropped and no result comes.
    void abandon(int id);
    // A file whose bytes lie whole at .. at + n of a held block: open, hash and finish in one,
    // waking no thread (see wake_all). Its id, or -1 when it has nothing to hash.
    int hash_whole(std::span<const ExpectedDigest> expected, bool sha256, const uint8_t* block,
                   size_t at, size_t n);
    // The same for several files of one held block, with a turn of the lock for all their slots
    // and one for all their jobs (more only while the slots run short): `ids` gets each one's id.
    struct Whole {
        std::span<const ExpectedDigest> expected;
        size_t at = 0;
        size_t size = 0;
    };
    void hash_wholes(std::span<const Whole> files, bool sha256, const uint8_t* block,
                     std::vector<int>& ids);

    struct Done {
        int id;
        VerifyResult result;
    };
    // The results of the finished files hashed since the last call; with `wait`, of every
    // finished file.
    std::vector<Done> done(bool wait);
    // Waits for results: those since the last call, none once stop_waiting was called.
    std::vector<Done> wait_done();
    // The same, waiting at most `limit`: none when the time ran out first.
    std::vector<Done> wait_done(std::chrono::microseconds limit);
    // Whether stop_waiting was called.
    bool waiting_stopped();
    void stop_waiting();

  private:
    struct Slot;
    struct Job {
        int id;
        size_t block;
        size_t at;
        size_t size;
    };

    size_t block_index(const uint8_t* block) const;
    void conclude(std::unique_lock<std::mutex>& lock, int id);
    void free_slot(std::unique_lock<std::mutex>& lock, int id);
    void start_workers(std::unique_lock<std::mutex>& lock);
    template <class Ready> void wait_freed(std::unique_lock<std::mutex>& lock, Ready ready) {
        ++freed_waiters_;
        freed_.wait(lock, ready);
        --freed_waiters_;
    }
    void notify_freed() {
        if (freed_waiters_ > 0) freed_.notify_all();
    }
    void work();

    const size_t block_size_;
    std::vector<std::unique_ptr<uint8_t, void (*)(void*)>> blocks_;

    // Under mutex_.
    std::mutex mutex_;
    std::condition_variable work_ready_; // a job or the stop request
    // A block or a slot came free, or a thread let go of a file: for the tester, which waits
    // for it; only a waiting tester is woken, not for every block it gives back itself.
    std::condition_variable freed_;
    size_t freed_waiters_ = 0;
    std::condition_variable results_; // a result came in, or the stop request
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<uint32_t> free_slots_; // the ids of the slots not used
    std::vector<uint32_t> refs_;       // per block: the caller's hold and its queued jobs
    std::vector<bool> held_;           // per block: the caller holds it
    std::deque<Job> queue_;
    std::vector<Done> done_;
    size_t closing_ = 0;  // files finished but not yet hashed to their end
    size_t idle_ = 0;     // threads asleep waiting for a job
    size_t spinners_ = 0; // threads watching for a job a while before they sleep
    bool stop_waiting_ = false;
    std::atomic<uint64_t> jobs_queued_{0}; // ever, for the threads that watch for a job
    bool stop_ = false;

    size_t workers_wanted_ = 1;
    std::vector<std::thread> workers_; // started with the first job, under mutex_
};

// One file at a time through a pool of one worker: the tester reads into a block and submits
// it; the worker hashes it while the tester reads into the other block. A file started with no
// expected digests is not hashed at all: its blocks come straight back.
class Hasher {
  public:
    // `block_size` bytes per block, `blocks` of them (two at least). Blocks are aligned to 4096.
    explicit Hasher(size_t block_size, size_t blocks = 2);

    size_t block_size() const { return pool_.block_size(); }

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
    void give_back_held();

    HashPool pool_;
    std::vector<const uint8_t*> held_;
    int id_ = -1; // the open file, -1 none
};
