// The tester's result file: created new, valid from its first write on (the header, then whole
// records), its header brought up to date while the test runs, synced at the end, and packed into
// a compressed container when its name ends in ".zb2". A write that fails leaves the file ending
// on a record boundary.
#pragma once

#include "result/result_file.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class ResultWriter {
  public:
    ResultWriter() = default;
    ~ResultWriter();
    ResultWriter(const ResultWriter&) = delete;
    ResultWriter& operator=(const ResultWriter&) = delete;

    // Checks that RESULT may be written: a name ending in ".zb2" (any case) needs a stored name
    // that the container can hold. An existing RESULT is an error unless `force`, and even then
    // only a regular file or a link is removed. False with `error` set ("NAME: reason").
    bool prepare(const std::string& result, bool force, std::string& error);
    // Creates the file that the records go to (RESULT, or the plain working file beside a
    // compressed RESULT) and writes the header.
    bool create(const ResultHeader& header, std::string& error);

    // Appends a record for `path` (at most 79 bytes, "?:\..."): its number comes from the
    // record module's counter. Records are gathered and written whole at flush_records.
    bool append(const std::string& path, int32_t size, std::string& error);
    // Writes the gathered records (after each folder of the scan); end_records also ends the
    // gathering, at the end of the scan.
    bool flush_records(std::string& error);
    bool end_records(std::string& error);
    // Sets the flags of record `number` (1 for the first).
    bool set_flags(int32_t number, uint16_t flags, std::string& error);
    // Writes the header in its place now.
    bool write_header(const ResultHeader& header, std::string& error);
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
    bool cut_to_records(std::string& error);
    void stop_keeping();
    void keeper();

    std::string result_;
    std::string working_;
    std::string stored_name_;
    bool compressed_ = false;
    int handle_ = -1;
    int64_t records_ = 0; // records written whole

    // The keeper's: the latest header and its state, under mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    ResultHeader kept_{};
    bool stop_ = false;
    std::string keeper_error_;
    std::thread keeper_;
};

// Puts the local time of day now into a 4-byte time field of the header.
void header_put_time_now(ResultHeader& header, size_t field);
