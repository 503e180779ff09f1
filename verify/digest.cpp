#include "verify/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>

namespace {

constexpr size_t BLOCK_ALIGN = 4096;
// Every digest of a file reads one slice before the next slice is touched, so the bytes come
// from the cache for all but the first.
constexpr size_t SLICE = 64 * 1024;

constexpr const char* HEX = "0123456789abcdef";

const EVP_MD* evp_md(DigestKind kind) {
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

// The running digests of the open file, one context per kind that some expected digest names.
struct Hasher::Contexts {
    std::array<EVP_MD_CTX*, DIGEST_KINDS> evp{};
    std::array<bool, DIGEST_KINDS> active{};
    uLong crc = 0;

    Contexts() {
        for (EVP_MD_CTX*& ctx : evp) ctx = EVP_MD_CTX_new();
    }
    ~Contexts() {
        for (EVP_MD_CTX* ctx : evp) EVP_MD_CTX_free(ctx);
    }
    Contexts(const Contexts&) = delete;
    Contexts& operator=(const Contexts&) = delete;
};

Hasher::Hasher(size_t block_size, size_t blocks)
    : block_size_(block_size), contexts_(std::make_unique<Contexts>()) {
    const size_t allocated =
        std::max<size_t>(BLOCK_ALIGN, (block_size + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN);
    blocks = std::max<size_t>(blocks, 2);
    for (size_t i = 0; i < blocks; ++i) {
        void* memory = std::aligned_alloc(BLOCK_ALIGN, allocated);
        if (!memory) throw std::bad_alloc();
        blocks_.emplace_back(static_cast<uint8_t*>(memory), std::free);
    }
    state_.assign(blocks, BlockState::free);
    worker_ = std::thread(&Hasher::work, this);
}

Hasher::~Hasher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        stop_ = true;
    }
    work_ready_.notify_one();
    worker_.join();
}

size_t Hasher::block_index(const uint8_t* block) const {
    for (size_t i = 0; i < blocks_.size(); ++i) {
        if (blocks_[i].get() == block) return i;
    }
    return blocks_.size();
}

// Afterwards the worker touches nothing of the file until the next submit.
void Hasher::wait_idle(std::unique_lock<std::mutex>& lock) {
    work_done_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Hasher::start(std::span<const ExpectedDigest> expected) {
    if (open_) abandon();
    expected_.assign(expected.begin(), expected.end());
    open_ = true;
    hashing_ = !expected_.empty();
    // The worker is idle here: the last file was finished or abandoned.
    Contexts& c = *contexts_;
    c.active.fill(false);
    failed_ = false;
    for (const ExpectedDigest& e : expected_) c.active[static_cast<size_t>(e.kind)] = true;
    for (size_t k = 0; k < DIGEST_KINDS; ++k) {
        if (!c.active[k]) continue;
        const auto kind = static_cast<DigestKind>(k);
        if (kind == DigestKind::crc32) {
            c.crc = crc32(0L, Z_NULL, 0);
        } else if (!c.evp[k] || EVP_DigestInit_ex(c.evp[k], evp_md(kind), nullptr) != 1) {
            failed_ = true;
        }
    }
}

uint8_t* Hasher::block() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::none_of(state_.begin(), state_.end(),
                     [](BlockState s) { return s != BlockState::held; })) {
        return nullptr;
    }
    size_t i = 0;
    work_done_.wait(lock, [&] {
        for (i = 0; i < state_.size(); ++i) {
            if (state_[i] == BlockState::free) return true;
        }
        return false;
    });
    state_[i] = BlockState::held;
    return blocks_[i].get();
}

void Hasher::submit(uint8_t* block, size_t n) {
    const size_t i = block_index(block);
    assert(i < blocks_.size() && n <= block_size_);
    if (i >= blocks_.size()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (n == 0 || !hashing_ || !open_) {
            state_[i] = BlockState::free;
            return;
        }
        state_[i] = BlockState::queued;
        queue_.push_back(Job{i, std::min(n, block_size_)});
    }
    work_ready_.notify_one();
}

VerifyResult Hasher::finish() {
    VerifyResult result;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_idle(lock);
        for (BlockState& s : state_) s = BlockState::free;
    }
    if (!open_) return result;
    open_ = false;

    Contexts& c = *contexts_;
    std::array<DigestBytes, DIGEST_KINDS> actual{};
    bool failed = failed_;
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
    result.failed = failed;
    for (const ExpectedDigest& e : expected_) {
        DigestOutcome outcome;
        outcome.expected = e;
        if (!failed) {
            outcome.actual = actual[static_cast<size_t>(e.kind)];
            outcome.matched = std::equal(e.bytes.begin(), e.bytes.begin() + digest_size(e.kind),
                                         outcome.actual.begin());
        }
        result.digests.push_back(outcome);
    }
    expected_.clear();
    return result;
}

void Hasher::abandon() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (const Job& job : queue_) state_[job.block] = BlockState::free;
        queue_.clear();
        wait_idle(lock);
        for (BlockState& s : state_) s = BlockState::free;
    }
    work_done_.notify_all();
    open_ = false;
    hashing_ = false;
    expected_.clear();
}

void Hasher::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        const Job job = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const bool ok = hash(blocks_[job.block].get(), job.size);
        lock.lock();
        if (!ok) failed_ = true;
        busy_ = false;
        state_[job.block] = BlockState::free;
        work_done_.notify_all();
    }
}

bool Hasher::hash(const uint8_t* data, size_t size) {
    Contexts& c = *contexts_;
    bool ok = true;
    for (size_t at = 0; at < size; at += SLICE) {
        const size_t n = std::min(SLICE, size - at);
        for (size_t k = 0; k < DIGEST_KINDS; ++k) {
            if (!c.active[k]) continue;
            if (static_cast<DigestKind>(k) == DigestKind::crc32) {
                c.crc = crc32(c.crc, data + at, static_cast<uInt>(n));
            } else if (EVP_DigestUpdate(c.evp[k], data + at, n) != 1) {
                ok = false;
            }
        }
    }
    return ok;
}
