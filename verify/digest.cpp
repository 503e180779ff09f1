#include "verify/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace {

constexpr size_t BLOCK_ALIGN = 4096;
// How long an idle hashing thread watches for the next job before it sleeps.
constexpr std::chrono::microseconds SPIN{200};
constexpr size_t MAX_SPINNERS = 2;
// A watching thread holds a core: with few threads (few cores allowed) the tester and the other
// threads need it more, so one watches for every this many threads.
constexpr size_t THREADS_A_SPINNER = 4;
// What a thread takes in one turn: jobs up to this many bytes (a larger one alone).
constexpr size_t TAKE_BYTES = 64 << 10;
constexpr size_t TAKE_JOBS = 64;
// Every digest of a file reads one slice before the next slice is touched, so the bytes come
// from the cache for all but the first.
constexpr size_t SLICE = 64 * 1024;

constexpr const char* HEX = "0123456789abcdef";

const EVP_MD* builtin_md(DigestKind kind) {
    switch (kind) {
    case DigestKind::md5:
        return EVP_md5();
    case DigestKind::sha1:
        return EVP_sha1();
    case DigestKind::sha256:
        return EVP_sha256();
    case DigestKind::sha512:
        return EVP_sha512();
    case DigestKind::crc32:
        break;
    }
    return nullptr;
}

// Each digest looked up once: a context started from a looked-up digest skips the provider
// search (and its locks) that costs more than hashing a small file.
const EVP_MD* evp_md(DigestKind kind) {
    static const auto fetched = [] {
        std::array<const EVP_MD*, DIGEST_KINDS> mds{};
        for (size_t k = 0; k < DIGEST_KINDS; ++k) {
            const EVP_MD* builtin = builtin_md(static_cast<DigestKind>(k));
            if (!builtin) continue;
            const EVP_MD* md = EVP_MD_fetch(nullptr, EVP_MD_get0_name(builtin), nullptr);
            mds[k] = md ? md : builtin;
        }
        return mds;
    }();
    return fetched[static_cast<size_t>(kind)];
}

} // namespace

size_t digest_size(DigestKind kind) {
    switch (kind) {
    case DigestKind::crc32:
        return 4;
    case DigestKind::md5:
        return 16;
    case DigestKind::sha1:
        return 20;
    case DigestKind::sha256:
        return 32;
    case DigestKind::sha512:
        return 64;
    }
    return 0;
}

const char* digest_name(DigestKind kind) {
    switch (kind) {
    case DigestKind::crc32:
        return "CRC-32";
    case DigestKind::md5:
        return "MD5";
    case DigestKind::sha1:
        return "SHA-1";
    case DigestKind::sha256:
        return "SHA-256";
    case DigestKind::sha512:
        return "SHA-512";
    }
    return "?";
}

std::string digest_hex(DigestKind kind, const DigestBytes& bytes) {
    std::string text;
    for (size_t i = 0; i < digest_size(kind); ++i) {
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0xF];
    }
    return text;
}

bool VerifyResult::all_matched() const {
    if (failed) return false;
    return std::all_of(digests.begin(), digests.end(),
                       [](const DigestOutcome& d) { return d.matched; });
}

struct DigestSet::Contexts {
    std::array<EVP_MD_CTX*, DIGEST_KINDS> evp{};
    std::array<bool, DIGEST_KINDS> active{};
    uLong crc = 0;
    bool sha256 = false; // the file's own SHA-256 is asked for
    bool failed = false;

    Contexts() {
        for (EVP_MD_CTX*& ctx : evp) ctx = EVP_MD_CTX_new();
    }
    ~Contexts() {
        for (EVP_MD_CTX* ctx : evp) EVP_MD_CTX_free(ctx);
    }
    Contexts(const Contexts&) = delete;
    Contexts& operator=(const Contexts&) = delete;
};

DigestSet::DigestSet() : contexts_(std::make_unique<Contexts>()) {}
DigestSet::~DigestSet() = default;

void DigestSet::start(std::span<const ExpectedDigest> expected, bool sha256) {
    Contexts& c = *contexts_;
    c.active.fill(false);
    c.failed = false;
    c.sha256 = sha256;
    for (const ExpectedDigest& e : expected) c.active[static_cast<size_t>(e.kind)] = true;
    if (sha256) c.active[static_cast<size_t>(DigestKind::sha256)] = true;
    for (size_t k = 0; k < DIGEST_KINDS; ++k) {
        if (!c.active[k]) continue;
        const auto kind = static_cast<DigestKind>(k);
        if (kind == DigestKind::crc32) {
            c.crc = crc32(0L, Z_NULL, 0);
        } else if (!c.evp[k] || EVP_DigestInit_ex(c.evp[k], evp_md(kind), nullptr) != 1) {
            c.failed = true;
        }
    }
}

bool DigestSet::active() const {
    const Contexts& c = *contexts_;
    return std::any_of(c.active.begin(), c.active.end(), [](bool a) { return a; });
}

void DigestSet::update(const uint8_t* data, size_t size) {
    Contexts& c = *contexts_;
    for (size_t at = 0; at < size; at += SLICE) {
        const size_t n = std::min(SLICE, size - at);
        for (size_t k = 0; k < DIGEST_KINDS; ++k) {
            if (!c.active[k]) continue;
            if (static_cast<DigestKind>(k) == DigestKind::crc32) {
                c.crc = crc32(c.crc, data + at, static_cast<uInt>(n));
            } else if (EVP_DigestUpdate(c.evp[k], data + at, n) != 1) {
                c.failed = true;
            }
        }
    }
}

VerifyResult DigestSet::finish(std::span<const ExpectedDigest> expected) {
    Contexts& c = *contexts_;
    std::array<DigestBytes, DIGEST_KINDS> actual{};
    bool failed = c.failed;
    for (size_t k = 0; k < DIGEST_KINDS && !failed; ++k) {
        if (!c.active[k]) continue;
        const auto kind = static_cast<DigestKind>(k);
        if (kind == DigestKind::crc32) {
            for (size_t b = 0; b < 4; ++b)
                actual[k][b] = static_cast<uint8_t>(c.crc >> (24 - 8 * b));
        } else {
            unsigned int size = 0;
            if (EVP_DigestFinal_ex(c.evp[k], actual[k].data(), &size) != 1 ||
                size != digest_size(kind)) {
                failed = true;
            }
        }
    }
    VerifyResult result;
    result.failed = failed;
    if (c.sha256 && !failed) {
        result.has_sha256 = true;
        const DigestBytes& own = actual[static_cast<size_t>(DigestKind::sha256)];
        std::copy(own.begin(), own.begin() + SHA256_BYTES, result.sha256.begin());
    }
    for (const ExpectedDigest& e : expected) {
        DigestOutcome outcome;
        outcome.expected = e;
        if (!failed) {
            outcome.actual = actual[static_cast<size_t>(e.kind)];
            outcome.matched = std::equal(e.bytes.begin(), e.bytes.begin() + digest_size(e.kind),
                                         outcome.actual.begin());
        }
        result.digests.push_back(outcome);
    }
    c.active.fill(false);
    return result;
}

struct HashPool::Slot {
    bool used = false;
    bool closed = false;    // read whole: concluded once its queued bytes are hashed
    bool busy = false;      // a thread works on its digests
    bool abandoned = false; // the tester waits for the thread to let go of it
    size_t queued = 0;
    std::vector<ExpectedDigest> expected;
    DigestSet digests;
};

HashPool::HashPool(size_t block_size, size_t blocks, size_t workers, size_t files)
    : block_size_(block_size) {
    const size_t allocated =
        std::max<size_t>(BLOCK_ALIGN, (block_size + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN);
    blocks = std::max<size_t>(blocks, 1);
    for (size_t i = 0; i < blocks; ++i) {
        void* memory = std::aligned_alloc(BLOCK_ALIGN, allocated);
        if (!memory) throw std::bad_alloc();
        blocks_.emplace_back(static_cast<uint8_t*>(memory), std::free);
    }
    refs_.assign(blocks, 0);
    held_.assign(blocks, false);
    // Every file in flight holds a block, but for files that hash nothing or are concluding.
    if (files == 0) files = blocks + 2;
    for (size_t i = 0; i < files; ++i) slots_.push_back(std::make_unique<Slot>());
    // Taken from the back: the lowest free id first.
    for (size_t i = files; i-- > 0;) free_slots_.push_back(uint32_t(i));
    workers_wanted_ = std::max<size_t>(workers, 1);
}

// The threads start with the first job: a run that hashes nothing (no digest, no list) starts
// none, and pays for no thread that watches for jobs.
void HashPool::start_workers(std::unique_lock<std::mutex>&) {
    if (!workers_.empty()) return;
    for (size_t i = 0; i < workers_wanted_; ++i) workers_.emplace_back(&HashPool::work, this);
}

HashPool::~HashPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        stop_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
}

size_t HashPool::block_index(const uint8_t* block) const {
    for (size_t i = 0; i < blocks_.size(); ++i) {
        if (blocks_[i].get() == block) return i;
    }
    return blocks_.size();
}

int HashPool::open(std::span<const ExpectedDigest> expected, bool sha256) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto free_slot = [&] { return !free_slots_.empty(); };
    if (!free_slot()) {
        // Jobs queued without a wake-up hold the slots: the threads must run to free one.
        if (!queue_.empty()) {
            jobs_queued_.fetch_add(1, std::memory_order_relaxed);
            work_ready_.notify_all();
        }
        wait_freed(lock, free_slot);
    }
    const size_t id = free_slots_.back();
    free_slots_.pop_back();
    Slot& s = *slots_[id];
    s.used = true;
    s.closed = false;
    s.queued = 0;
    // The slot is the caller's alone until its first job: started without the lock.
    lock.unlock();
    s.expected.assign(expected.begin(), expected.end());
    s.digests.start(expected, sha256);
    return int(id);
}

uint8_t* HashPool::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::all_of(held_.begin(), held_.end(), [](bool h) { return h; })) return nullptr;
    size_t i = 0;
    wait_freed(lock, [&] {
        for (i = 0; i < refs_.size(); ++i) {
            if (refs_[i] == 0) return true;
        }
        return false;
    });
    held_[i] = true;
    refs_[i] = 1;
    return blocks_[i].get();
}

void HashPool::hash(int id, const uint8_t* block, size_t at, size_t n, bool wake_one) {
    const size_t i = block_index(block);
    assert(i < blocks_.size() && at + n <= block_size_);
    if (i >= blocks_.size() || n == 0) return;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Slot& s = *slots_[size_t(id)];
        if (!s.digests.active()) return;
        // A thread that holds the file, or is woken for it already, takes this job in turn.
        wake = wake_one && !s.busy && s.queued == 0 && idle_ > 0 && spinners_ == 0;
        ++refs_[i];
        ++s.queued;
        queue_.push_back(Job{id, i, at, std::min(n, block_size_ - at)});
        if (wake_one) jobs_queued_.fetch_add(1, std::memory_order_relaxed);
        start_workers(lock);
    }
    if (wake) work_ready_.notify_one();
}

void HashPool::wake_all() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return;
        jobs_queued_.fetch_add(1, std::memory_order_relaxed);
        wake = spinners_ == 0 && idle_ > 0;
    }
    // One thread: each thread that takes jobs and leaves more wakes the next, so that the
    // tester does not pay for waking them all at once.
    if (wake) work_ready_.notify_one();
}

void HashPool::give_back(const uint8_t* block) {
    const size_t i = block_index(block);
    if (i >= blocks_.size()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_[i]) return;
    held_[i] = false;
    if (--refs_[i] == 0) notify_freed();
}

void HashPool::hash_and_give_back(int id, const uint8_t* block, size_t n) {
    const size_t i = block_index(block);
    assert(i < blocks_.size() && n <= block_size_);
    if (i >= blocks_.size()) return;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Slot& s = *slots_[size_t(id)];
        if (n > 0 && s.digests.active()) {
            wake = !s.busy && s.queued == 0 && idle_ > 0 && spinners_ == 0;
            ++refs_[i];
            ++s.queued;
            queue_.push_back(Job{id, i, 0, std::min(n, block_size_)});
            jobs_queued_.fetch_add(1, std::memory_order_relaxed);
            start_workers(lock);
        }
        if (held_[i]) {
            held_[i] = false;
            if (--refs_[i] == 0) notify_freed();
        }
    }
    if (wake) work_ready_.notify_one();
}

bool HashPool::hashing(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[size_t(id)]->digests.active();
}

bool HashPool::finish(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& s = *slots_[size_t(id)];
    if (!s.digests.active()) { // nothing was queued for it: no thread holds it
        free_slot(lock, id);
        notify_freed();
        return false;
    }
    s.closed = true;
    ++closing_;
    if (s.queued == 0 && !s.busy) conclude(lock, id);
    return true;
}

// The last bytes of a closed file are hashed: its result, and its slot free.
void HashPool::conclude(std::unique_lock<std::mutex>& lock, int id) {
    Slot& s = *slots_[size_t(id)];
    s.busy = true;
    lock.unlock();
    Done d{id, s.digests.finish(s.expected)};
    lock.lock();
    done_.push_back(std::move(d));
    s.busy = false;
    free_slot(lock, id);
    s.closed = false;
    --closing_;
    notify_freed();
    results_.notify_all();
}

// Under the lock: the slot is free for the next file.
void HashPool::free_slot(std::unique_lock<std::mutex>&, int id) {
    slots_[size_t(id)]->used = false;
    free_slots_.push_back(uint32_t(id));
}

void HashPool::abandon(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& s = *slots_[size_t(id)];
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->id != id) {
            ++it;
            continue;
        }
        --refs_[it->block];
        --s.queued;
        it = queue_.erase(it);
    }
    s.abandoned = true;
    wait_freed(lock, [&] { return !s.busy; });
    s.abandoned = false;
    free_slot(lock, id);
    notify_freed();
}

int HashPool::hash_whole(std::span<const ExpectedDigest> expected, bool sha256,
                         const uint8_t* block, size_t at, size_t n) {
    const size_t i = block_index(block);
    assert(i < blocks_.size() && at + n <= block_size_);
    const int id = open(expected, sha256);
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& s = *slots_[size_t(id)];
    if (!s.digests.active()) {
        free_slot(lock, id);
        notify_freed();
        return -1;
    }
    if (i < blocks_.size() && n > 0) {
        ++refs_[i];
        ++s.queued;
        queue_.push_back(Job{id, i, at, std::min(n, block_size_ - at)});
        start_workers(lock);
    }
    s.closed = true;
    ++closing_;
    if (s.queued == 0) conclude(lock, id);
    return id;
}

void HashPool::hash_wholes(std::span<const Whole> files, bool sha256, const uint8_t* block,
                           std::vector<int>& ids) {
    const size_t i = block_index(block);
    assert(i < blocks_.size());
    ids.assign(files.size(), -1);
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t from = 0; from < files.size();) {
        // As many slots as are free, one at least.
        if (free_slots_.empty()) {
            if (!queue_.empty()) {
                jobs_queued_.fetch_add(1, std::memory_order_relaxed);
                work_ready_.notify_all();
            }
            wait_freed(lock, [&] { return !free_slots_.empty(); });
        }
        const size_t to = std::min(files.size(), from + free_slots_.size());
        for (size_t f = from; f < to; ++f) {
            ids[f] = int(free_slots_.back());
            free_slots_.pop_back();
            Slot& s = *slots_[size_t(ids[f])];
            s.used = true;
            s.closed = false;
            s.queued = 0;
        }
        // The slots are the caller's alone until their first job: started without the lock.
        lock.unlock();
        for (size_t f = from; f < to; ++f) {
            Slot& s = *slots_[size_t(ids[f])];
            s.expected.assign(files[f].expected.begin(), files[f].expected.end());
            s.digests.start(files[f].expected, sha256);
        }
        lock.lock();
        bool freed = false;
        for (size_t f = from; f < to; ++f) {
            const int id = ids[f];
            Slot& s = *slots_[size_t(id)];
            if (!s.digests.active()) {
                free_slot(lock, id);
                ids[f] = -1;
                freed = true;
                continue;
            }
            const size_t at = files[f].at, n = files[f].size;
            assert(at + n <= block_size_);
            if (i < blocks_.size() && n > 0 && at < block_size_) {
                ++refs_[i];
                ++s.queued;
                queue_.push_back(Job{id, i, at, std::min(n, block_size_ - at)});
            }
            s.closed = true;
            ++closing_;
            if (s.queued == 0) conclude(lock, id);
        }
        if (!queue_.empty()) start_workers(lock);
        if (freed) notify_freed();
        from = to;
    }
}

std::vector<HashPool::Done> HashPool::done(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) results_.wait(lock, [this] { return closing_ == 0; });
    std::vector<Done> out;
    out.swap(done_);
    return out;
}

std::vector<HashPool::Done> HashPool::wait_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    results_.wait(lock, [this] { return !done_.empty() || stop_waiting_; });
    std::vector<Done> out;
    if (!stop_waiting_) out.swap(done_);
    return out;
}

std::vector<HashPool::Done> HashPool::wait_done(std::chrono::microseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    results_.wait_for(lock, limit, [this] { return !done_.empty() || stop_waiting_; });
    std::vector<Done> out;
    if (!stop_waiting_) out.swap(done_);
    return out;
}

bool HashPool::waiting_stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_waiting_;
}

void HashPool::stop_waiting() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_waiting_ = true;
    }
    results_.notify_all();
}

void HashPool::work() {
    struct Taken {
        Job job;
        bool last; // the file's last job: its result is computed with it
        VerifyResult result;
    };
    std::vector<Taken> taken;
    taken.reserve(TAKE_JOBS);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The first queued job of a file that no other thread works on: a file's bytes stay in
        // order.
        if (stop_) return;
        auto next = std::find_if(queue_.begin(), queue_.end(),
                                 [&](const Job& j) { return !slots_[size_t(j.id)]->busy; });
        if (next == queue_.end()) {
            // A job often follows within microseconds: watching for it a while costs less
            // than being woken, which the tester would pay for every file.
            // A few threads watch; the others sleep, so that they do not all rush for the lock.
            if (spinners_ < std::min(MAX_SPINNERS, workers_wanted_ / THREADS_A_SPINNER)) {
                ++spinners_;
                const uint64_t seen = jobs_queued_.load(std::memory_order_relaxed);
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + SPIN;
                for (unsigned turn = 1; jobs_queued_.load(std::memory_order_relaxed) == seen;
                     ++turn)
                    if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
                lock.lock();
                --spinners_;
                // The stop request or a job may have come while nobody was waiting for it.
                if (stop_ || jobs_queued_.load(std::memory_order_relaxed) != seen) continue;
            }
            ++idle_;
            work_ready_.wait(lock);
            --idle_;
            continue;
        }
        // Small jobs of several files in one turn, so that a thread does not take the lock
        // twice for every small file; a job of a file that another thread holds stays queued.
        taken.clear();
        size_t bytes = 0;
        for (auto it = next; it != queue_.end() && taken.size() < TAKE_JOBS;) {
            Slot& s = *slots_[size_t(it->id)];
            if (s.busy) {
                ++it;
                continue;
            }
            if (!taken.empty() && bytes + it->size > TAKE_BYTES) break;
            bytes += it->size;
            s.busy = true;
            // Closed with this job its last: nothing can join it, so it is concluded here.
            taken.push_back(Taken{*it, s.closed && s.queued == 1, {}});
            it = queue_.erase(it);
        }
        const bool more = idle_ > 0 && std::any_of(queue_.begin(), queue_.end(), [&](const Job& j) {
                              return !slots_[size_t(j.id)]->busy;
                          });
        lock.unlock();
        if (more) work_ready_.notify_one();
        for (Taken& t : taken) {
            Slot& s = *slots_[size_t(t.job.id)];
            s.digests.update(blocks_[t.job.block].get() + t.job.at, t.job.size);
            if (t.last) t.result = s.digests.finish(s.expected);
        }
        lock.lock();
        bool freed = false, concluded = false;
        for (Taken& t : taken) {
            Slot& s = *slots_[size_t(t.job.id)];
            s.busy = false;
            --s.queued;
            if (--refs_[t.job.block] == 0 || s.abandoned) freed = true;
            if (t.last) {
                done_.push_back(Done{t.job.id, std::move(t.result)});
                free_slot(lock, t.job.id);
                s.closed = false;
                --closing_;
                freed = concluded = true;
            } else if (s.closed && s.queued == 0)
                conclude(lock, t.job.id);
        }
        if (freed) notify_freed();
        if (concluded) results_.notify_all();
        // Jobs passed over by other threads while this one held their files: one is this
        // thread's next turn, another wakes a thread.
        size_t ready = size_t(std::count_if(queue_.begin(), queue_.end(), [&](const Job& j) {
            return !slots_[size_t(j.id)]->busy;
        }));
        if (ready > 1 && idle_ > 0) work_ready_.notify_one();
    }
}

Hasher::Hasher(size_t block_size, size_t blocks)
    : pool_(block_size, std::max<size_t>(blocks, 2), 1) {}

void Hasher::give_back_held() {
    for (const uint8_t* b : held_) pool_.give_back(b);
    held_.clear();
}

void Hasher::start(std::span<const ExpectedDigest> expected) {
    if (id_ >= 0) abandon();
    id_ = pool_.open(expected, false);
}

uint8_t* Hasher::block() {
    uint8_t* b = pool_.take();
    if (b) held_.push_back(b);
    return b;
}

void Hasher::submit(uint8_t* block, size_t n) {
    if (id_ >= 0) pool_.hash(id_, block, 0, n);
    held_.erase(std::remove(held_.begin(), held_.end(), block), held_.end());
    pool_.give_back(block);
}

VerifyResult Hasher::finish() {
    give_back_held();
    if (id_ < 0) return {};
    pool_.finish(id_);
    VerifyResult result;
    for (HashPool::Done& d : pool_.done(true))
        if (d.id == id_) result = std::move(d.result);
    id_ = -1;
    return result;
}

void Hasher::abandon() {
    give_back_held();
    if (id_ >= 0) pool_.abandon(id_);
    id_ = -1;
}
