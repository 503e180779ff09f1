// The sweep of every sector of an image or a device, in the one ascending pass with the files:
// before each file the sectors up to it that no file holds are read, every raw byte of the medium
// that any read gives is seen once in order (through the source's MediumWatch), and the bytes
// go to a thread of their own that takes the source's SHA-256, checks the implanted MD5 and
// compares them with an image. What no file holds is kept as ranges of one kind and outcome.
#pragma once

#include "result/extension.h"
#include "tester/file_reader.h"
#include "tester/source.h"
#include "verify/implanted_md5.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SweepOptions {
    bool digest = true;  // take the source's SHA-256
    int against_fd = -1; // the image to compare with, -1 none (the sweep does not close it)
    uint64_t against_bytes = 0;
    // Ranges kept at most (of 96 bytes each in the result file): a disc whose bad sectors
    // alternate with good ones makes two a sector. Past it the rest are counted, not kept.
    size_t ranges_most = 65536;
};

class Sweep : public MediumWatch {
  public:
    // Watches `source` from now on (it tells first what it read at its opening). `descriptor`:
    // the volume descriptor at sector 16, for the implanted MD5.
    Sweep(Source& source, ReadPace& pace, const SweepOptions& options,
          const uint8_t descriptor[CD_SECTOR_SIZE]);
    ~Sweep() override;
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;

    // Reads what is not yet seen from the sweep's position up to byte `to` (a file's place; the
    // end: UINT64_MAX): the sectors no file holds, and those of files tested already that their
    // test did not read (it ended early). Stops early at a signal or a lost drive.
    void fill_to(uint64_t to);
    // A file's test ended at a read of [offset, offset + length) that failed: when the sweep
    // reads that file's sectors, it reads those sector by sector, not again as one read.
    void file_read_failed(uint64_t offset, uint64_t length);
    // After fill_to stopped at a lost drive that answers again: the next fill_to goes on where
    // it stopped, the failed read read again.
    void resume() {
        lost_ = false;
        resumed_at_ = pos_;
    }
    // Lost again where it was lost before, nothing read since: no use going on.
    bool lost_again() const { return lost_ && pos_ == resumed_at_; }
    // Ends the sweep (after fill_to the end, or where the test stopped) and waits for its
    // thread.
    void finish();

    void medium_read(uint64_t offset, const uint8_t* bytes, size_t n) override;
    void medium_kept(uint64_t offset, std::vector<uint8_t>&& bytes) override;
    void medium_seen(uint64_t offset, uint64_t n) override;

    // Told of the bytes of each read of the sweep's own (not the files'), for the progress line.
    std::function<void(uint64_t)> on_read;

    // After finish.
    const std::vector<ExtRange>& ranges() const { return ranges_; }
    const ExtSource& source_block() const { return block_; }
    size_t unreadable_ranges() const { return unreadable_ranges_; }
    uint64_t unreadable_sectors() const { return unreadable_sectors_; }
    // The first sector of the ranges not kept, EXT_NO_SECTOR when all are.
    uint64_t left_out_from() const { return left_out_from_; }
    size_t left_out_ranges() const { return left_out_ranges_; }
    uint64_t left_out_sectors() const { return left_out_sectors_; }
    // The first byte of [offset, offset + length) that differs from the image, EXT_NO_BYTE none.
    uint64_t first_difference(uint64_t offset, uint64_t length) const;
    bool md5_present() const { return md5_.present; }
    // Why the descriptor's implanted MD5 field is not checked, "" when there is none or it is.
    const std::string& md5_note() const { return md5_note_; }
    const Md5Outcome& md5_outcome() const { return md5_outcome_; }
    uint64_t end() const { return end_; }      // where the sweep was to end
    uint64_t position() const { return pos_; } // every byte before it was seen
    bool lost() const { return lost_; }        // the drive was lost during the sweep (and not back)
    bool stopped() const { return stopped_; }  // a signal stopped the reads
    // The sector where the medium ended before its volume's end, EXT_NO_SECTOR when it did not.
    uint64_t cut_at() const { return cut_at_; }
    // The image to compare with could not be read whole (after finish).
    bool image_failed() const { return image_failed_; }
    uint64_t equal_sectors() const { return equal_sectors_; }

    struct DiffRun {
        uint64_t first = 0; // sector
        uint64_t count = 0;
        uint64_t at = 0; // its first byte that differs
    };

  private:
    struct Segment {
        uint64_t first, end; // sectors
        AreaKind kind;
    };
    class Worker;

    static std::vector<Segment> paint(std::vector<MediumArea> areas);
    AreaKind kind_at(uint64_t sector, uint64_t* run_end) const;
    uint64_t next_file_sector(uint64_t sector) const;
    void deliver(uint64_t at, const uint8_t* bytes, size_t n);
    void drain_stash();
    void record_read(uint64_t to);
    void add_range(uint64_t first, uint64_t count, AreaKind kind, uint8_t outcome, int err);
    void hole(uint64_t to);
    void narrow(uint64_t to);
    void split_differing(const std::vector<DiffRun>& runs);

    Source& source_;
    ReadPace& pace_;
    SweepOptions options_;
    std::vector<Segment> segments_;     // the known areas, disjoint, sorted
    std::vector<uint64_t> file_starts_; // the first sectors of the files' segments, sorted
    mutable size_t cursor_ = 0;         // kind_at's last answer: the segment after the sector
    uint64_t volume_sectors_ = 0;
    uint64_t end_ = 0;
    uint64_t pos_ = 0;         // every byte before it was seen in order (or is a hole)
    uint64_t recorded_to_ = 0; // sectors before it are in the ranges (or a file's)
    // Read ahead of pos_: the bytes, or only the length where no sum wants them.
    struct Stashed {
        std::vector<uint8_t> bytes;
        uint64_t n = 0;
    };
    std::map<uint64_t, Stashed> stash_;
    std::map<uint64_t, uint64_t> failed_; // files' failed reads: first byte, end
    size_t stash_bytes_ = 0;
    std::vector<uint8_t> buf_;
    bool holes_ = false;
    uint64_t first_hole_ = UINT64_MAX; // sector
    bool stopped_ = false, lost_ = false, short_ = false;
    uint64_t resumed_at_ = UINT64_MAX;
    uint64_t cut_at_ = EXT_NO_SECTOR;
    bool image_failed_ = false;
    std::vector<ExtRange> ranges_;
    ExtRange last_left_out_;                 // the last range not kept, to join the next to
    uint64_t left_out_from_ = EXT_NO_SECTOR; // sector
    size_t left_out_ranges_ = 0;
    uint64_t left_out_sectors_ = 0;
    size_t unreadable_ranges_ = 0;
    uint64_t unreadable_sectors_ = 0;
    ImplantedMd5 md5_;
    std::string md5_note_;
    Md5Outcome md5_outcome_;
    struct Pool {
        std::mutex mutex;
        std::vector<std::unique_ptr<std::vector<uint8_t>>> free;
    };
    std::shared_ptr<Pool> pool_ = std::make_shared<Pool>(); // buffers for the workers
    std::unique_ptr<Worker> sums_, compare_;
    std::vector<DiffRun> diffs_;
    uint64_t equal_sectors_ = 0;
    ExtSource block_;
};
