// Checksum verifier figures: what each digest costs alone, what the Hasher reaches when the
// reading is free (a memory copy) and when it is a drive's pace (a sleep per block), and how long
// parsing and matching a list of 30,000 names takes, and what the implanted MD5's check costs.
#include "verify/checksum_list.h"
#include "verify/digest.h"
#include "verify/implanted_md5.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t BLOCK = 256 * 1024;
constexpr size_t DATA = 256u * 1024 * 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib_per_s(size_t bytes, double seconds) {
    return bytes / 1048576.0 / seconds;
}

std::vector<ExpectedDigest> kinds(std::initializer_list<DigestKind> list) {
    std::vector<ExpectedDigest> expected;
    for (DigestKind kind : list) {
        ExpectedDigest e;
        e.kind = kind;
        expected.push_back(e);
    }
    return expected;
}

// Reads `data` through the Hasher; `read_pause` stands for the drive's time per block.
double through_hasher(Hasher& hasher, const std::vector<uint8_t>& data,
                      const std::vector<ExpectedDigest>& expected,
                      std::chrono::microseconds read_pause) {
    const Clock::time_point start = Clock::now();
    hasher.start(expected);
    for (size_t at = 0; at < data.size(); at += BLOCK) {
        uint8_t* block = hasher.block();
        const size_t n = std::min(BLOCK, data.size() - at);
        if (read_pause.count() > 0) std::this_thread::sleep_for(read_pause);
        std::memcpy(block, data.data() + at, n);
        hasher.submit(block, n);
    }
    hasher.finish();
    return seconds_since(start);
}

// The implanted MD5's check over `data`, fed `chunk` bytes at a time.
double implanted_check(const std::vector<uint8_t>& data, size_t chunk) {
    ImplantedMd5 implanted;
    implanted.present = true;
    implanted.volume_sectors = data.size() / 2048;
    implanted.skip_sectors = 15;
    implanted.fragment_count = 20;
    implanted.fragment_sums.assign(60, '0');
    const Clock::time_point start = Clock::now();
    ImplantedMd5Check check(implanted);
    for (size_t at = 0; at < data.size(); at += chunk)
        check.feed(data.data() + at, std::min(chunk, data.size() - at));
    check.finish();
    return seconds_since(start);
}

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main() {
    // A list of 30,000 names matched against as many files, half of them by case only.
    std::vector<std::vector<std::string>> files;
    std::string list;
    for (int i = 0; i < 30000; ++i) {
        const std::string dir = "DIR" + std::to_string(i / 100);
        const std::string name = "FILE" + std::to_string(i) + ".DAT";
        files.push_back({dir, name});
        const std::string listed =
            i % 2 ? dir + "/" + name : "dir" + dir.substr(3) + "/file" + std::to_string(i) + ".dat";
        list += std::string(64, 'a') + "  " + listed + "\n";
    }
    const long rss_before = max_rss_kib();
    const Clock::time_point start = Clock::now();
    ChecksumLists lists;
    lists.add("SHA256SUMS", {}, list, false);
    lists.resolve(files);
    std::printf("30,000 names: parsed and matched in %.3f s, %zu files listed, peak memory +%ld "
                "KiB\n",
                seconds_since(start), lists.listed_files(), max_rss_kib() - rss_before);

    std::vector<uint8_t> data(DATA);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    Hasher hasher(BLOCK);

    std::printf("%zu MiB in blocks of %zu KiB\n", DATA >> 20, BLOCK >> 10);
    std::printf("%-34s %10s\n", "", "MiB/s");
    const double copy = through_hasher(hasher, data, {}, std::chrono::microseconds(0));
    std::printf("%-34s %10.0f\n", "read only (memory copy)", mib_per_s(DATA, copy));
    struct Set {
        const char* name;
        std::vector<ExpectedDigest> expected;
    };
    const Set sets[] = {
        {"CRC-32", kinds({DigestKind::crc32})},
        {"MD5", kinds({DigestKind::md5})},
        {"SHA-1", kinds({DigestKind::sha1})},
        {"SHA-256", kinds({DigestKind::sha256})},
        {"SHA-512", kinds({DigestKind::sha512})},
        {"MD5 + SHA-256 (two lists)", kinds({DigestKind::md5, DigestKind::sha256})},
    };
    for (const Set& set : sets) {
        const double s = through_hasher(hasher, data, set.expected, std::chrono::microseconds(0));
        std::printf("%-34s %10.0f\n", set.name, mib_per_s(DATA, s));
    }

    // One thread each: MD5 alone, and the implanted MD5's check (the field left blank, the
    // fragment sums taken on the way) a sector and a block at a time.
    DigestSet md5_alone;
    const std::vector<ExpectedDigest> md5 = kinds({DigestKind::md5});
    Clock::time_point start_md5 = Clock::now();
    md5_alone.start(md5, false);
    md5_alone.update(data.data(), data.size());
    md5_alone.finish(md5);
    std::printf("%-34s %10.0f\n", "MD5 alone, one thread",
                mib_per_s(DATA, seconds_since(start_md5)));
    std::printf("%-34s %10.0f\n", "implanted MD5, 2 KiB a feed",
                mib_per_s(DATA, implanted_check(data, 2048)));
    std::printf("%-34s %10.0f\n", "implanted MD5, 256 KiB a feed",
                mib_per_s(DATA, implanted_check(data, BLOCK)));

    // A 52x drive gives about 7.8 MB/s: 256 KiB every 33 ms. 4 MiB show it.
    const std::vector<uint8_t> slow(data.begin(), data.begin() + DATA / 64);
    const auto pause = std::chrono::microseconds(33000);
    const double plain = through_hasher(hasher, slow, {}, pause);
    const double hashed = through_hasher(hasher, slow, kinds({DigestKind::sha512}), pause);
    std::printf("drive pace, %zu MiB: read only %.2f s, with SHA-512 %.2f s\n", slow.size() >> 20,
                plain, hashed);

    return 0;
}
