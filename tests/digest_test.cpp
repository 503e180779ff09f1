/*
 * Checks the digest code on known vectors, on mismatches and on files dropped halfway, first
 * through Hasher, which takes one file at a time, then through HashPool, which works on many files
 * at once. With Hasher a file runs from start() through pairs of block() and submit() to finish()
 * or abandon(). With HashPool a block is taken, filled, queued under a file's id and given back,
 * and the results are collected later from done() and matched by id. The pool's SHA-256 values are
 * compared with those of a DigestSet fed the whole file in one call.
 */
#include "verify/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

DigestBytes from_hex(const std::string& hex) {
    DigestBytes bytes{};
    // Two digits make a byte, in the order written: "cbf43926" becomes cb, f4, 39, 26 in bytes 0
    // to 3. Bytes past a short digest keep their initial value, and an odd last digit would be
    // dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes[i / 2] = static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

ExpectedDigest expect(DigestKind kind, const std::string& hex, uint32_t list = 0,
                      uint32_t line = 0) {
    ExpectedDigest e;
    e.kind = kind;
    e.bytes = from_hex(hex);
    e.list = list;
    e.line = line;
    return e;
}

// Reads `data` through the Hasher the way the tester does, `chunk` bytes (at most one block) a
// read, the last read short.
VerifyResult check(Hasher& hasher, const std::string& data, const std::vector<ExpectedDigest>& e,
                   size_t chunk) {
    hasher.start(e);
    // Empty data skips the loop, so finish() follows start() directly and must still give the
    // digest of no bytes, which the first five vectors rely on.
    for (size_t at = 0; at < data.size(); at += chunk) {
        uint8_t* block = hasher.block();
        const size_t n = std::min(chunk, data.size() - at);
        std::memcpy(block, data.data() + at, n);
        hasher.submit(block, n);
    }
    return hasher.finish();
}

struct Vector {
    std::string data;
    DigestKind kind;
    std::string hex;
};

TEST(Hasher, KnownVectorsInBlocksOfOddSizes) {
    const std::string million(1000000, 'a');
    const Vector vectors[] = {
        {"", DigestKind::crc32, "00000000"},
        {"", DigestKind::md5, "d41d8cd98f00b204e9800998ecf8427e"},
        {"", DigestKind::sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"", DigestKind::sha256,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"", DigestKind::sha512,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d28"
         "7"
         "7eec2f63b931bd47417a81a538327af927da3e"},
        {"a", DigestKind::crc32, "e8b7be43"},
        {"a", DigestKind::md5, "0cc175b9c0f1b6a831c399e269772661"},
        {"a", DigestKind::sha256,
         "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
        {"123456789", DigestKind::crc32, "cbf43926"},
        {"123456789", DigestKind::sha1, "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
        {"abc", DigestKind::sha512,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {million, DigestKind::crc32, "dc25bfbc"},
        {million, DigestKind::md5, "7707d6ae4e027c70eea2a935c2296f21"},
        {million, DigestKind::sha1, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {million, DigestKind::sha256,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {million, DigestKind::sha512,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432c"
         "e577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    // Block sizes below, at and above the 64 KiB slice; the reads fill a block or fall short.
    struct Reading {
        size_t block_size;
        size_t chunk;
    };
    // 4098 leaves each block of 4099 a byte short, 65537 goes one byte past the 64 KiB slice, and
    // 262143 spans several slices without filling its block.
    const Reading readings[] = {{1, 1}, {7, 7}, {4099, 4098}, {65537, 65537}, {300000, 262143}};
    for (const Reading& r : readings) {
        // One Hasher serves all the vectors of a reading, so anything left over from one file
        // would spoil the digest of the next.
        Hasher hasher(r.block_size);
        for (const Vector& v : vectors) {
            // The million bytes are skipped for blocks of 1 and 7 (1000000 / 7 is 142857) and run
            // from 4099 up, where the quotient is 243.
            if (v.data.size() / r.block_size > 10000) continue; // a wake-up per block: slow
            const VerifyResult result = check(hasher, v.data, {expect(v.kind, v.hex)}, r.chunk);
            ASSERT_EQ(result.digests.size(), 1u);
            EXPECT_TRUE(result.all_matched())
                << digest_name(v.kind) << " of " << v.data.size() << " bytes in blocks of "
                << r.block_size << ": " << digest_hex(v.kind, result.digests[0].actual);
        }
    }
}

TEST(Hasher, EveryKindInOnePassAndTheMismatchNamed) {
    const std::string data(700001, 'a');
    // The same SHA-256 from two lists, one of them wrong; the list and line come back as given.
    const std::vector<ExpectedDigest> expected = {
        expect(DigestKind::sha256, std::string(64, '0'), 1, 7),
        expect(DigestKind::md5, "0123456789abcdef0123456789abcdef", 0, 3),
        expect(DigestKind::crc32, "00000000", 2, 1),
        expect(DigestKind::sha256, std::string(64, '1'), 0, 2),
    };
    Hasher hasher(256 * 1024);
    // 700001 bytes arrive as two full blocks of 262144 and a last read of 175713.
    const VerifyResult wrong = check(hasher, data, expected, 256 * 1024);
    ASSERT_EQ(wrong.digests.size(), 4u);
    EXPECT_FALSE(wrong.all_matched());
    EXPECT_EQ(wrong.digests[0].expected.list, 1u);
    EXPECT_EQ(wrong.digests[0].expected.line, 7u);

    // The actual digests of the first pass are the expected ones of the second.
    std::vector<ExpectedDigest> right = expected;
    for (size_t i = 0; i < right.size(); ++i) right[i].bytes = wrong.digests[i].actual;
    // Flips the lowest bit of the last of the 32 bytes, so a comparison that stops early would
    // wrongly match. Entry 0 has the same kind and must still match, as entries are judged one by
    // one.
    right[3].bytes[31] ^= 1;
    // Reads of 100000 bytes, the eighth holding a single byte, must lead to the same digests as
    // the larger reads of the first pass.
    const VerifyResult result = check(hasher, data, right, 100000);
    ASSERT_EQ(result.digests.size(), 4u);
    EXPECT_TRUE(result.digests[0].matched);
    EXPECT_TRUE(result.digests[1].matched);
    EXPECT_TRUE(result.digests[2].matched);
    EXPECT_FALSE(result.digests[3].matched);
    EXPECT_FALSE(result.all_matched());
    EXPECT_EQ(digest_hex(DigestKind::sha256, result.digests[3].actual),
              digest_hex(DigestKind::sha256, result.digests[0].actual));
}

TEST(Hasher, AbandonedFileLeavesNoTrace) {
    const std::vector<ExpectedDigest> abc = {
        expect(DigestKind::md5, "900150983cd24fb0d6963f7d28e17f72")};
    Hasher hasher(4096);
    hasher.start(abc);
    // More blocks than the two the Hasher owns, so block() has to hand out again what was
    // submitted before.
    for (int i = 0; i < 5; ++i) {
        uint8_t* block = hasher.block();
        std::memset(block, 'x', 4096);
        hasher.submit(block, 4096);
    }
    ASSERT_NE(hasher.block(), nullptr); // held when the read fails
    hasher.abandon();

    // Both blocks are free again and nothing of the dropped file is in the digest.
    hasher.start(abc);
    uint8_t* first = hasher.block();
    uint8_t* second = hasher.block();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(hasher.block(), nullptr); // every block held: no wait for ever
    std::memcpy(first, "ab", 2);
    hasher.submit(first, 2);
    std::memcpy(second, "c", 1);
    // The blocks are hashed in the order of submit(): "ab" and then "c" make the "abc" that the
    // digest belongs to.
    hasher.submit(second, 1);
    EXPECT_TRUE(hasher.finish().all_matched());

    // A new start while a file is open drops the open one too.
    hasher.start(abc);
    uint8_t* block = hasher.block();
    std::memcpy(block, "zzz", 3);
    hasher.submit(block, 3);
    EXPECT_TRUE(check(hasher, "abc", abc, 2).all_matched());
}

TEST(Hasher, UnlistedFileReadsThroughWithoutDigests) {
    Hasher hasher(1000, 3);
    hasher.start({});
    // The blocks are submitted unfilled, which does no harm here because no digest is asked for
    // and the contents never matter.
    for (int i = 0; i < 10; ++i) hasher.submit(hasher.block(), 1000);
    const VerifyResult result = hasher.finish();
    EXPECT_TRUE(result.digests.empty());
    // With no expected digest there is nothing to mismatch, so an empty result counts as matched.
    EXPECT_TRUE(result.all_matched());
    // Blocks start on a 4096-byte boundary even when the block size, 1000 here, is no multiple of
    // it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(hasher.block()) % 4096, 0u);
}

// Leaves the scope without finish() or abandon(), so the destructor has to cope with work still
// queued. The zero digest is never compared; it is there so that the blocks need hashing.
TEST(Hasher, DestroyedWithBlocksQueued) {
    Hasher hasher(1 << 20);
    const std::vector<ExpectedDigest> expected = {
        expect(DigestKind::sha512, std::string(128, '0'))};
    hasher.start(expected);
    for (int i = 0; i < 4; ++i) {
        uint8_t* block = hasher.block();
        std::memset(block, i, 1 << 20);
        hasher.submit(block, 1 << 20);
    }
}

TEST(HashPool, InterleavedFilesSharingBlocksEachGetTheirOwnDigests) {
    // Five files read a piece at a time in turn on three threads, the pieces of every
    // round of the second and third file in one block (as files that lie side by side are read),
    // the fourth file abandoned.
    std::vector<std::string> data;
    for (size_t n : {0, 1, 5000, 12345, 40000}) {
        std::string d(n, '\0');
        // Adding n gives the five sizes different patterns, and the period of 251 does not divide
        // the piece of 1500, so swapped or misplaced pieces change the digest.
        for (size_t i = 0; i < n; ++i) d[i] = char((i * 7 + n) % 251);
        data.push_back(d);
    }
    const std::vector<ExpectedDigest> abc = {
        expect(DigestKind::md5, "900150983cd24fb0d6963f7d28e17f72")};
    data[1] = "abc";
    HashPool pool(4096, 3, 3);
    std::vector<int> ids;
    // Only the second file has a digest to match. The last argument asks for a SHA-256 as well,
    // which the files without a list are checked by.
    for (size_t f = 0; f < data.size(); ++f)
        ids.push_back(pool.open(f == 1 ? std::span<const ExpectedDigest>(abc)
                                       : std::span<const ExpectedDigest>(),
                                true));
    std::vector<size_t> at(data.size(), 0);
    const size_t piece = 1500;
    for (bool more = true; more;) {
        more = false;
        uint8_t* shared = pool.take();
        size_t used = 0;
        for (size_t f = 0; f < data.size(); ++f) {
            size_t n = std::min(piece, data[f].size() - at[f]);
            if (n == 0) continue;
            more = true;
            // In the first round "abc" lies at offset 0 and 1500 bytes of the third file at offset
            // 3 of the same block. Other files get a block of their own, given back as soon as the
            // piece is queued.
            bool in_shared = used + n <= pool.block_size() && (f == 1 || f == 2);
            uint8_t* block = in_shared ? shared : pool.take();
            size_t off = in_shared ? used : 0;
            std::memcpy(block + off, data[f].data() + at[f], n);
            pool.hash(ids[f], block, off, n);
            if (in_shared)
                used += n;
            else
                pool.give_back(block);
            at[f] += n;
        }
        pool.give_back(shared);
        // Reached after five rounds, with 7500 of 12345 bytes queued. The id of -1 keeps the file
        // from being abandoned twice or finished below, and moving `at` to the end stops its
        // reading.
        if (at[3] > 6000 && ids[3] >= 0) {
            pool.abandon(ids[3]);
            ids[3] = -1;
            at[3] = data[3].size();
        }
    }
    for (int id : ids)
        if (id >= 0) pool.finish(id);
    std::vector<HashPool::Done> done = pool.done(true);
    ASSERT_EQ(done.size(), 4u);
    for (size_t f = 0; f < data.size(); ++f) {
        if (f == 3) continue;
        DigestSet whole;
        whole.start({}, true);
        whole.update(reinterpret_cast<const uint8_t*>(data[f].data()), data[f].size());
        VerifyResult want = whole.finish({});
        auto got = std::find_if(done.begin(), done.end(),
                                [&](const HashPool::Done& d) { return d.id == ids[f]; });
        ASSERT_NE(got, done.end()) << f;
        EXPECT_TRUE(got->result.has_sha256);
        EXPECT_EQ(got->result.sha256, want.sha256) << f;
        EXPECT_EQ(got->result.digests.size(), f == 1 ? 1u : 0u);
        EXPECT_TRUE(got->result.all_matched());
    }
    // A result is handed out once, so a second call finds none.
    EXPECT_TRUE(pool.done(true).empty());
}

TEST(HashPool, SmallFilesOfOneBlockEachGetTheirOwnDigest) {
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "queued a block at a time" : "queued a file at a time");
        // Files side by side in one block, more than the pool has slots so that ids come round
        // again (also within one batch), queued whole and hashed by threads taking several at a
        // time; an empty piece has the empty digest and a file with nothing to hash gets no id.
        HashPool pool(65536, 2, 4, 8);
        for (int n = 0; n < 10; ++n) { // a file with nothing to hash gives its slot back at once
            int id = pool.open({}, false);
            // False means that no result will follow for this id; the count of results further
            // down would be off if these ten files turned up in it.
            EXPECT_FALSE(pool.finish(id));
        }
        std::vector<size_t> sizes;
        // Sizes run from 1 to 300, such as 297 for n = 8 and 34 for n = 9. At most 199 * 300 =
        // 59700 bytes in all, so the 200 files fit into one block of 65536.
        for (size_t n = 0; n < 200; ++n) sizes.push_back(n == 7 ? 0 : 1 + n * 37 % 300);
        std::vector<std::string> data;
        for (size_t f = 0; f < sizes.size(); ++f) {
            std::string d(sizes[f], '\0');
            for (size_t i = 0; i < d.size(); ++i) d[i] = char((i * 13 + f) % 251);
            data.push_back(d);
        }
        uint8_t* first = pool.take();
        EXPECT_EQ(pool.hash_whole({}, false, first, 0, 10), -1);
        std::vector<HashPool::Whole> none(3, HashPool::Whole{{}, 0, 10});
        std::vector<int> none_ids;
        pool.hash_wholes(none, false, first, none_ids);
        // A file that gets no id still takes its place as -1, which keeps the ids in step with the
        // list passed in.
        EXPECT_EQ(none_ids, std::vector<int>(3, -1));
        pool.give_back(first);
        struct Got {
            int id;
            size_t file;
        };
        std::vector<Got> order;
        std::vector<HashPool::Done> done;
        for (size_t f = 0; f < data.size();) {
            uint8_t* block = pool.take();
            size_t used = 0;
            std::vector<HashPool::Whole> wholes;
            // The first file of this block; ids[j] then belongs to file from + j.
            const size_t from = f;
            for (; f < data.size() && used + data[f].size() <= pool.block_size(); ++f) {
                std::memcpy(block + used, data[f].data(), data[f].size());
                if (batched) {
                    wholes.push_back({{}, used, data[f].size()});
                } else {
                    int id = pool.hash_whole({}, true, block, used, data[f].size());
                    ASSERT_GE(id, 0);
                    order.push_back({id, f});
                }
                used += data[f].size();
            }
            if (batched) {
                std::vector<int> ids;
                pool.hash_wholes(wholes, true, block, ids);
                ASSERT_EQ(ids.size(), wholes.size());
                for (size_t j = 0; j < ids.size(); ++j) {
                    ASSERT_GE(ids[j], 0);
                    order.push_back({ids[j], from + j});
                }
            }
            // Called when the whole block is queued and before the results are collected.
            pool.wake_all();
            pool.give_back(block);
            for (HashPool::Done& d : pool.done(true)) done.push_back(std::move(d));
        }
        // Equal counts, with an entry of `order` used up by each result below, mean that no file
        // is missing or reported twice.
        ASSERT_EQ(done.size(), data.size());
        // An id's results come in the order its files were queued.
        std::vector<bool> used(order.size(), false);
        for (const HashPool::Done& d : done) {
            // Ids repeat, so an id alone does not name a file: the first unused entry with that id
            // is taken. If files 2 and 10 shared an id, its first result would be checked against
            // file 2 and its second against file 10. The index comes from the address of `g`,
            // which works because the lambda takes it by reference from a vector.
            auto it = std::find_if(order.begin(), order.end(), [&](const Got& g) {
                return !used[size_t(&g - order.data())] && g.id == d.id;
            });
            ASSERT_NE(it, order.end());
            used[size_t(it - order.begin())] = true;
            DigestSet whole;
            whole.start({}, true);
            whole.update(reinterpret_cast<const uint8_t*>(data[it->file].data()),
                         data[it->file].size());
            EXPECT_EQ(d.result.sha256, whole.finish({}).sha256) << it->file;
        }
    }
}

} // namespace
