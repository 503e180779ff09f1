// The tester's result file: created new, valid from its first write on (the header, then whole
// records), its header brought up to date while the test runs, the extension after the records
// once the scan is done, synced at the end, and packed into a compressed container when its name
// ends in ".zb2". A write that fails leaves the file ending on a record boundary.
#pragma once

#include "platform/tree.h"
#include "result/extension.h"
#include "result/result_file.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ResultWriter {
  public:
    ResultWriter() = default;
    ~ResultWriter();
    ResultWriter(const ResultWriter&) = delete;
    ResultWriter& operator=(const ResultWriter&) = delete;

    // Checks that RESULT may be written: a name ending in ".zb2" (any case) needs a stored name
    // that the container can hold. RESULT is never `source` (the entry SOURCE names, links
    // followed). An existing RESULT is an error unless `force`, and even then only a result file
    // (or a link to one, which alone is removed) that no other test holds is removed. False with
    // `error` set.
    bool prepare(const std::string& result, bool force, const TreeEntry& source,
                 std::string& error);
    // Creates the file that the records go to (RESULT, or the plain working file beside a
    // compressed RESULT), locks it for this run alone and writes the header.
    bool create(const ResultHeader& header, std::string& error);
    // The file the records go to, once created: a folder source passes over it.
    const TreeEntry& working_entry() const { return working_entry_; }

    // Appends a record for `path` (at most 79 bytes, "?:\..."): its number comes from the
    // record module's counter. Records are gathered and written whole at flush_records.
    bool append(const std::string& path, int32_t size, std::string& error);
    // The same for `name` (without "\") in the folder whose record path is `dir` ("?:\" the
    // root), with no copy of either.
    bool append_in(const std::string& dir, const std::string& name, int32_t size,
                   std::string& error);
    // Writes the gathered records (after each folder of the scan); end_records also ends the
    // gathering, at the end of the scan.
    bool flush_records(std::string& error);
    bool end_records(std::string& error);
    // Sets the flags of record `number` (1 for the first).
    bool set_flags(int32_t number, uint16_t flags, std::string& error);
    // Sets the flags of several records; records side by side take one write.
    struct FlagChange {
        int32_t number;
        uint16_t flags;
    };
    bool set_flags(std::vector<FlagChange> changes, std::string& error);
    // Writes the header in its place now, and the totals block when there is an extension, both
    // with the end time of now.
    bool write_header(const ResultHeader& header, std::string& error);

    // Writes the extension after the last record (after end_records): the totals block, one file
    // block per record in record order and the name blocks. From now on the totals go with every
    // write of the header.
    // The file blocks come from `file_at` for 0 .. files - 1, made as they are written.
    bool write_extension(const ExtTotals& totals, size_t files,
                         const std::function<ExtFile(size_t)>& file_at,
                         const std::vector<ExtBlock>& names, std::string& error);
    // Appends blocks after the extension's last block, once there is an extension (the lists'
    // findings, the ranges and the source's block).
    bool append_blocks(const std::vector<ExtBlock>& blocks, std::string& error);
    // Rewrites the file block of record `file.number`.
    bool write_file_block(const ExtFile& file, std::string& error);
    // Rewrites the file blocks of several records; blocks side by side take one write.
    bool write_file_blocks(std::vector<ExtFile> files, std::string& error);
    // The totals that the next write of the header takes.
    void keep_totals(const ExtTotals& totals);
    // From now on a keeper thread writes the latest header given to keep() at least every
    // HEADER_EVERY_SECONDS, its end time set to the time of the write, also while the test waits
    // on a slow read or a lost drive.
    void start_keeping(const ResultHeader& header);
    void keep(const ResultHeader& header);
    // The error of a write by the keeper, "" while there was none.
    std::string keeper_error();
    // Stops the keeper, writes the header and syncs; for a compressed RESULT packs the working
    // file into RESULT and removes the working file.
    bool finish(const ResultHeader& header, std::string& error);

    static constexpr int HEADER_EVERY_SECONDS = 2;

    const std::string& result_path() const { return result_; }
    // The file the records are written to (RESULT itself, or the working file).
    const std::string& working_path() const { return working_; }
    bool compressed() const { return compressed_; }

  private:
    bool fail(const std::string& name, int err, std::string& error);
    bool check_existing(const std::string& path, bool force, const TreeEntry& source,
                        std::string& error);
    bool check_working(std::string& error);
    bool create_locked(const std::string& path, int* fd, std::string& error);
    bool cut_to_records(std::string& error);
    bool write_stamped(ResultHeader header, ExtTotals totals, bool with_totals, std::string& error);
    void stop_keeping();
    void keeper();

    std::string result_;
    std::string working_;
    std::string stored_name_;
    bool compressed_ = false;
    int handle_ = -1;
    TreeEntry working_entry_;
    int64_t records_ = 0; // records written whole
    // The records of the last run whose flags were set, as written: the next change of flags
    // in them (a file's outcome after its stopped mark) reads nothing back.
    std::vector<uint8_t> run_;
    int32_t run_from_ = 0;
    int32_t run_count() const { return int32_t(run_.size() / RECORD_SIZE); }
    int64_t extension_at_ = -1;  // the totals block's offset, -1 while there is no extension
    int64_t extension_end_ = -1; // the end of its last block

    // The keeper's: the latest header and its state, under mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    ResultHeader kept_{};
    ExtTotals kept_totals_;
    bool stop_ = false;
    std::string keeper_error_;
    std::thread keeper_;
};

// Puts the local time of day now, or the given one, into a 4-byte time field of the header.
void header_put_time_now(ResultHeader& header, size_t field);
void header_put_time(ResultHeader& header, size_t field, const TimeOfDay& t);
