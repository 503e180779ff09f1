/*
 * Writes a test's result file from creation to its last sync. The calls run in order: prepare
 * checks the names, create makes and locks the file, append and the flushes add records,
 * write_extension places the extension behind them, and finish closes the file and packs it if
 * needed. Records go through the file's own position, while header, flags and extension use
 * positional writes. Once started, a keeper thread rewrites the header on a timer; it shares the
 * kept header, the totals and the extension's offset with the caller under one mutex.
 */
#include "tester/result_writer.h"

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/le.h"
#include "platform/tree.h"
#include "result/record.h"
#include "unpack/unpack.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

// In lower case, since ends_with_zb2 lowers the name's letters before it compares them.
constexpr char COMPRESSED_SUFFIX[] = ".zb2";
constexpr char PLAIN_SUFFIX[] = ".dr2";
// Holds for both suffixes and leaves out the terminating zero, so swapping one for the other keeps
// a name's length.
constexpr size_t SUFFIX_LEN = 4;

bool ends_with_zb2(const std::string& name) {
    if (name.size() < SUFFIX_LEN) return false;
    for (size_t i = 0; i < SUFFIX_LEN; ++i) {
        char c = name[name.size() - SUFFIX_LEN + i];
        // Only the ASCII letters are lowered, by hand, so the locale has no say in what counts as
        // compressed.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != COMPRESSED_SUFFIX[i]) return false;
    }
    return true;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The index counts from 0 but record numbers count from 1, so callers pass number - 1: record 3
// lies two records after the header. With index set to the number of records, the result is the
// end of the last one, where the extension begins.
int64_t record_offset(int64_t index) {
    return int64_t(RESULT_HEADER_SIZE) + index * int64_t(RECORD_SIZE);
}

// Whether the open file begins as a result file: a header of version 1, the compressed
// container's magic, or nothing at all.
bool holds_result(int fd, uint64_t size) {
    if (size == 0) return true;
    uint8_t start[RESULT_HEADER_SIZE];
    // Reads from the file's position, so the descriptor must be freshly opened.
    size_t got = file_read(fd, start, sizeof start);
    if (got >= CH_MAGIC_SIZE && std::memcmp(start + CH_MAGIC, COMPRESSED_MAGIC, CH_MAGIC_SIZE) == 0)
        return true;
    // A file shorter than a header is refused before the version is looked at, because the rest of
    // the buffer was never filled.
    return got == RESULT_HEADER_SIZE && get_u32(start + HDR_VERSION) == RESULT_VERSION;
}

// Device and inode together identify a file whatever path led to it, so another spelling or a hard
// link of the source is recognised too.
bool same_entry(const TreeEntry& a, const TreeEntry& b) {
    return a.dev == b.dev && a.ino == b.ino;
}

} // namespace

void header_put_time_now(ResultHeader& h, size_t field) {
    header_put_time(h, field, host_time_of_day());
}

void header_put_time(ResultHeader& h, size_t field, const TimeOfDay& t) {
    h.bytes[field + TIME_MINUTE] = uint8_t(t.minute);
    h.bytes[field + TIME_HOUR] = uint8_t(t.hour);
    h.bytes[field + TIME_HUNDREDTHS] = uint8_t(t.hundredths);
    h.bytes[field + TIME_SECOND] = uint8_t(t.second);
}

// The keeper writes through handle_, so it has to be joined before the handle is closed. Without a
// finish, nothing is packed or removed here: the working file stays with what was written.
ResultWriter::~ResultWriter() {
    stop_keeping();
    if (handle_ >= 0) file_close(handle_);
}

// The result is false in every case, so that a caller can set the error and return in one
// statement.
bool ResultWriter::fail(const std::string& name, int err, std::string& error) {
    error = name + ": " + file_error_text(err);
    return false;
}

// Sets the three names that the other methods use. For "/out/Disc.ZB2" the stored name is
// "Disc.dr2" and the working file "/out/Disc.dr2"; for a name without the suffix the working file
// is RESULT itself.
bool ResultWriter::prepare(const std::string& result, bool force, const TreeEntry& source,
                           std::string& error) {
    result_ = result;
    compressed_ = ends_with_zb2(result);
    working_ = result;
    if (compressed_) {
        std::string name = base_name(result);
        // The subtraction cannot wrap: the path ends in the four characters of the suffix, none of
        // them a slash, so its last part has at least four.
        stored_name_ = name.substr(0, name.size() - SUFFIX_LEN) + PLAIN_SUFFIX;
        if (stored_name_.size() >= CH_FILE_NAME_SIZE || !stored_name_accepted(stored_name_)) {
            error = result + ": the name cannot be stored in a compressed result file";
            return false;
        }
        working_ = result.substr(0, result.size() - name.size()) + stored_name_;
    }
    // The working file first: nothing is removed for a run that cannot start.
    if (compressed_ && !check_working(error)) return false;
    return check_existing(result, force, source, error);
}

// An existing RESULT is removed only with `force`, only when it is a result file, never while
// another test holds it, and never when it is SOURCE itself. The lock is held while it goes, so
// that no other run takes it meanwhile.
bool ResultWriter::check_existing(const std::string& path, bool force, const TreeEntry& source,
                                  std::string& error) {
    TreeEntry e;
    int err = tree_stat(path.c_str(), e);
    if (err == ENOENT) return true;
    if (err != 0) return fail(path, err, error);
    TreeEntry target = e;
    // For a link, the target is looked up as well. A link that leads nowhere leaves target_known
    // false and is refused below, since what it stands for cannot be checked.
    bool target_known = e.type != EntryType::link || tree_stat_target(path.c_str(), target) == 0;
    // Both the entry and what it leads to are compared, so that neither the source nor a link to
    // it is removed, even with force.
    if (same_entry(e, source) || (target_known && same_entry(target, source))) {
        error = path + " is the source itself; it is never replaced";
        return false;
    }
    // This has to come before the open: opening a FIFO for reading would wait for a writer.
    if (!target_known || (target.type != EntryType::file && target.type != EntryType::dir &&
                          target.type != EntryType::device)) {
        error = path + " is not a result file; it is never replaced";
        return false;
    }
    if (target.type == EntryType::dir || target.type == EntryType::device) {
        error = path + (target.type == EntryType::dir ? " is a folder" : " is a device") +
                "; it is never replaced";
        return false;
    }
    int fd = file_open_read(path.c_str());
    if (fd < 0) return fail(path, errno, error);
    err = file_lock_now(fd);
    // The size is the target's, not the entry's: a link's own size is the length of the path in
    // it.
    bool result_file = err == 0 && holds_result(fd, target.size);
    // The order of the tests below decides the message: a foreign file is reported as such whether
    // or not force was given, and the removal is reached only when every check has passed.
    bool removed = false;
    if (err == EWOULDBLOCK)
        error = path + " is being written by another test";
    else if (err != 0)
        fail(path, err, error);
    else if (!result_file)
        error = path + " is not a result file; it is never replaced";
    else if (!force)
        error = path + ": exists; give --force to replace it";
    else if (!fs_unlink(path.c_str()))
        fail(path, errno, error);
    else
        removed = true;
    // Closing gives up the lock, so it comes after the removal.
    file_close(fd);
    return removed;
}

// The working file of a compressed RESULT is never replaced: it may be another test's, or hold
// what a test that did not end found.
bool ResultWriter::check_working(std::string& error) {
    if (!fs_entry_exists(working_.c_str())) return true;
    TreeEntry e;
    int fd = -1; // only a regular file is opened: a FIFO would block the open
    if (tree_stat_target(working_.c_str(), e) == 0 && e.type == EntryType::file)
        fd = file_open_read(working_.c_str());
    if (fd >= 0) {
        int err = file_lock_now(fd);
        bool result_file = err == 0 && holds_result(fd, e.size);
        // The lock served only to learn whether another run holds the file, and is given up at
        // once.
        file_close(fd);
        if (err == EWOULDBLOCK) {
            error = working_ + " is being written by another test";
            return false;
        }
        if (result_file) {
            error = working_ + " is left by a test of " + result_ +
                    " that did not end; its records are kept there (draviklog " + working_ +
                    " reports them): move it away or remove it to test into " + result_ + " again";
            return false;
        }
    }
    // Reached for a folder, a FIFO, a dangling link, a file that could not be opened or locked,
    // and a file with other contents.
    error = working_ + ": exists; the working file of " + result_ + " is never replaced";
    return false;
}

// A new file, locked at once: a run that finds it locked never replaces it.
bool ResultWriter::create_locked(const std::string& path, int* fd, std::string& error) {
    *fd = fs_create_new(path.c_str());
    if (*fd < 0) return fail(path, errno, error);
    int err = file_lock_now(*fd);
    if (err == 0) return true;
    file_close(*fd);
    *fd = -1;
    // Another run can lock the new file between its creation and the lock here. The file is then
    // left in place for that run.
    if (err == EWOULDBLOCK) {
        error = path + " is being written by another test";
        return false;
    }
    return fail(path, err, error);
}

bool ResultWriter::create(const ResultHeader& header, std::string& error) {
    if (!create_locked(working_, &handle_, error)) return false;
    // Kept so that the scan of a folder source can recognise this file by device and inode and
    // pass over it.
    tree_stat_open(handle_, working_entry_);
    // A short write may leave errno untouched. Cleared first, a zero afterwards means that no
    // reason was given, and EIO is reported instead.
    errno = 0;
    if (!file_write(handle_, header.bytes, RESULT_HEADER_SIZE)) {
        // Saved before the close and the unlink, which may change errno.
        int err = errno ? errno : EIO;
        file_close(handle_);
        handle_ = -1;
        fs_unlink(working_.c_str()); // it holds no result file yet
        return fail(working_, err, error);
    }
    // Gathering starts after the header, so that the header is not held back with the records.
    file_gather(handle_);
    return true;
}

// Between flushes records_ also counts records that are only gathered. When a flush fails, the
// count is therefore taken anew from the file's size: a header and three and a half records give
// 3, and the half is cut off. A size no larger than the header, or a failed seek, gives 0.
bool ResultWriter::flush_records(std::string& error) {
    int err = 0;
    if (file_flush(handle_, &err)) return true;
    // What reached the file ends on the last whole record.
    int64_t size = file_seek(handle_, 0, SEEK_END);
    records_ = size > int64_t(RESULT_HEADER_SIZE)
                   ? (size - int64_t(RESULT_HEADER_SIZE)) / int64_t(RECORD_SIZE)
                   : 0;
    // The flush's own error is the one reported; a failure of the cut does not replace it.
    std::string ignored;
    cut_to_records(ignored);
    return fail(working_, err, error);
}

// Gathering ends even when the flush failed. This must come before write_extension, which places
// its blocks by records_ and writes past the gathering.
bool ResultWriter::end_records(std::string& error) {
    bool ok = flush_records(error);
    file_gather_end(handle_);
    return ok;
}

bool ResultWriter::cut_to_records(std::string& error) {
    int err = 0;
    if (!file_truncate(handle_, record_offset(records_), &err)) return fail(working_, err, error);
    // Cutting a file does not move its position. Without the seek, the next record would be
    // written beyond the new end and leave a gap.
    file_seek(handle_, 0, SEEK_END);
    return true;
}

// Splits the path at its last backslash: "?:\DATA\A.TXT" gives "?:\DATA" and "A.TXT", and
// "?:\A.TXT" gives "?:\" and "A.TXT". The path must hold a backslash; without one, the whole path
// would serve as both parts.
bool ResultWriter::append(const std::string& path, int32_t size, std::string& error) {
    size_t cut = path.rfind('\\');
    std::string dir = path.substr(0, cut);
    std::string name = path.substr(cut + 1);
    if (dir.size() == 2) dir += '\\'; // the root keeps its backslash
    FileRecord rec{};
    record_append(&rec, dir.c_str(), uint16_t(dir.size()), name.c_str(), size, handle_);
    // The append reports its failure through the record module. records_ has not been raised yet,
    // so the cut removes whatever part of this record reached the file.
    if (int err = record_write_error()) {
        std::string ignored;
        cut_to_records(ignored);
        return fail(working_, err, error);
    }
    ++records_;
    return true;
}

bool ResultWriter::set_flags(int32_t number, uint16_t flags, std::string& error) {
    return set_flags(std::vector<FlagChange>{{number, flags}}, error);
}

// Records are read and written back with positional calls, so that the file's position (and
// read-ahead) is never involved and only their flag bytes change.
bool ResultWriter::set_flags(std::vector<FlagChange> changes, std::string& error) {
    // The sort is stable, so of several changes to one record the one given last is applied last
    // and wins.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const FlagChange& a, const FlagChange& b) { return a.number < b.number; });
    std::vector<uint8_t> run;
    // Each pass takes one run of records without a gap. Changes to records 3, 4, 4 and 7 make two
    // runs: 3 to 4, with three changes, and 7 alone.
    for (size_t first = 0, last = 0; first < changes.size(); first = last) {
        last = first + 1;
        while (last < changes.size() && changes[last].number <= changes[last - 1].number + 1)
            ++last;
        int32_t from = changes[first].number;
        int32_t count = changes[last - 1].number - from + 1;
        // Tested for each run as it comes up, so the runs before a bad number are already written
        // when this fails.
        if (from < 1 || from + count - 1 > records_) return fail(working_, EIO, error);
        int err = 0;
        if (count == 1) { // the flag bytes alone
            uint8_t bytes[2];
            // The run may hold several changes of the same record; the last one counts.
            put_u16(bytes, changes[last - 1].flags);
            if (!file_write_at(handle_, bytes, sizeof bytes, record_offset(from - 1) + REC_FLAGS,
                               &err))
                return fail(working_, err, error);
            continue;
        }
        run.resize(size_t(count) * RECORD_SIZE);
        int64_t at = record_offset(from - 1);
        // A negative result carries the error number, so errno is not consulted. A short read
        // means that the records are not all in the file.
        ssize_t got = host_pread(handle_, run.data(), run.size(), uint64_t(at));
        if (got < 0) return fail(working_, int(-got), error);
        if (size_t(got) != run.size()) return fail(working_, EIO, error);
        for (size_t c = first; c < last; ++c) {
            uint8_t* rec = run.data() + size_t(changes[c].number - from) * RECORD_SIZE;
            // Each changed record must carry the marker and its own number. A mismatch ends the
            // call before anything of this run is written back.
            if (get_u16(rec + REC_MARKER) != RECORD_MARKER ||
                get_i32(rec + REC_NUMBER) != changes[c].number)
                return fail(working_, EIO, error);
            put_u16(rec + REC_FLAGS, changes[c].flags);
        }
        if (!file_write_at(handle_, run.data(), run.size(), at, &err))
            return fail(working_, err, error);
    }
    return true;
}

// The header and the totals block are written in place with positional writes, so that the
// keeper thread never moves the position that the records are read and written at; no record
// lies in their bytes. Their end times come from one reading of the clock.
bool ResultWriter::write_stamped(ResultHeader header, ExtTotals totals, bool with_totals,
                                 std::string& error) {
    WallClock now = host_wall_clock();
    header_put_time(header, HDR_END_TIME, now.local);
    int err = 0;
    if (!file_write_at(handle_, header.bytes, RESULT_HEADER_SIZE, 0, &err))
        return fail(working_, err, error);
    if (!with_totals) return true;
    totals.end = now.utc_seconds;
    ExtBlock block = ext_totals_block(totals);
    if (!file_write_at(handle_, block.data(), block.size(), extension_at_, &err))
        return fail(working_, err, error);
    return true;
}

// The header is the caller's, but the totals are the kept ones, so keep_totals has to come first
// for both to agree. The mutex is held only while they are copied, not during the write.
bool ResultWriter::write_header(const ResultHeader& header, std::string& error) {
    ExtTotals totals;
    bool with_totals = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        totals = kept_totals_;
        with_totals = extension_at_ >= 0;
    }
    return write_stamped(header, totals, with_totals, error);
}

bool ResultWriter::write_extension(const ExtTotals& totals, const std::vector<ExtFile>& files,
                                   const std::vector<ExtBlock>& names, std::string& error) {
    // Written in pieces of a few hundred blocks: memory stays small for many files.
    constexpr size_t PIECE_BLOCKS = 512;
    const int64_t start = record_offset(records_);
    int64_t at = start;
    std::vector<uint8_t> bytes;
    bytes.reserve(PIECE_BLOCKS * EXT_BLOCK_SIZE);
    int err = 0;
    // Writes the gathered piece at its place and moves on; after the last piece, the offset is the
    // extension's end.
    auto flush = [&] {
        bool ok = file_write_at(handle_, bytes.data(), bytes.size(), at, &err);
        at += int64_t(bytes.size());
        bytes.clear();
        return ok;
    };
    // A piece goes out as soon as it holds 512 blocks, so the reserved buffer never has to grow.
    // False means that a write failed, and the loops below stop there.
    auto add = [&](const ExtBlock& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return bytes.size() < PIECE_BLOCKS * EXT_BLOCK_SIZE || flush();
    };
    bool ok = add(ext_totals_block(totals));
    for (size_t f = 0; ok && f < files.size(); ++f) ok = add(ext_file_block(files[f]));
    for (size_t n = 0; ok && n < names.size(); ++n) ok = add(names[n]);
    // The last piece is usually not full, and is empty when the blocks came out at an exact
    // multiple of 512.
    if (ok && !bytes.empty()) ok = flush();
    if (!ok) {
        std::string ignored;
        cut_to_records(ignored); // no extension rather than part of one
        return fail(working_, err, error);
    }
    // Set only once every block is written, and together with the totals: from here on the keeper
    // writes a totals block at this offset, and before this it must not.
    std::lock_guard<std::mutex> lock(mutex_);
    kept_totals_ = totals;
    extension_at_ = start;
    extension_end_ = at;
    return true;
}

bool ResultWriter::append_blocks(const std::vector<ExtBlock>& blocks, std::string& error) {
    // With no extension there is no place for the blocks; that counts as success.
    if (extension_end_ < 0 || blocks.empty()) return true;
    std::vector<uint8_t> bytes;
    for (const ExtBlock& b : blocks) bytes.insert(bytes.end(), b.begin(), b.end());
    int err = 0;
    if (!file_write_at(handle_, bytes.data(), bytes.size(), extension_end_, &err))
        return fail(working_, err, error);
    // The end moves only after a whole write, so after a failure the next blocks start at the same
    // offset. The keeper does not use this field, so no lock is taken.
    extension_end_ += int64_t(bytes.size());
    return true;
}

bool ResultWriter::write_file_block(const ExtFile& file, std::string& error) {
    return write_file_blocks({file}, error);
}

// Groups the blocks into runs as set_flags does, but reads nothing back: a file block is replaced
// whole. For the same number given twice, the later block wins.
bool ResultWriter::write_file_blocks(std::vector<ExtFile> files, std::string& error) {
    if (extension_at_ < 0) return true;
    std::stable_sort(files.begin(), files.end(),
                     [](const ExtFile& a, const ExtFile& b) { return a.number < b.number; });
    std::vector<uint8_t> run;
    for (size_t first = 0, last = 0; first < files.size(); first = last) {
        last = first + 1;
        while (last < files.size() && files[last].number <= files[last - 1].number + 1) ++last;
        int32_t from = files[first].number;
        // A run that reaches outside the records is passed over whole and is not an error, unlike
        // in set_flags.
        if (from < 1 || files[last - 1].number > records_) continue;
        // The numbers of a run have no gaps, so each zeroed slot is filled below before the write.
        run.assign(size_t(files[last - 1].number - from + 1) * EXT_BLOCK_SIZE, 0);
        for (size_t f = first; f < last; ++f) {
            ExtBlock block = ext_file_block(files[f]);
            std::copy(block.begin(), block.end(),
                      run.begin() + ptrdiff_t(size_t(files[f].number - from) * EXT_BLOCK_SIZE));
        }
        // The totals block comes first in the extension, so the block of record 1 lies one block
        // after its start and the record's number serves as the index.
        int64_t at = extension_at_ + int64_t(from) * int64_t(EXT_BLOCK_SIZE);
        int err = 0;
        if (!file_write_at(handle_, run.data(), run.size(), at, &err))
            return fail(working_, err, error);
    }
    return true;
}

void ResultWriter::keep_totals(const ExtTotals& totals) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_totals_ = totals;
}

void ResultWriter::start_keeping(const ResultHeader& header) {
    // No lock is needed: the thread that shares this header does not exist yet.
    kept_ = header;
    keeper_ = std::thread(&ResultWriter::keeper, this);
}

void ResultWriter::keep(const ResultHeader& header) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_ = header;
}

std::string ResultWriter::keeper_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keeper_error_;
}

void ResultWriter::keeper() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // The mutex is let go during the wait. Because the condition is tested, a stop set before
        // the wait began is seen at once, and a stray wake-up does not cause an early write.
        if (wake_.wait_for(lock, std::chrono::seconds(HEADER_EVERY_SECONDS),
                           [this] { return stop_; }))
            break;
        std::string error;
        // The write happens with the mutex held, so keep and keep_totals wait for it. After a
        // first error the thread goes on waiting but writes no more, and that error stays for
        // keeper_error and finish.
        if (keeper_error_.empty() && !write_stamped(kept_, kept_totals_, extension_at_ >= 0, error))
            keeper_error_ = error;
    }
}

void ResultWriter::stop_keeping() {
    // Makes a second call harmless: finish stops the keeper, and the destructor then finds nothing
    // to join.
    if (!keeper_.joinable()) return;
    {
        // Set under the mutex, so that the keeper cannot test the condition, miss the change and
        // then sleep through the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    keeper_.join();
}

bool ResultWriter::finish(const ResultHeader& header, std::string& error) {
    // First of all, since no other thread may write through the handle while it is synced and
    // closed. After the join, the keeper's error can be read without the mutex.
    stop_keeping();
    if (!keeper_error_.empty()) {
        error = keeper_error_;
        return false;
    }
    if (!write_header(header, error)) return false;
    int err = 0;
    if (!file_sync(handle_, &err)) return fail(working_, err, error);
    bool closed = file_close_checked(handle_, &err);
    // Cleared whether or not the close succeeded, so that the destructor does not close the same
    // handle again.
    handle_ = -1;
    if (!closed) return fail(working_, err, error);
    if (!compressed_) return true;

    // The whole working file is held in memory, and its packed form beside it, before RESULT is
    // created.
    std::vector<uint8_t> plain;
    int fd = file_open_read(working_.c_str());
    if (fd < 0) return fail(working_, errno, error);
    std::vector<uint8_t> buf(1 << 20);
    while (size_t got = file_read(fd, buf.data(), buf.size()))
        plain.insert(plain.end(), buf.begin(), buf.begin() + got);
    file_close(fd);

    CompressedInfo info;
    info.file_name = stored_name_;
    // Taken from the closed working file, so the container carries the time of its last write.
    if (!fs_dos_stamp_of(working_.c_str(), &info.file_time, &info.file_date))
        return fail(working_, errno, error);
    std::vector<uint8_t> packed = compressed_pack(info, plain.data(), plain.size());

    int out = -1;
    // RESULT is created only now, after a long test; if another file has taken the name meanwhile,
    // the working file still holds the records.
    if (!create_locked(result_, &out, error)) return false;
    errno = 0;
    bool written = file_write(out, packed.data(), packed.size());
    err = errno ? errno : EIO;
    // A failed sync or close counts as a failed write, because the working file is removed on the
    // strength of it.
    if (written && !file_sync(out, &err)) written = false;
    if (!file_close_checked(out, &err)) written = false;
    if (!written) {
        fs_unlink(result_.c_str()); // the working file keeps the result
        return fail(result_, err, error);
    }
    // The last step: until RESULT is written, synced and closed, the working file is the only
    // whole copy.
    fs_unlink(working_.c_str());
    return true;
}
