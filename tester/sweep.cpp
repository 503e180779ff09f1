#include "tester/sweep.h"

#include "platform/interrupt.h"
#include "platform/tree.h"
#include "verify/digest.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr uint64_t SECTOR = CD_SECTOR_SIZE;
constexpr size_t READ_MOST = 1 << 20;
// Bytes read ahead of the sweep (the folders at the start, a checksum list read first) are kept
// up to this much; the sweep reads the rest again when it gets there.
constexpr size_t STASH_MOST = 64u << 20;
// Bytes handed to the worker and not yet taken: the reading thread waits past this.
constexpr size_t QUEUED_MOST = 2u << 20;
// The image is read in reads of this size, ahead of the bytes compared with it.
constexpr size_t IMAGE_READ = 4u << 20;
// The bytes go to the workers in pieces of at most this much, in buffers kept for them: enough
// for what may be queued, so that memory stays small and fixed.
constexpr size_t PIECE = 256u << 10;
constexpr size_t BUFFERS_KEPT = QUEUED_MOST / PIECE + 2;

uint8_t ext_kind(AreaKind k) {
    switch (k) {
    case AreaKind::system_area:
        return EXT_AREA_SYSTEM;
    case AreaKind::descriptors:
        return EXT_AREA_DESCRIPTORS;
    case AreaKind::folders:
        return EXT_AREA_FOLDERS;
    case AreaKind::boot_catalog:
        return EXT_AREA_BOOT_CATALOG;
    case AreaKind::boot_image:
        return EXT_AREA_BOOT_IMAGE;
    case AreaKind::gap:
        return EXT_AREA_GAP;
    case AreaKind::after_volume:
        return EXT_AREA_AFTER_VOLUME;
    default:
        return EXT_AREA_UNKNOWN;
    }
}

// Which kind wins where areas overlap: a file over all, so that a boot image the tree lists is
// that file.
int rank(AreaKind k) {
    switch (k) {
    case AreaKind::file:
        return 6;
    case AreaKind::boot_image:
        return 5;
    case AreaKind::boot_catalog:
        return 4;
    case AreaKind::folders:
        return 3;
    case AreaKind::descriptors:
        return 2;
    default:
        return 1;
    }
}

} // namespace

// On a thread of its own: the source's bytes in order, for its SHA-256 and the implanted MD5, or
// for the comparison with the image (two workers, so that the one does not wait for the other).
class Sweep::Worker {
  public:
    Worker(bool digest, const ImplantedMd5& md5, int image_fd, uint64_t image_bytes,
           std::vector<uint64_t> boundaries)
        : digest_(digest), image_fd_(image_fd), image_bytes_(image_bytes),
          boundaries_(std::move(boundaries)) {
        if (digest_) sha_.start({}, true);
        if (md5.present) md5_ = std::make_unique<ImplantedMd5Check>(md5);
        if (image_fd_ >= 0) image_.resize(IMAGE_READ);
        thread_ = std::thread(&Worker::loop, this);
    }
    ~Worker() { stop(); }

    bool needed() const { return digest_ || md5_ || image_fd_ >= 0; }

    void give(uint64_t offset, std::shared_ptr<const std::vector<uint8_t>> bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return queued_ < QUEUED_MOST; });
        queued_ += bytes->size();
        queue_.push_back({offset, std::move(bytes)});
        work_.notify_one();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        work_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    // After stop.
    uint64_t next() const { return next_; }
    bool in_order() const { return in_order_; }
    VerifyResult digest() { return digest_ ? sha_.finish({}) : VerifyResult{}; }
    ImplantedMd5Check* md5() { return md5_.get(); }
    std::vector<DiffRun>& diffs() { return diffs_; }
    uint64_t compared_sectors() const { return compared_sectors_; }
    bool image_failed() const { return image_failed_; }

  private:
    struct Chunk {
        uint64_t offset;
        std::shared_ptr<const std::vector<uint8_t>> bytes;
    };

    void loop() {
        for (;;) {
            Chunk c;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return done_ || !queue_.empty(); });
                if (queue_.empty()) return;
                c = std::move(queue_.front());
                queue_.pop_front();
            }
            take(c.offset, c.bytes->data(), c.bytes->size());
            size_t n = c.bytes->size();
            c.bytes.reset(); // free for the reading thread to fill again
            std::lock_guard<std::mutex> lock(mutex_);
            queued_ -= n;
            room_.notify_one();
        }
    }

    void take(uint64_t offset, const uint8_t* p, size_t n) {
        // A hole (a sector that could not be read) ends the sums: they need every byte.
        if (offset != next_) in_order_ = false;
        if (in_order_) {
            if (digest_) sha_.update(p, n);
            if (md5_) md5_->feed(p, n);
        }
        next_ = offset + n;
        if (image_fd_ >= 0) compare(offset, p, n);
    }

    // The image's bytes at `offset`, up to n; fewer at its end or where it cannot be read.
    const uint8_t* image_at(uint64_t offset, size_t n, size_t* got) {
        if (offset < image_at_ || offset + n > image_at_ + image_len_) {
            image_at_ = offset;
            image_len_ = 0;
            while (image_len_ < image_.size()) {
                ssize_t r = host_pread(image_fd_, image_.data() + image_len_,
                                       image_.size() - image_len_, offset + image_len_);
                if (r < 0) image_failed_ = true;
                if (r <= 0) break;
                image_len_ += size_t(r);
            }
        }
        *got = size_t(std::min<uint64_t>(n, image_at_ + image_len_ - offset));
        return image_.data() + (offset - image_at_);
    }

    void compare(uint64_t offset, const uint8_t* p, size_t n) {
        uint64_t end = std::min<uint64_t>(offset + n, image_bytes_);
        for (uint64_t at = offset; at < end;) {
            uint64_t sector = at / SECTOR;
            uint64_t piece_end = std::min(end, (sector + 1) * SECTOR);
            size_t len = size_t(piece_end - at), got = 0;
            const uint8_t* img = image_at(at, len, &got);
            const uint8_t* mine = p + (at - offset);
            size_t first = got;
            if (std::memcmp(img, mine, got) != 0) {
                first = 0;
                while (first < got && img[first] == mine[first]) ++first;
            }
            // The image gave fewer bytes than it had at the start (a read error, cut meanwhile):
            // what it did not give is not compared, and no difference.
            if (got < len) image_failed_ = true;
            if (piece_end % SECTOR == 0 || piece_end == image_bytes_) ++compared_sectors_;
            if (first < got) differs(sector, at + first);
            at = piece_end;
        }
    }

    // Sector `sector` differs from byte `at` on: a run goes on from the sector before unless a
    // range or a file begins here, so that each file and range finds its own first byte.
    void differs(uint64_t sector, uint64_t at) {
        if (!diffs_.empty()) {
            DiffRun& last = diffs_.back();
            if (last.first + last.count > sector) return; // a later piece of the same sector
            if (last.first + last.count == sector &&
                !std::binary_search(boundaries_.begin(), boundaries_.end(), sector)) {
                ++last.count;
                return;
            }
        }
        diffs_.push_back({sector, 1, at});
    }

    bool digest_;
    DigestSet sha_;
    std::unique_ptr<ImplantedMd5Check> md5_;
    int image_fd_;
    uint64_t image_bytes_;
    std::vector<uint64_t> boundaries_;
    std::vector<uint8_t> image_;
    uint64_t image_at_ = 0;
    size_t image_len_ = 0;
    bool image_failed_ = false;
    std::vector<DiffRun> diffs_;
    uint64_t compared_sectors_ = 0;
    uint64_t next_ = 0;
    bool in_order_ = true;

    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<Chunk> queue_;
    size_t queued_ = 0;
    bool done_ = false;
    std::thread thread_;
};

Sweep::Sweep(Source& source, ReadPace& pace, const SweepOptions& options,
             const uint8_t descriptor[CD_SECTOR_SIZE])
    : source_(source), pace_(pace), options_(options), buf_(READ_MOST) {
    volume_sectors_ = source.volume_bytes() / SECTOR;
    end_ = source.medium_bytes();
    // Compared with an image: up to its end, but never past the medium's (a device's reads past
    // its end would each fail only after the drive's retries).
    if (options_.against_fd >= 0) {
        uint64_t readable = std::max(end_, source.readable_bytes());
        end_ = std::max(end_, std::min(options_.against_bytes, readable));
        if (options_.against_bytes > readable) short_ = true;
    }
    segments_ = paint(source.medium_areas());
    file_starts_.reserve(segments_.size());
    for (const Segment& s : segments_)
        if (s.kind == AreaKind::file) file_starts_.push_back(s.first);
    // A field that cannot be understood is no implanted MD5 to check, and a note.
    if (!implanted_md5_parse(descriptor, md5_, md5_note_)) md5_ = ImplantedMd5{};
    // The comparison splits differing runs where a range's kind may change or a file begins.
    std::vector<uint64_t> boundaries;
    if (options_.against_fd >= 0) {
        boundaries = {16, volume_sectors_};
        for (const Segment& s : segments_) boundaries.insert(boundaries.end(), {s.first, s.end});
        std::sort(boundaries.begin(), boundaries.end());
    }
    sums_ = std::make_unique<Worker>(options_.digest, md5_, -1, 0, std::vector<uint64_t>{});
    compare_ = std::make_unique<Worker>(false, ImplantedMd5{}, options_.against_fd,
                                        options_.against_bytes, std::move(boundaries));
    source_.watch(this);
}

// The areas as disjoint segments in sector order, the higher rank holding a sector where
// areas overlap. Areas in order of their offsets that do not overlap (the usual case) are
// taken as they come; otherwise each is painted over those of lower rank.
std::vector<Sweep::Segment> Sweep::paint(std::vector<MediumArea> areas) {
    auto sectors = [](const MediumArea& a) {
        return std::make_pair(a.offset / SECTOR, (a.offset + a.length + SECTOR - 1) / SECTOR);
    };
    std::vector<Segment> out;
    out.reserve(areas.size()); // one a file, without the room a growing list leaves
    bool disjoint = true;
    for (const MediumArea& a : areas) {
        auto [first, end] = sectors(a);
        if (end <= first) continue;
        if (!out.empty() && first < out.back().end) {
            disjoint = false;
            break;
        }
        out.push_back({first, end, a.kind});
    }
    if (disjoint) return out;
    std::stable_sort(areas.begin(), areas.end(), [](const MediumArea& a, const MediumArea& b) {
        return rank(a.kind) < rank(b.kind);
    });
    std::map<uint64_t, Segment> painted;
    for (const MediumArea& a : areas) {
        auto [first, end] = sectors(a);
        if (end <= first) continue;
        auto it = painted.lower_bound(first);
        if (it != painted.begin() && std::prev(it)->second.end > first) --it;
        std::vector<Segment> keep;
        while (it != painted.end() && it->second.first < end) {
            Segment s = it->second;
            if (s.first < first) keep.push_back({s.first, first, s.kind});
            if (s.end > end) keep.push_back({end, s.end, s.kind});
            it = painted.erase(it);
        }
        for (const Segment& s : keep) painted[s.first] = s;
        painted[first] = {first, end, a.kind};
    }
    out.clear();
    for (const auto& [first, s] : painted) out.push_back(s);
    return out;
}

Sweep::~Sweep() {
    source_.watch(nullptr);
}

AreaKind Sweep::kind_at(uint64_t sector, uint64_t* run_end) const {
    // The first segment that begins after the sector. The sweep asks in ascending order: it is
    // most often the one found last, or the one after it.
    const size_t n = segments_.size();
    auto answer = [&](size_t c) {
        return (c == n || segments_[c].first > sector) &&
               (c == 0 || segments_[c - 1].first <= sector);
    };
    size_t c = std::min(cursor_, n);
    if (!answer(c)) {
        if (c < n && answer(c + 1))
            ++c;
        else
            c = size_t(std::upper_bound(segments_.begin(), segments_.end(), sector,
                                        [](uint64_t v, const Segment& g) { return v < g.first; }) -
                       segments_.begin());
    }
    auto it = segments_.begin() + ptrdiff_t(c);
    cursor_ = size_t(it - segments_.begin());
    uint64_t next = it == segments_.end() ? UINT64_MAX : it->first;
    if (it != segments_.begin() && std::prev(it)->end > sector) {
        *run_end = std::prev(it)->end;
        return std::prev(it)->kind;
    }
    if (sector < 16) {
        *run_end = std::min<uint64_t>(16, next);
        return AreaKind::system_area;
    }
    if (sector < volume_sectors_) {
        *run_end = std::min(volume_sectors_, next);
        return AreaKind::gap;
    }
    *run_end = next;
    return AreaKind::after_volume;
}

uint64_t Sweep::next_file_sector(uint64_t sector) const {
    auto it = std::lower_bound(file_starts_.begin(), file_starts_.end(), sector);
    return it == file_starts_.end() ? UINT64_MAX : *it;
}

void Sweep::medium_read(uint64_t offset, const uint8_t* bytes, size_t n) {
    if (offset + n <= pos_ || offset >= end_) return;
    n = size_t(std::min<uint64_t>(n, end_ - offset));
    if (offset > pos_) {
        // Ahead of the sweep: kept for when it gets there, unless that is too much.
        auto it = stash_.find(offset);
        if (stash_bytes_ + n > STASH_MOST || (it != stash_.end() && it->second.n >= n)) return;
        if (it != stash_.end()) stash_bytes_ -= it->second.bytes.size();
        Stashed& kept = stash_[offset];
        kept.bytes.assign(bytes, bytes + n);
        kept.n = n;
        stash_bytes_ += n;
        return;
    }
    size_t skip = size_t(pos_ - offset);
    deliver(pos_, bytes + skip, n - skip);
    drain_stash();
}

void Sweep::medium_kept(uint64_t offset, std::vector<uint8_t>&& bytes) {
    // Ahead of the sweep and within what fits: kept as it is, without a copy.
    if (offset > pos_ && offset + bytes.size() <= end_ && !stash_.count(offset) &&
        stash_bytes_ + bytes.size() <= STASH_MOST) {
        stash_bytes_ += bytes.size();
        uint64_t n = bytes.size();
        stash_.emplace(offset, Stashed{std::move(bytes), n});
        return;
    }
    medium_read(offset, bytes.data(), bytes.size());
}

void Sweep::medium_seen(uint64_t offset, uint64_t n) {
    // Sums need the bytes: the sweep reads the stretch itself.
    if (sums_->needed() || compare_->needed()) return;
    if (offset + n <= pos_ || offset >= end_) return;
    n = std::min(n, end_ - offset);
    if (offset > pos_) {
        Stashed& kept = stash_[offset];
        if (kept.n < n) {
            stash_bytes_ -= kept.bytes.size();
            kept = Stashed{{}, n};
        }
        return;
    }
    deliver(pos_, nullptr, size_t(offset + n - pos_));
    drain_stash();
}

void Sweep::deliver(uint64_t at, const uint8_t* bytes, size_t n) {
    record_read(at + n);
    bool sums = sums_->needed(), compare = compare_->needed();
    for (size_t done = 0; (sums || compare) && done < n;) {
        size_t piece = std::min(PIECE, n - done);
        // A buffer that the workers gave back, else a new one; the last worker done with it
        // gives it back under the pool's lock.
        std::vector<uint8_t>* raw = nullptr;
        {
            std::lock_guard<std::mutex> hold(pool_->mutex);
            if (!pool_->free.empty()) {
                raw = pool_->free.back().release();
                pool_->free.pop_back();
            }
        }
        if (!raw) raw = new std::vector<uint8_t>();
        raw->assign(bytes + done, bytes + done + piece);
        std::shared_ptr<std::vector<uint8_t>> b(raw, [pool = pool_](std::vector<uint8_t>* v) {
            std::lock_guard<std::mutex> hold(pool->mutex);
            if (pool->free.size() < BUFFERS_KEPT)
                pool->free.emplace_back(v);
            else
                delete v;
        });
        if (sums) sums_->give(at + done, b);
        if (compare) compare_->give(at + done, b);
        done += piece;
    }
    pos_ = at + n;
}

void Sweep::drain_stash() {
    while (!stash_.empty() && stash_.begin()->first <= pos_) {
        auto node = stash_.extract(stash_.begin());
        const Stashed& kept = node.mapped();
        stash_bytes_ -= kept.bytes.size();
        uint64_t end = node.key() + kept.n;
        if (end > pos_)
            deliver(pos_, kept.bytes.empty() ? nullptr : kept.bytes.data() + (pos_ - node.key()),
                    size_t(end - pos_));
    }
}

// Every byte up to `to` was read: the sectors that no file holds and that are whole by now go
// into the ranges (a sector read in part may still fail).
void Sweep::record_read(uint64_t to) {
    uint64_t s = recorded_to_, last = to >= end_ ? (to + SECTOR - 1) / SECTOR : to / SECTOR;
    while (s < last) {
        uint64_t run_end = 0;
        AreaKind kind = kind_at(s, &run_end);
        run_end = std::min(run_end, last);
        if (kind != AreaKind::file) add_range(s, run_end - s, kind, EXT_RANGE_READ, 0);
        s = run_end;
    }
    recorded_to_ = std::max(recorded_to_, last);
}

void Sweep::add_range(uint64_t first, uint64_t count, AreaKind kind, uint8_t outcome, int err) {
    if (first >= EXT_NO_SECTOR) return; // beyond what the block's fields hold
    count = std::min<uint64_t>(count, EXT_NO_SECTOR - first);
    if (outcome == EXT_RANGE_UNREADABLE) unreadable_sectors_ += count;
    uint8_t k = ext_kind(kind);
    bool full = left_out_from_ != EXT_NO_SECTOR;
    if (full || !ranges_.empty()) {
        ExtRange& last = full ? last_left_out_ : ranges_.back();
        if (uint64_t(last.first) + last.count == first && last.kind == k &&
            last.outcome == outcome && last.error == uint32_t(err)) {
            last.count += uint32_t(count);
            if (full) left_out_sectors_ += count;
            return;
        }
    }
    ExtRange r;
    r.first = uint32_t(first);
    r.count = uint32_t(count);
    r.kind = k;
    r.outcome = outcome;
    r.error = uint32_t(err);
    if (outcome == EXT_RANGE_UNREADABLE) ++unreadable_ranges_;
    if (!full && ranges_.size() >= options_.ranges_most) {
        left_out_from_ = first;
        full = true;
    }
    if (full) {
        last_left_out_ = r;
        ++left_out_ranges_;
        left_out_sectors_ += count;
    } else
        ranges_.push_back(r);
}

// Bytes up to `to` were not seen: the sums need every byte, so they are not taken.
void Sweep::hole(uint64_t to) {
    if (!holes_) first_hole_ = pos_ / SECTOR;
    holes_ = true;
    pos_ = to;
    recorded_to_ = std::max(recorded_to_, (to + SECTOR - 1) / SECTOR);
    drain_stash();
}

// A read up to `to` failed: its sectors read one by one, each unreadable one a range.
void Sweep::narrow(uint64_t to) {
    while (pos_ < to && !lost_) {
        if (interrupt_signal()) {
            stopped_ = true;
            return;
        }
        uint64_t sector = pos_ / SECTOR;
        uint64_t sector_end = std::min(to, (sector + 1) * SECTOR);
        uint64_t before = pos_;
        ssize_t got = source_.read_at(pos_, buf_.data(), size_t(sector_end - pos_));
        if (got > 0) {
            if (pos_ == before) hole(sector_end); // seen through the watch, which moves pos_ on
            if (on_read) on_read(uint64_t(got));
            continue;
        }
        if (got == 0) {
            short_ = true;
            end_ = pos_;
            return;
        }
        int err = int(-got);
        if (error_is_drive_lost(err)) {
            lost_ = true;
            return;
        }
        uint64_t run_end = 0;
        AreaKind kind = kind_at(sector, &run_end);
        if (kind != AreaKind::file && sector >= recorded_to_)
            add_range(sector, 1, kind, EXT_RANGE_UNREADABLE, err);
        hole(sector_end);
    }
}

void Sweep::fill_to(uint64_t to) {
    to = std::min(to, end_);
    while (pos_ < std::min(to, end_) && !stopped_ && !lost_) { // end_ moves at a short medium
        if (interrupt_signal()) {
            stopped_ = true;
            return;
        }
        drain_stash();
        if (pos_ >= to) break;
        uint64_t sector = pos_ / SECTOR;
        uint64_t run_end = 0;
        AreaKind kind = kind_at(sector, &run_end);
        uint64_t want_end = 0;
        while (!failed_.empty() && failed_.begin()->second <= pos_) failed_.erase(failed_.begin());
        if (kind == AreaKind::file && !failed_.empty() && failed_.begin()->first <= pos_) {
            // Within the failed read a file's test ended at: sector by sector, as a failed read
            // is narrowed, not read again as one read first.
            uint64_t end = std::min({to, run_end * SECTOR, failed_.begin()->second});
            if (!stash_.empty()) end = std::min(end, stash_.begin()->first);
            narrow(end);
            continue;
        }
        if (kind == AreaKind::file && pos_ % SECTOR == 0) {
            // A file's sectors that no read gave: its test ended early (at a failed read, a
            // file that cannot be decoded further, a drive lost and back), or they were read
            // out of place and not kept. Read here, so that a sector that reads is no hole.
            want_end = std::min(to, run_end * SECTOR);
            if (!failed_.empty()) want_end = std::min(want_end, failed_.begin()->first);
            size_t most = pace_.next(READ_MOST);
            if (want_end - pos_ > most) want_end = pos_ + most;
        } else if (kind == AreaKind::file) {
            want_end = std::min(to, (sector + 1) * SECTOR); // the rest of a file's last sector
            if (!sums_->needed() && !compare_->needed()) {
                // Its bytes are wanted by no sum: the file's read had the drive read the sector.
                pos_ = want_end;
                continue;
            }
        } else {
            want_end = std::min(to, next_file_sector(sector) == UINT64_MAX
                                        ? UINT64_MAX
                                        : next_file_sector(sector) * SECTOR);
            size_t most = pace_.next(READ_MOST);
            if (want_end - pos_ > most) want_end = (pos_ + most) / SECTOR * SECTOR;
            if (want_end <= pos_) want_end = std::min(to, pos_ + most);
        }
        if (!stash_.empty()) want_end = std::min(want_end, stash_.begin()->first);
        double asked = host_monotonic_seconds();
        uint64_t before = pos_;
        ssize_t got = source_.read_at(pos_, buf_.data(), size_t(want_end - pos_));
        if (got > 0) {
            pace_.done(size_t(got), host_monotonic_seconds() - asked);
            if (pos_ == before) hole(want_end); // a source that does not tell its reads
            if (on_read) on_read(uint64_t(got));
            continue;
        }
        if (got == 0) {
            short_ = true;
            end_ = pos_;
            return;
        }
        if (got == -EINTR && interrupt_signal()) {
            stopped_ = true;
            return;
        }
        if (error_is_drive_lost(int(-got))) {
            lost_ = true;
            return;
        }
        narrow(want_end);
    }
}

void Sweep::file_read_failed(uint64_t offset, uint64_t length) {
    if (length == 0 || offset + length <= pos_) return;
    uint64_t& end = failed_[offset];
    end = std::max(end, offset + length);
}

void Sweep::finish() {
    uint64_t reached = pos_;
    source_.watch(nullptr);
    sums_->stop();
    compare_->stop();
    bool whole = !stopped_ && !lost_ && reached >= end_;
    // Read to the medium's end, which comes before the volume's: its last sectors are not there.
    if (whole && reached < volume_sectors_ * SECTOR) cut_at_ = reached / SECTOR;
    bool cut = cut_at_ != EXT_NO_SECTOR;
    bool in_order = whole && !holes_ && !cut && sums_->in_order();
    block_.bytes = reached;
    block_.volume_sectors = uint32_t(std::min<uint64_t>(volume_sectors_, EXT_NO_SECTOR));
    if (!options_.digest)
        block_.digest_state = EXT_DIGEST_LEFT_OUT;
    else if (holes_ || cut)
        block_.digest_state = EXT_DIGEST_UNREAD;
    else if (!in_order)
        block_.digest_state = EXT_DIGEST_STOPPED;
    else {
        VerifyResult v = sums_->digest();
        block_.digest_state = v.has_sha256 ? EXT_DIGEST_TAKEN : EXT_DIGEST_STOPPED;
        std::copy(v.sha256.begin(), v.sha256.end(), block_.sha256.begin());
    }
    if (holes_ || cut)
        block_.bad_sector =
            uint32_t(std::min<uint64_t>(holes_ ? first_hole_ : cut_at_, EXT_NO_SECTOR));
    if (md5_.present) {
        md5_outcome_ = sums_->md5()->finish();
        std::copy(md5_.md5.begin(), md5_.md5.end(), block_.md5.begin());
        block_.md5_state = md5_outcome_.verdict == Md5Verdict::matched   ? EXT_MD5_MATCHED
                           : md5_outcome_.verdict == Md5Verdict::differs ? EXT_MD5_DIFFERS
                                                                         : EXT_MD5_INCOMPLETE;
    }
    if (options_.against_fd >= 0) {
        diffs_ = std::move(compare_->diffs());
        uint64_t differing = 0;
        for (const DiffRun& d : diffs_) differing += d.count;
        block_.image_bytes = options_.against_bytes;
        block_.diff_sectors = differing;
        block_.diff_at = diffs_.empty() ? EXT_NO_BYTE : diffs_.front().at;
        equal_sectors_ =
            compare_->compared_sectors() - std::min(differing, compare_->compared_sectors());
        uint64_t volume = volume_sectors_ * SECTOR;
        image_failed_ = compare_->image_failed();
        if (short_ && reached < options_.against_bytes)
            block_.against_state = EXT_AGAINST_LARGER;
        else if (options_.against_bytes < volume)
            block_.against_state = EXT_AGAINST_SMALLER;
        else if (differing)
            block_.against_state = EXT_AGAINST_DIFFERS;
        else if (!whole || holes_ || image_failed_)
            block_.against_state = EXT_AGAINST_INCOMPLETE;
        else
            block_.against_state = EXT_AGAINST_EQUAL;
        split_differing(diffs_);
    }
}

// Ranges read whole whose sectors differ from the image are split into ranges that differ.
void Sweep::split_differing(const std::vector<DiffRun>& runs) {
    if (runs.empty()) return;
    std::vector<ExtRange> out;
    size_t d = 0;
    for (const ExtRange& r : ranges_) {
        if (r.outcome != EXT_RANGE_READ) {
            out.push_back(r);
            continue;
        }
        uint64_t at = r.first, end = uint64_t(r.first) + r.count;
        while (d < runs.size() && runs[d].first + runs[d].count <= at) ++d;
        for (size_t k = d; k < runs.size() && runs[k].first < end; ++k) {
            uint64_t from = std::max(at, runs[k].first);
            uint64_t to = std::min(end, runs[k].first + runs[k].count);
            if (from > at)
                out.push_back(
                    {uint32_t(at), uint32_t(from - at), r.kind, r.outcome, 0, EXT_NO_BYTE});
            out.push_back({uint32_t(from), uint32_t(to - from), r.kind, EXT_RANGE_DIFFERS, 0,
                           from == runs[k].first ? runs[k].at : from * SECTOR});
            at = to;
        }
        if (at < end)
            out.push_back({uint32_t(at), uint32_t(end - at), r.kind, r.outcome, 0, EXT_NO_BYTE});
    }
    // Split, they may be more than are kept.
    if (out.size() > options_.ranges_most) {
        uint64_t from = out[options_.ranges_most].first;
        left_out_from_ = std::min(left_out_from_, from);
        for (size_t i = options_.ranges_most; i < out.size(); ++i) {
            ++left_out_ranges_;
            left_out_sectors_ += out[i].count;
        }
        out.resize(options_.ranges_most);
    }
    ranges_ = std::move(out);
}

uint64_t Sweep::first_difference(uint64_t offset, uint64_t length) const {
    uint64_t end = offset + length;
    auto it = std::lower_bound(diffs_.begin(), diffs_.end(), offset / SECTOR,
                               [](const DiffRun& d, uint64_t s) { return d.first + d.count <= s; });
    for (; it != diffs_.end() && it->first * SECTOR < end; ++it) {
        uint64_t at = std::max(it->at, offset);
        if (at < end) return at;
    }
    return EXT_NO_BYTE;
}
