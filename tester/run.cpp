// dravik [options] SOURCE RESULT
//
// Scans SOURCE (a folder, an ISO 9660 image file or a CD-ROM device), records every regular file
// in the result file RESULT, reads every file whole and stores each outcome, checking the files
// that checksum lists on the disc name. Exit codes: 0 every tested file passed; 1 the result file
// was written and a file failed, a folder could not be read, a listed file is missing, or testing
// stopped at a lost drive; 2 wrong arguments, a SOURCE that cannot be read at all, or a RESULT
// or a MAP that cannot be created or written; 128 + the signal when cancelled by SIGINT or SIGTERM.
#include "tester/run.h"

#include "app/map.h"
#include "app/size_text.h"
#include "platform/cpu.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "platform/tree.h"
#include "result/extension.h"
#include "result/result_file.h"
#include "tester/file_reader.h"
#include "tester/map_check.h"
#include "tester/progress.h"
#include "tester/result_writer.h"
#include "tester/scan.h"
#include "tester/signals.h"
#include "tester/source.h"
#include "tester/sweep.h"
#include "tester/sweep_report.h"
#include "verify/checksum_list.h"
#include "verify/digest.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

const char USAGE[] =
    "usage: dravik [options] SOURCE RESULT\n"
    "Tests a disc, an image or a folder: reads every file whole and writes the outcome of each\n"
    "into the result file RESULT (\".zb2\": compressed), which draviklog turns into a report.\n"
    "\n"
    "  SOURCE                a folder (a disc's mount point), an ISO 9660 or UDF image or a "
    "CD-ROM device\n"
    "  -f, --force           replace an existing RESULT that is a result file (or a link to one)\n"
    "  -n, --scan-only       scan and write the result file, test no file\n"
    "  -w, --wait SECONDS    how long to wait for a lost drive to answer again (default 60)\n"
    "  -q, --quiet           no progress line\n"
    "      --iso9660         read a disc with a UDF volume by its ISO 9660 tree\n"
    "      --checksums FILE  check files against this list too (names relative to SOURCE)\n"
    "      --no-verify       use no checksum list\n"
    "      --map MAP.svg     draw the disc's map at the end as well (as draviklog --map)\n"
    "      --no-digest       store no SHA-256 of the files or of the whole source\n"
    "      --files-only      read the files alone, not every sector of an image or device\n"
    "      --against IMAGE   compare every sector of the disc with the image it was burned from\n"
    "  -h, --help            show this text\n"
    "      --version         show the version\n"
    "\n"
    "Exit codes: 0 every file passed; 1 a file failed, a folder could not be read, a listed\n"
    "file is missing, testing stopped at a lost drive, a range outside files could not be read\n"
    "or differs from IMAGE, the implanted MD5 differs, or IMAGE is larger than the disc or\n"
    "smaller than its volume; 2 wrong arguments, a SOURCE or IMAGE that cannot be read, a RESULT\n"
    "that cannot be written or is never replaced, or a MAP that is not a disc map or cannot be\n"
    "written; 130/143 cancelled.\n";

constexpr size_t READ_BLOCK = 1 << 20; // large sequential reads
// Small files side by side are read in one read: it saves a system call a file where that is
// most of a file's time. A larger file is read on its own, so that a fault (a lost drive above
// all, which fails a whole read) is its own.
constexpr size_t BATCH_FILES = 256;
constexpr uint64_t BATCH_FILE_MAX = 64 << 10;
constexpr size_t FILES_IN_FLIGHT = 4 * BATCH_FILES; // files read whole, digests not done
// Outcomes are written together: those of the files finished within this long, and at most
// this many, so that a killed test loses at most that much of its work.
constexpr double OUTCOMES_EVERY_SECONDS = 0.05;
constexpr size_t OUTCOMES_MAX = 256;
// The recorder gathers the files hashed meanwhile this long before it takes their outcomes.
constexpr int RECORD_GATHER_MS = 2;
constexpr size_t LIST_MAX = 64u << 20; // a checksum list larger than this is not used
constexpr int DEFAULT_WAIT_SECONDS = 60;

struct Options {
    bool force = false;
    bool scan_only = false;
    bool quiet = false;
    bool verify = true;
    bool digest = true;
    bool iso9660 = false;
    bool files_only = false;
    std::string against;
    int wait = DEFAULT_WAIT_SECONDS;
    std::vector<std::string> lists;
    std::string map;
    std::string source;
    std::string result;
};

int wrong(const std::string& message) {
    std::fprintf(stderr, "dravik: %s\nTry 'dravik --help'.\n", message.c_str());
    return 2;
}

bool parse_seconds(const char* text, int* out) {
    if (!*text) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (*end || errno || v < 0 || v > 86400) return false;
    *out = int(v);
    return true;
}

// 0: go on; otherwise the exit code (-1 for exit 0 after help or version).
int parse(int argc, char** argv, Options& o) {
    std::vector<const char*> args; // the operands
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (options_end || a.size() < 2 || a[0] != '-') {
            args.push_back(argv[i]);
            continue;
        }
        // An option's value: after "=" in a long option, else the next argument.
        auto value = [&](std::string& v) {
            size_t eq = a.find('=');
            if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
                v = a.substr(eq + 1);
                return true;
            }
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--")
            options_end = true;
        else if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return -1;
        } else if (a == "--version") {
            std::printf("dravik %s\n", DRAVIK_VERSION);
            return -1;
        } else if (a == "-f" || a == "--force")
            o.force = true;
        else if (a == "-n" || a == "--scan-only")
            o.scan_only = true;
        else if (a == "-q" || a == "--quiet")
            o.quiet = true;
        else if (a == "--no-verify")
            o.verify = false;
        else if (a == "--no-digest")
            o.digest = false;
        else if (a == "--iso9660")
            o.iso9660 = true;
        else if (a == "--files-only")
            o.files_only = true;
        else if (a == "--against" || a.rfind("--against=", 0) == 0) {
            if (!value(v)) return wrong("option --against needs IMAGE");
            o.against = v;
        } else if (a == "-w" || a == "--wait" || a.rfind("--wait=", 0) == 0) {
            if (!value(v)) return wrong("option " + a + " needs SECONDS");
            if (!parse_seconds(v.c_str(), &o.wait))
                return wrong("--wait takes whole seconds from 0 to 86400, not '" + v + "'");
        } else if (a == "--map" || a.rfind("--map=", 0) == 0) {
            if (!value(v)) return wrong("option --map needs MAP.svg");
            o.map = v;
        } else if (a == "--checksums" || a.rfind("--checksums=", 0) == 0) {
            if (!value(v)) return wrong("option --checksums needs FILE");
            o.lists.push_back(v);
        } else if (a.size() > 2 && a[0] == '-' && a[1] != '-') {
            // Short options together: -fq, -w5.
            for (size_t k = 1; k < a.size(); ++k) {
                char c = a[k];
                if (c == 'f')
                    o.force = true;
                else if (c == 'n')
                    o.scan_only = true;
                else if (c == 'q')
                    o.quiet = true;
                else if (c == 'h') {
                    std::fputs(USAGE, stdout);
                    return -1;
                } else if (c == 'w') {
                    std::string s = a.substr(k + 1);
                    if (s.empty()) {
                        if (i + 1 >= argc) return wrong("option -w needs SECONDS");
                        s = argv[++i];
                    }
                    if (!parse_seconds(s.c_str(), &o.wait))
                        return wrong("--wait takes whole seconds from 0 to 86400, not '" + s + "'");
                    break;
                } else
                    return wrong(std::string("unknown option -") + c);
            }
        } else
            return wrong("unknown option " + a);
    }
    if (args.size() != 2)
        return wrong(args.size() < 2 ? "SOURCE and RESULT are needed" : "too many arguments");
    if (o.files_only && !o.against.empty())
        return wrong("--against reads every sector; it does not go with --files-only");
    if (o.scan_only && !o.against.empty())
        return wrong("--against compares the sectors the test reads; it does not go with "
                     "--scan-only");
    o.source = args[0];
    o.result = args[1];
    return 0;
}

// A counter pair of the header: a count and a byte sum, stored capped at the signed 32-bit range.
struct Tally {
    int64_t count = 0;
    uint64_t bytes = 0;
    void add(uint64_t size) {
        ++count;
        bytes += size;
    }
};

struct Counters {
    Tally checked, ok, bad, not_open;
};

// A shell word for the report command: single quotes unless the path is plain.
std::string shell_word(const std::string& s) {
    bool plain = !s.empty();
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+:,@%=", c)))
            plain = false;
    if (plain) return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The report maker takes a first argument beginning with "/" and a key letter as its key, and
// "--help" and "--version" as options: such a path is written another way.
std::string report_argument(const std::string& path) {
    if (path.size() >= 2 && path[0] == '/' && std::strchr("BbCc@&?", path[1])) return "/" + path;
    if (path == "--help" || path == "--version") return "./" + path;
    return path;
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

// Threads that hash: one for each CPU the process may run on (its affinity, not the machine's
// count), so that hashing keeps up with a warm image; the reader mostly waits on its reads.
size_t hash_threads() {
    constexpr size_t MAX_THREADS = 64;
    return std::clamp<size_t>(host_cpus_allowed(), 1, MAX_THREADS);
}

bool list_name(const std::string& name) {
    return checksum_list_name(name);
}

std::string folder_of(const std::string& shown) {
    size_t slash = shown.rfind('/');
    return slash == std::string::npos ? std::string() : shown.substr(0, slash);
}

// The scan's note on what it did not record, only the kinds it met.
void note_passed_over(Progress& progress, const PassedOver& p) {
    std::vector<std::string> parts;
    if (p.links) parts.push_back(counted(p.links, "symbolic link", "symbolic links"));
    if (p.specials)
        parts.push_back(
            counted(p.specials, "FIFO, socket or device", "FIFOs, sockets and devices"));
    if (p.other_fs)
        parts.push_back(
            counted(p.other_fs, "folder on another file system", "folders on other file systems"));
    if (p.again) parts.push_back(counted(p.again, "folder seen before", "folders seen before"));
    for (const std::string& own : p.own) parts.push_back("the result file " + own);
    if (parts.empty()) return;
    std::string text = "passed over ";
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    progress.note(text);
}

class Run {
  public:
    explicit Run(const Options& o)
        : o_(o), progress_(!o.quiet),
          pool_(READ_BLOCK, 2 * hash_threads() + 2, hash_threads(), FILES_IN_FLIGHT) {}
    int go();

  private:
    int fail_write(const std::string& error);
    int32_t capped(uint64_t v, const char* what);
    void fill_counters();
    bool header_due(std::unique_lock<std::mutex>* lock = nullptr, bool may_wait = true);
    bool outcomes_due(bool now, std::unique_lock<std::mutex>* lock = nullptr, bool may_wait = true);
    void test_all();
    std::vector<uint32_t> test_order() const;
    bool use_lists(const std::vector<uint32_t>& order, size_t lists_end,
                   const std::vector<std::string>& list_bytes);
    bool wait_for_drive(const std::string& then = "testing goes on with the next file");
    bool sweep_to(uint64_t to, std::unique_lock<std::mutex>& lock);
    void record(size_t index, Outcome what);
    void start_extension();
    ExtFile ext_file(size_t index) const;
    void note_file(size_t index, const FileOutcome& out, bool listed);
    void conclude(size_t index, const FileOutcome& out, bool listed);
    void conclude_one(size_t index, const FileOutcome& out, bool listed);
    std::span<const ExpectedDigest> want_of(size_t index, std::vector<ExpectedDigest>& joined);
    void pend(int id, size_t index, const FileOutcome& out, bool listed);
    void wait_for(int id, size_t index, const FileOutcome& out, bool listed);
    void record_digests();
    bool mark_stopped(std::vector<ResultWriter::FlagChange> files,
                      std::unique_lock<std::mutex>& lock);
    void settle(std::unique_lock<std::mutex>& lock);
    void show_progress();
    size_t batch_size(const std::vector<uint32_t>& order, size_t k) const;
    size_t test_batch(const std::vector<uint32_t>& order, size_t k, size_t m,
                      std::unique_lock<std::mutex>& lock, const std::function<void()>& show);
    uint32_t sector_of(uint64_t place) const;
    uint16_t run_bits() const;
    void warn_outcome(const ScannedFile& f, const FileOutcome& out);
    std::string verdict() const;
    void open_against();
    void start_sweep();
    void end_sweep();
    void summary(double seconds);
    int exit_code() const;

    const Options& o_;
    Progress progress_;
    ReadPace pace_; // the read sizes, from the speed of the reads so far
    HashPool pool_;
    // Files read whole whose digests the pool is computing, by their id there: an id comes free
    // once its file is hashed, so a later file may have it before the first one's result is in.
    struct Pending {
        size_t index;
        FileOutcome out;
        bool listed;
    };
    std::map<int, std::deque<Pending>> pending_;
    size_t pending_count_ = 0;
    std::thread recorder_;            // writes the outcomes of the files the pool has hashed
    std::condition_variable settled_; // every pending file concluded
    // Outcomes not yet written: records and file blocks go out together before the header.
    std::vector<ResultWriter::FlagChange> flag_queue_;
    std::vector<ExtFile> block_queue_;
    double queued_since_ = 0; // when the oldest outcome not yet written was queued
    // The test's state: shared by the test and the recorder.
    std::mutex state_;
    // The result file's writes, one thread at a time and in the order their outcomes were
    // taken: taken under state_, which is then let go for the writing, so that the test reads
    // on while the recorder writes (state_ before writes_, never the other way).
    std::mutex writes_;
    ResultWriter writer_;
    ResultHeader header_{};
    ExtTotals ext_totals_;
    // The blocks of the checksum lists after their test, for their list state once known.
    std::map<size_t, ExtFile> list_blocks_;
    // With --against, every file's block, so that a file found to differ from the image at the
    // end has its block rewritten; empty otherwise.
    std::vector<ExtFile> against_blocks_;
    std::unique_ptr<Source> source_;
    ScanResult scan_;
    HardLinks links_;
    ChecksumLists lists_;
    std::vector<std::string> external_texts_;
    Counters counters_;
    size_t failures_ = 0;
    size_t stopped_ = 0;
    size_t verified_ = 0;
    size_t mismatches_ = 0;
    bool lost_stop_ = false; // testing stopped at a lost drive
    uint64_t bytes_done_ = 0;
    uint64_t medium_done_ = 0; // the bytes of the medium read for them
    size_t files_done_ = 0;
    double test_start_ = 0;
    TestFigures figures_;
    bool testing_ = false;    // the test has begun: the progress line shows current_
    std::string current_;     // the path of the file under test
    std::string current_key_; // the same as the source names it
    std::string write_error_;
    std::unique_ptr<Sweep> sweep_; // every sector of an image or device, beside the files
    int against_fd_ = -1;
    uint64_t against_bytes_ = 0;
    size_t differing_files_ = 0;
};

int Run::fail_write(const std::string& error) {
    progress_.clear();
    std::fprintf(stderr, "dravik: cannot write the result file %s\n", error.c_str());
    return 2;
}

// The header's counters hold at most 2147483647; the extension keeps the true sums, so that
// only a reader without it sees the cap.
int32_t Run::capped(uint64_t v, const char*) {
    return int32_t(std::min<uint64_t>(v, uint64_t(RESULT_SIZE_MAX)));
}

void Run::fill_counters() {
    header_put_i32(header_, HDR_CHECK_FILE_COUNT,
                   capped(uint64_t(counters_.checked.count), "count"));
    header_put_i32(header_, HDR_CHECK_SIZE, capped(counters_.checked.bytes, "size checked"));
    header_put_i32(header_, HDR_OK_COUNT, capped(uint64_t(counters_.ok.count), "count"));
    header_put_i32(header_, HDR_OK_SIZE, capped(counters_.ok.bytes, "size of the files passed"));
    header_put_i32(header_, HDR_BAD_COUNT, capped(uint64_t(counters_.bad.count), "count"));
    header_put_i32(header_, HDR_BAD_SIZE, capped(counters_.bad.bytes, "size of the bad files"));
    header_put_i32(header_, HDR_NOT_OPEN_COUNT,
                   capped(uint64_t(counters_.not_open.count), "count"));
    header_put_i32(header_, HDR_NOT_OPEN_SIZE,
                   capped(counters_.not_open.bytes, "size of the files not opened"));
    ext_totals_.total_size = scan_.total_size;
    ext_totals_.check_size = counters_.checked.bytes;
    ext_totals_.ok_size = counters_.ok.bytes;
    ext_totals_.bad_size = counters_.bad.bytes;
    ext_totals_.not_open_size = counters_.not_open.bytes;
}

uint32_t Run::sector_of(uint64_t place) const {
    if (place == NO_PLACE || !source_->places_on_disc()) return EXT_NO_SECTOR;
    uint64_t sector = place / CD_SECTOR_SIZE;
    return sector < EXT_NO_SECTOR ? uint32_t(sector) : EXT_NO_SECTOR;
}

// The extension once the scan is done: every record's true size and place, and the full name of
// every file whose record path loses it.
void Run::start_extension() {
    std::vector<ExtBlock> names;
    for (const ScannedFile& f : scan_.files)
        if (!f.name_kept)
            for (const ExtBlock& b : ext_name_blocks(f.number, scan_.shown(f))) names.push_back(b);
    ext_totals_.file_blocks = uint32_t(scan_.files.size());
    fill_counters();
    writer_.write_extension(
        ext_totals_, scan_.files.size(), [this](size_t i) { return ext_file(i); }, names,
        write_error_);
}

// A file's block before its test, made when it is written rather than kept for every file.
ExtFile Run::ext_file(size_t index) const {
    const ScannedFile& f = scan_.files[index];
    ExtFile e;
    e.number = f.number;
    e.size = f.size;
    e.first_sector = sector_of(f.place);
    e.medium_bytes = source_->medium_length(f.ref);
    return e;
}

// The digests to compute when the file is read: with other names of its data, theirs too.
std::span<const ExpectedDigest> Run::want_of(size_t index, std::vector<ExpectedDigest>& joined) {
    if (!o_.verify) return {};
    if (!links_.has_copies(index)) return lists_.expected(index);
    joined = links_.want(index, lists_);
    return joined;
}

// A file's outcome, once its digests are known, and the same for its other names.
void Run::conclude(size_t index, const FileOutcome& out, bool listed) {
    if (!links_.has_copies(index)) return conclude_one(index, out, listed);
    std::vector<VerifyResult> parts = links_.split(index, out.verify, lists_);
    std::vector<size_t> names{index};
    for (size_t c : links_.copies_of(index)) names.push_back(c);
    for (size_t k = 0; k < names.size() && k < parts.size(); ++k) {
        FileOutcome each = out;
        each.verify = std::move(parts[k]);
        if (out.what == Outcome::passed || out.what == Outcome::mismatch)
            each.what = digests_outcome(each.verify);
        conclude_one(names[k], each, o_.verify && !lists_.expected(names[k]).empty());
    }
}

// A file's outcome, once its digests are known: its record, its block, the counters.
void Run::conclude_one(size_t index, const FileOutcome& out, bool listed) {
    if (listed && (out.what == Outcome::passed || out.what == Outcome::mismatch)) ++verified_;
    if (out.what == Outcome::mismatch) ++mismatches_;
    ++files_done_;
    warn_outcome(scan_.files[index], out);
    record(index, out.what);
    note_file(index, out, listed);
}

// A file read whole waits for its digests, and the recorder concludes it.
void Run::pend(int id, size_t index, const FileOutcome& out, bool listed) {
    // The recorder takes the result under state_, which the caller holds: it finds the file
    // pending.
    if (pool_.finish(id))
        wait_for(id, index, out, listed);
    else // no digest to wait for
        conclude(index, out, listed);
}

// The recorder concludes the file once the pool gives its digests.
void Run::wait_for(int id, size_t index, const FileOutcome& out, bool listed) {
    pending_[id].push_back(Pending{index, out, listed});
    ++pending_count_;
}

// On the recorder's thread: each file's outcome once the pool has hashed it, written with the
// header at once, also while the test waits on a slow read.
void Run::record_digests() {
    for (;;) {
        // Outcomes waiting to be written are written once due, also while no digest comes.
        bool queued = false;
        double due = 0;
        {
            std::lock_guard<std::mutex> hold(state_);
            queued = !flag_queue_.empty();
            due = queued_since_ + OUTCOMES_EVERY_SECONDS - host_monotonic_seconds();
        }
        std::vector<HashPool::Done> done =
            !queued ? pool_.wait_done()
                    : pool_.wait_done(std::chrono::microseconds(int64_t(std::max(due, 0.0) * 1e6)));
        if (done.empty() && pool_.waiting_stopped()) return;
        if (!done.empty()) {
            // Many small files: their outcomes are taken together, not a wake-up and a turn of
            // the test's lock each.
            std::this_thread::sleep_for(std::chrono::milliseconds(RECORD_GATHER_MS));
            for (HashPool::Done& d : pool_.done(false)) done.push_back(std::move(d));
        }
        std::unique_lock<std::mutex> hold(state_);
        for (HashPool::Done& d : done) {
            auto it = pending_.find(d.id);
            if (it == pending_.end() || it->second.empty()) continue;
            Pending p = std::move(it->second.front());
            it->second.pop_front();
            --pending_count_;
            p.out.verify = std::move(d.result);
            p.out.what = digests_outcome(p.out.verify);
            conclude(p.index, p.out, p.listed);
        }
        show_progress();
        outcomes_due(false, &hold);
        settled_.notify_all();
    }
}

// The progress line, also from the recorder: the files done count as they are concluded.
void Run::show_progress() {
    if (!testing_) return;
    figures_.bytes_done = bytes_done_;
    figures_.medium_done = medium_done_;
    figures_.files_done = files_done_;
    figures_.failures = failures_;
    figures_.mismatches = mismatches_;
    figures_.seconds = host_monotonic_seconds() - test_start_;
    progress_.testing(figures_, current_);
}

// Before their read, with state_ let go (`lock`): the files read as the ones the test stopped
// at until their outcomes are written. False with write_error_ set, `lock` held again.
bool Run::mark_stopped(std::vector<ResultWriter::FlagChange> files,
                       std::unique_lock<std::mutex>& lock) {
    std::string error;
    {
        std::lock_guard<std::mutex> writing(writes_);
        if (writer_.set_flags(std::move(files), error)) return true;
    }
    lock.lock();
    if (write_error_.empty()) write_error_ = error;
    return false;
}

// Waits until every file read so far is concluded.
void Run::settle(std::unique_lock<std::mutex>& lock) {
    settled_.wait(lock, [this] { return pending_count_ == 0; });
}

// The file's block after its test.
void Run::note_file(size_t index, const FileOutcome& out, bool listed) {
    ExtFile e = ext_file(index);
    e.has_digest = o_.digest && out.verify.has_sha256;
    if (e.has_digest)
        std::copy(out.verify.sha256.begin(), out.verify.sha256.end(), e.sha256.begin());
    e.bytes_read = out.bytes_read;
    // A file read in less than a millisecond counts one: a read file never shows no time.
    e.milliseconds =
        out.bytes_read > 0 ? std::max<uint32_t>(out.milliseconds, 1) : out.milliseconds;
    bool failed = outcome_failed(out.what) && out.what != Outcome::mismatch;
    e.error = failed ? uint32_t(out.err) : 0;
    e.fail_sector = failed ? sector_of(out.fail_at) : EXT_NO_SECTOR;
    if (!listed)
        e.list_state = EXT_LIST_NONE;
    else if (out.what == Outcome::passed)
        e.list_state = EXT_LIST_MATCHED;
    else if (out.what == Outcome::mismatch)
        e.list_state = EXT_LIST_MISMATCH;
    else
        e.list_state = EXT_LIST_UNREAD;
    if (scan_.files[index].list) list_blocks_[index] = e;
    if (against_fd_ >= 0) {
        if (against_blocks_.empty()) against_blocks_.resize(scan_.files.size());
        against_blocks_[index] = e;
    }
    block_queue_.push_back(e);
}

uint16_t Run::run_bits() const {
    if (interrupt_signal()) return EXT_RUN_SIGNAL;
    if (lost_stop_) return EXT_RUN_LOST_DRIVE;
    if (scan_.cancelled) return 0;
    if (o_.scan_only) return EXT_RUN_SCAN_ONLY;
    return EXT_RUN_TO_END;
}

// The outcomes queued so far, once the oldest has waited OUTCOMES_EVERY_SECONDS or
// OUTCOMES_MAX files wait (or `now`): records and blocks, then the counters that count them.
// With `lock` (holding state_) the writing lets it go; without `may_wait` the outcomes stay
// queued while the other thread writes, until OUTCOMES_MAX files wait.
bool Run::outcomes_due(bool now, std::unique_lock<std::mutex>* lock, bool may_wait) {
    if (flag_queue_.empty()) return write_error_.empty();
    if (!now && flag_queue_.size() < OUTCOMES_MAX &&
        host_monotonic_seconds() - queued_since_ < OUTCOMES_EVERY_SECONDS)
        return write_error_.empty();
    return header_due(lock, may_wait || now || flag_queue_.size() >= OUTCOMES_MAX);
}

// The header (and the extension's totals) after the records it counts, so that its counters
// never run ahead of them; the keeper keeps its end time within two seconds meanwhile. Called
// under state_: the outcomes and counters are taken under it, and written under writes_ alone
// when `lock` holds state_ (a thread that holds state_ otherwise writes under both). Without
// `may_wait`, nothing is taken while the other thread writes.
bool Run::header_due(std::unique_lock<std::mutex>* lock, bool may_wait) {
    std::unique_lock<std::mutex> writing(writes_, std::defer_lock);
    if (!may_wait && !writing.try_lock()) return write_error_.empty();
    if (!writing.owns_lock()) writing.lock();
    if (!write_error_.empty()) return false;
    std::vector<ResultWriter::FlagChange> flags;
    std::vector<ExtFile> blocks;
    flags.swap(flag_queue_);
    blocks.swap(block_queue_);
    fill_counters();
    const ResultHeader header = header_;
    const ExtTotals totals = ext_totals_;
    if (lock) lock->unlock();
    std::string error;
    bool ok = flags.empty() || writer_.set_flags(std::move(flags), error);
    ok = ok && (blocks.empty() || writer_.write_file_blocks(std::move(blocks), error));
    if (ok) {
        writer_.keep_totals(totals);
        writer_.keep(header);
        ok = writer_.write_header(header, error);
    }
    if (ok) error = writer_.keeper_error();
    writing.unlock();
    if (lock) lock->lock();
    if (!error.empty() && write_error_.empty()) write_error_ = error;
    return write_error_.empty();
}

void Run::record(size_t index, Outcome what) {
    const ScannedFile& f = scan_.files[index];
    if (flag_queue_.empty()) queued_since_ = host_monotonic_seconds();
    flag_queue_.push_back({f.number, outcome_flags(what)});
    if (what == Outcome::stopped) {
        ++stopped_;
        return;
    }
    counters_.checked.add(f.size);
    if (what == Outcome::passed)
        counters_.ok.add(f.size);
    else if (what == Outcome::not_open)
        counters_.not_open.add(f.size);
    else
        counters_.bad.add(f.size);
    if (outcome_failed(what)) ++failures_;
}

// A failed file's line on standard error: its path as the source shows it, and what failed.
void Run::warn_outcome(const ScannedFile& f, const FileOutcome& out) {
    if (out.what == Outcome::passed || out.what == Outcome::stopped) return;
    const std::string path = scan_.shown(f);
    switch (out.what) {
    case Outcome::passed:
    case Outcome::stopped:
        return;
    case Outcome::not_open:
        progress_.fail(path + ": cannot be opened: " + std::strerror(out.err));
        return;
    case Outcome::ended_early:
        progress_.fail(path + ": ends after " + std::to_string(out.bytes_read) + " of " +
                       counted(f.size, "byte", "bytes"));
        return;
    case Outcome::mismatch:
        for (const DigestOutcome& d : out.verify.digests)
            if (!d.matched)
                progress_.fail(path + ": " + digest_name(d.expected.kind) + " differs from " +
                               lists_.list_label(d.expected.list) + " line " +
                               std::to_string(d.expected.line) + ": expected " +
                               digest_hex(d.expected.kind, d.expected.bytes) + ", found " +
                               digest_hex(d.expected.kind, d.actual));
        return;
    case Outcome::drive_lost:
        progress_.fail(path + ": the drive was lost at byte " + std::to_string(out.bytes_read) +
                       (out.err ? std::string(": ") + std::strerror(out.err) : std::string()));
        return;
    default:
        progress_.fail(path + ": read failed at byte " + std::to_string(out.bytes_read) + ": " +
                       std::strerror(out.err));
        return;
    }
}

// After a lost drive: true when the same disc answers within the wait.
bool Run::wait_for_drive(const std::string& then) {
    double deadline = host_monotonic_seconds() + o_.wait;
    for (;;) {
        int left = int(deadline - host_monotonic_seconds() + 0.999);
        progress_.waiting(left < 0 ? 0 : left);
        DiscAnswer answer = source_->ask();
        if (answer == DiscAnswer::same) {
            progress_.note("the same disc answers again; " + then);
            return true;
        }
        if (answer == DiscAnswer::other) {
            progress_.warn("another disc answers; testing stops");
            return false;
        }
        if (interrupt_signal()) return false;
        if (host_monotonic_seconds() >= deadline) {
            progress_.warn("the drive did not answer within " + std::to_string(o_.wait) +
                           " s; testing stops");
            return false;
        }
        host_sleep_ms(1000);
    }
}

// The lists in scan order, then the files by place (NO_PLACE last), scan order among equals:
// sorted as plain integers (a sector and the index in one where every place is a sector's
// start), and not at all when the scan gave them in order already.
std::vector<uint32_t> Run::test_order() const {
    std::vector<uint32_t> order;
    order.reserve(scan_.files.size());
    bool in_place_order = true, sectors = true;
    uint64_t last = 0;
    uint32_t index = 0;
    for (const ScannedFile& f : scan_.files) {
        if (o_.verify && f.list) {
            order.push_back(index);
        } else {
            in_place_order = in_place_order && f.place >= last;
            last = f.place;
            sectors = sectors &&
                      (f.place == NO_PLACE || (f.place % CD_SECTOR_SIZE == 0 &&
                                               f.place / CD_SECTOR_SIZE < uint64_t(UINT32_MAX)));
        }
        ++index;
    }
    auto is_file = [&](const ScannedFile& f) { return !(o_.verify && f.list); };
    const size_t files = scan_.files.size() - order.size();
    if (in_place_order) { // the usual image: no keys at all
        index = 0;
        for (const ScannedFile& f : scan_.files) {
            if (is_file(f)) order.push_back(index);
            ++index;
        }
        return order;
    }
    if (sectors) {
        std::vector<uint64_t> keys;
        keys.reserve(files);
        index = 0;
        for (const ScannedFile& f : scan_.files) {
            uint64_t sector = f.place == NO_PLACE ? UINT32_MAX : f.place / CD_SECTOR_SIZE;
            if (is_file(f)) keys.push_back(sector << 32 | index);
            ++index;
        }
        std::sort(keys.begin(), keys.end());
        for (uint64_t k : keys) order.push_back(uint32_t(k));
        return order;
    }
    struct Key {
        uint64_t place;
        uint32_t index;
        bool operator<(const Key& o) const {
            return place != o.place ? place < o.place : index < o.index;
        }
    };
    std::vector<Key> keys;
    keys.reserve(files);
    index = 0;
    for (const ScannedFile& f : scan_.files) {
        if (is_file(f)) keys.push_back(Key{f.place, index});
        ++index;
    }
    std::sort(keys.begin(), keys.end());
    for (const Key& k : keys) order.push_back(k.index);
    return order;
}

void Run::test_all() {
    // Lists first (their names must be known before the files they list), then the files in
    // the order they lie on the medium; files whose place is unknown keep scan order at the end.
    std::vector<uint32_t> order = test_order();
    size_t lists_end = 0;
    if (o_.verify)
        while (lists_end < order.size() && scan_.files[order[lists_end]].list) ++lists_end;

    figures_.files_all = scan_.files.size();
    figures_.bytes_all = std::max(scan_.total_size, sweep_ ? sweep_->end() : 0);
    test_start_ = host_monotonic_seconds();
    std::vector<std::string> list_bytes(lists_end);
    auto show = [this] { show_progress(); };
    // The counters change only when a file's record is rewritten; a block only moves the line.
    std::unique_lock<std::mutex> lock(state_);
    auto on_bytes = [&](uint64_t n, uint64_t medium) {
        std::lock_guard<std::mutex> hold(state_);
        bytes_done_ += n;
        medium_done_ += medium;
        show();
    };

    size_t single_until = 0; // after a batch that failed, its files one by one
    for (size_t k = 0; k < order.size(); ++k) {
        if (k == lists_end && o_.verify) {
            settle(lock); // the lists' own records first
            if (!outcomes_due(true) || !use_lists(order, lists_end, list_bytes)) return;
        }
        size_t i = order[k];
        const ScannedFile& f = scan_.files[i];
        if (links_.is_copy(i)) continue; // concluded with the first name of its data
        if (interrupt_signal()) {
            record(i, Outcome::stopped);
            return;
        }
        scan_.shown_into(f, current_);
        testing_ = true;
        show();
        if (sweep_ && k >= lists_end && f.size > 0 && f.place != NO_PLACE &&
            !sweep_to(f.place, lock)) {
            if (write_error_.empty()) record(i, Outcome::stopped);
            return;
        }
        size_t m = k < lists_end || k < single_until ? 1 : batch_size(order, k);
        if (m > 1) {
            size_t done = test_batch(order, k, m, lock, show);
            if (!write_error_.empty()) return;
            if (done < m) single_until = k + m;
            if (done > 0) {
                outcomes_due(false, &lock, false);
                if (!write_error_.empty()) return;
                k += done - 1;
                continue;
            }
        }
        bool is_list = k < lists_end;
        std::span<const ExpectedDigest> want;
        std::vector<ExpectedDigest> joined;
        if (!is_list) want = want_of(i, joined);
        bool kept_all = true;
        scan_.key_path_into(f, current_key_);
        lock.unlock();
        // Until its outcome is stored, the file reads as the one the test stopped at.
        if (!mark_stopped({{f.number, outcome_flags(Outcome::stopped)}}, lock)) return;
        int id = pool_.open(want, o_.digest);
        FileOutcome out = test_file(*source_, f, current_key_, pool_, id, pace_, on_bytes,
                                    is_list ? &list_bytes[k] : nullptr, LIST_MAX, &kept_all);
        lock.lock();
        // The sweep reads what the test did not; the failed read's sectors one by one.
        if (sweep_ && (out.what == Outcome::read_fault || out.what == Outcome::general) &&
            out.fail_at != NO_PLACE)
            sweep_->file_read_failed(out.fail_at, std::min<uint64_t>(pace_.next(pool_.block_size()),
                                                                     f.size - out.bytes_read));
        if (is_list && !kept_all) {
            progress_.warn("/" + current_ + ": larger than 64 MiB, not used as a checksum list");
            list_bytes[k].clear();
        }
        if (is_list && out.what != Outcome::passed) list_bytes[k].clear();
        if (out.what == Outcome::passed)
            pend(id, i, out, !want.empty());
        else
            conclude(i, out, !want.empty());
        outcomes_due(false, &lock, false);
        if (!write_error_.empty()) return;
        if (out.what == Outcome::stopped) return;
        if (out.what == Outcome::drive_lost) {
            settle(lock);
            header_due(&lock);
            if (!write_error_.empty()) return;
            if (!wait_for_drive()) {
                lost_stop_ = !interrupt_signal();
                size_t next = k + 1; // another name of a file read already has its outcome
                while (next < order.size() && links_.is_copy(order[next])) ++next;
                if (next < order.size()) record(order[next], Outcome::stopped);
                return;
            }
        }
    }
    // A source of lists only, or of no file at all: the lists are still matched.
    if (o_.verify && lists_end == order.size()) {
        settle(lock);
        if (outcomes_due(true)) use_lists(order, lists_end, list_bytes);
    }
}

// How many files from order[k] on lie side by side, each whole in what read_at reads, so that
// one read of at most a block, and of no more than the read pace plans, takes them all. Files
// of no bytes that the source can read as spans (an image's) go together, with no read at all.
size_t Run::batch_size(const std::vector<uint32_t>& order, size_t k) const {
    const ScannedFile& first = scan_.files[order[k]];
    auto empty_span = [](const ScannedFile& f) {
        return f.size == 0 && f.contiguous && f.place != NO_PLACE;
    };
    if (empty_span(first)) {
        size_t m = 1;
        while (k + m < order.size() && m < BATCH_FILES && empty_span(scan_.files[order[k + m]]))
            ++m;
        return m;
    }
    const uint64_t most = pace_.next(READ_BLOCK);
    if (!first.contiguous || first.size == 0 || first.size > BATCH_FILE_MAX || first.size > most ||
        first.place == NO_PLACE)
        return 1;
    uint64_t end = first.place + first.size;
    size_t m = 1;
    while (k + m < order.size() && m < BATCH_FILES) {
        const ScannedFile& next = scan_.files[order[k + m]];
        uint64_t sector_end = (end + CD_SECTOR_SIZE - 1) / CD_SECTOR_SIZE * CD_SECTOR_SIZE;
        if (!next.contiguous || next.size == 0 || next.size > BATCH_FILE_MAX ||
            next.place != sector_end || next.place + next.size - first.place > most)
            break;
        end = next.place + next.size;
        ++m;
    }
    return m;
}

// Files side by side in one read, their records written together. Returns how many files from
// order[k] on were read whole: where the read fails, the rest are tested one by one, so that
// each keeps its own outcome.
size_t Run::test_batch(const std::vector<uint32_t>& order, size_t k, size_t m,
                       std::unique_lock<std::mutex>& lock, const std::function<void()>& show) {
    std::vector<ResultWriter::FlagChange> stopped;
    for (size_t j = k; j < k + m; ++j)
        stopped.push_back({scan_.files[order[j]].number, outcome_flags(Outcome::stopped)});
    const ScannedFile& first = scan_.files[order[k]];
    const ScannedFile& last = scan_.files[order[k + m - 1]];
    const bool empty = first.size == 0; // files of no bytes only: nothing to read
    const size_t span = empty ? 0 : size_t(last.place + last.size - first.place);
    lock.unlock();
    if (!mark_stopped(std::move(stopped), lock)) return 0;
    double start = host_monotonic_seconds();
    uint8_t* block = pool_.take();
    size_t got = 0;
    while (got < span) {
        ssize_t n = source_->read_at(first.place + got, block + got, span - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    double ms = (host_monotonic_seconds() - start) * 1000.0;
    if (got > 0) pace_.done(got, ms / 1000.0);
    lock.lock();
    medium_done_ += got;
    size_t whole = empty ? m : 0;
    while (whole < m &&
           scan_.files[order[k + whole]].place + scan_.files[order[k + whole]].size - first.place <=
               got)
        ++whole;
    // Their digests queued in one go (a file that another name shares keeps its joined list
    // here until then); nothing to hash (no digest, no list naming it): the pool is not asked.
    std::deque<std::vector<ExpectedDigest>> joined;
    std::vector<HashPool::Whole> wholes(whole);
    bool any = o_.digest;
    for (size_t j = 0; j < whole; ++j) {
        const ScannedFile& f = scan_.files[order[k + j]];
        wholes[j].expected = want_of(order[k + j], joined.emplace_back());
        wholes[j].at = size_t(f.place - first.place);
        wholes[j].size = size_t(f.size);
        any = any || !wholes[j].expected.empty();
    }
    std::vector<int> ids;
    if (any) pool_.hash_wholes(wholes, o_.digest, block, ids);
    // The read's time shared by the files' bytes, rounded so that the shares add up to it.
    uint64_t bytes_before = 0;
    for (size_t j = k; j < k + whole; ++j) {
        size_t i = order[j];
        const ScannedFile& f = scan_.files[i];
        std::span<const ExpectedDigest> want = wholes[j - k].expected;
        FileOutcome out;
        out.bytes_read = f.size;
        double share_from = span ? ms * double(bytes_before) / double(span) : 0;
        bytes_before += f.size;
        double share_to = span ? ms * double(bytes_before) / double(span) : 0;
        out.milliseconds = uint32_t(std::llround(share_to) - std::llround(share_from));
        int id = any ? ids[j - k] : -1;
        if (id < 0)
            conclude(i, out, !want.empty());
        else
            wait_for(id, i, out, !want.empty());
        bytes_done_ += f.size;
    }
    pool_.wake_all();
    pool_.give_back(block);
    show();
    return whole;
}

// Every list is read: their names are matched against the files, and the lists that lists name
// are checked from the bytes already read. False when the result file cannot be written.
bool Run::use_lists(const std::vector<uint32_t>& order, size_t lists_end,
                    const std::vector<std::string>& list_bytes) {
    std::lock_guard<std::mutex> writing(writes_); // the recorder may be writing still
    // Every list is read: match their names against the files. A list's findings name it by
    // its path below the root, or as given on the command line.
    std::vector<std::string> list_paths;
    for (size_t t = 0; t < external_texts_.size(); ++t) {
        lists_.add(o_.lists[t], {}, external_texts_[t], sfv_list_name(o_.lists[t]));
        list_paths.push_back(o_.lists[t]);
    }
    for (size_t j = 0; j < lists_end; ++j) {
        const ScannedFile& lf = scan_.files[order[j]];
        if (list_bytes[j].empty() && lf.size != 0) continue; // failed or too large
        const std::string shown = scan_.shown(lf);
        std::string name = shown.substr(shown.rfind('/') + 1);
        std::vector<std::string> dir;
        if (!folder_of(shown).empty()) dir = split_path(folder_of(shown));
        lists_.add("/" + shown, dir, list_bytes[j], sfv_list_name(name));
        list_paths.push_back(shown);
    }
    // Without a list no name is matched: the files' names are not split for nothing.
    std::vector<std::vector<std::string>> names(lists_.lists() ? scan_.files.size() : 0);
    for (size_t i = 0; i < names.size(); ++i) names[i] = split_path(scan_.shown(scan_.files[i]));
    lists_.resolve(names);
    for (const std::string& w : lists_.warnings()) progress_.warn(w);
    std::vector<ExtBlock> found;
    uint32_t number = 0;
    for (const ChecksumLists::Finding& f : lists_.findings())
        for (const ExtBlock& b :
             ext_finding_blocks(number++, {f.what, f.line, list_paths[f.list], f.text}))
            found.push_back(b);
    if (!writer_.append_blocks(found, write_error_)) return false;
    // The lists themselves may be listed: check the bytes already read.
    for (size_t j = 0; j < lists_end; ++j) {
        size_t i = order[j];
        std::span<const ExpectedDigest> want = lists_.expected(i);
        if (want.empty() || list_bytes[j].size() != scan_.files[i].size) continue;
        const std::string& bytes = list_bytes[j];
        DigestSet digests;
        digests.start(want, false);
        digests.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        FileOutcome out;
        out.verify = digests.finish(want);
        ++verified_;
        if (!out.verify.all_matched()) {
            out.what = Outcome::mismatch;
            ++mismatches_;
            counters_.ok.count -= 1; // it was counted as passed
            counters_.ok.bytes -= scan_.files[i].size;
            counters_.bad.add(scan_.files[i].size);
            ++failures_;
            writer_.set_flags(scan_.files[i].number, outcome_flags(Outcome::mismatch),
                              write_error_);
            warn_outcome(scan_.files[i], out);
        }
        auto kept = list_blocks_.find(i);
        ExtFile e = kept != list_blocks_.end() ? kept->second : ext_file(i);
        e.list_state = out.what == Outcome::mismatch ? EXT_LIST_MISMATCH : EXT_LIST_MATCHED;
        writer_.write_file_block(e, write_error_);
    }
    return write_error_.empty();
}

// Every sector of an image or a device is read beside the files, unless --files-only.
void Run::start_sweep() {
    // A source that cannot tell the medium's size (a folder) is read file by file.
    if (o_.files_only || source_->kind() == SourceKind::folder || source_->medium_bytes() == 0) {
        source_->watch(nullptr); // what it kept of its opening goes
        return;
    }
    uint8_t descriptor[CD_SECTOR_SIZE] = {};
    std::string why;
    if (!source_->medium_descriptor(descriptor, why)) std::memset(descriptor, 0, sizeof descriptor);
    SweepOptions options;
    options.digest = o_.digest;
    options.against_fd = against_fd_;
    options.against_bytes = against_bytes_;
    sweep_ = std::make_unique<Sweep>(*source_, pace_, options, descriptor);
    if (!sweep_->md5_note().empty())
        progress_.note("the implanted MD5 is not checked: " + sweep_->md5_note());
    // Its reads move the progress line too: all is then the whole source, and the speed counts
    // them as bytes read from the disc.
    sweep_->on_read = [this](uint64_t n) {
        std::lock_guard<std::mutex> hold(state_);
        bytes_done_ += n;
        medium_done_ += n;
        show_progress();
    };
}

// The sweep up to byte `to` (under `lock`, let go while it reads). A drive lost meanwhile is
// waited for as for a file; the same disc back, the sweep goes on where it stopped. False when
// the test stops there (the drive stays away, a signal, a result file that cannot be written).
bool Run::sweep_to(uint64_t to, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        lock.unlock();
        sweep_->fill_to(to);
        lock.lock();
        if (!sweep_->lost()) return !interrupt_signal();
        settle(lock);
        header_due();
        if (!write_error_.empty()) return false;
        uint64_t sector = sweep_->position() / CD_SECTOR_SIZE;
        if (sweep_->lost_again()) {
            progress_.warn("the drive was lost again at sector " + grouped(sector) +
                           " outside files; testing stops");
        } else if (wait_for_drive("the sweep goes on at sector " + grouped(sector))) {
            sweep_->resume();
            continue;
        }
        lost_stop_ = !interrupt_signal();
        return false;
    }
}

// The sweep's outcome: the files that differ from the image fail, the ranges and the source's
// block go after the extension's blocks.
void Run::end_sweep() {
    if (!sweep_) return;
    sweep_->finish();
    std::lock_guard<std::mutex> hold(state_);
    if (against_fd_ >= 0)
        for (size_t i = 0; i < against_blocks_.size(); ++i) {
            const ScannedFile& f = scan_.files[i];
            ExtFile& e = against_blocks_[i];
            if (f.size == 0 || f.place == NO_PLACE || !f.contiguous) continue;
            uint64_t at = sweep_->first_difference(f.place, f.size);
            bool passed = e.bytes_read == f.size && e.error == 0 &&
                          e.list_state != EXT_LIST_MISMATCH && e.list_state != EXT_LIST_UNREAD;
            if (at == EXT_NO_BYTE || !passed) continue;
            ++differing_files_;
            counters_.ok.count -= 1;
            counters_.ok.bytes -= f.size;
            counters_.bad.add(f.size);
            ++failures_;
            e.list_state = EXT_LIST_DIFFERS;
            e.diff_at = at - f.place;
            writer_.set_flags(f.number, outcome_flags(Outcome::mismatch), write_error_);
            writer_.write_file_block(e, write_error_);
            progress_.fail(scan_.shown(f) + ": differs from " + o_.against + " at byte " +
                           std::to_string(e.diff_at));
        }
    for (const std::string& line : sweep_warnings(*sweep_, o_.against)) progress_.fail(line);
    std::vector<ExtBlock> blocks;
    for (const ExtRange& r : sweep_->ranges()) blocks.push_back(ext_range_block(r));
    blocks.push_back(ext_source_block(sweep_->source_block()));
    if (write_error_.empty()) writer_.append_blocks(blocks, write_error_);
    header_due();
}

int Run::exit_code() const {
    if (int sig = interrupt_signal()) return 128 + sig;
    if (failures_ || lost_stop_ || !scan_.unreadable_dirs.empty() || lists_.not_found()) return 1;
    if (sweep_ && sweep_failed(*sweep_)) return 1;
    return 0;
}

// A folder of the scan's list of those it could not read: "/DATA: Permission denied".
std::string unreadable_folder(const std::string& with_reason) {
    return with_reason.substr(0, with_reason.rfind(": "));
}

// One line that sums the run up: every file passed, or what failed, was not tested or is missing.
std::string Run::verdict() const {
    auto sweep_verdict = [this] { return sweep_ ? sweep_failures(*sweep_) : std::string(); };
    size_t all = scan_.files.size();
    size_t untested = all - size_t(counters_.checked.count);
    size_t missing = lists_.not_found();
    // "passed" only for files that were tested.
    if (counters_.checked.count == 0) {
        if (scan_.cancelled) return "Stopped during the scan: no file was tested.";
        if (all == 0 && scan_.unreadable_dirs.size() == 1)
            return "No file was tested: the folder " + unreadable_folder(scan_.unreadable_dirs[0]) +
                   " cannot be read.";
        if (all == 0 && !scan_.unreadable_dirs.empty())
            return "No file was tested: " + std::to_string(scan_.unreadable_dirs.size()) +
                   " folders cannot be read.";
        if (all == 0) return "No file was tested: the source holds none.";
    }
    if (!failures_ && !untested && !missing)
        return "All " + counted(all, "file", "files") + " passed" + sweep_verdict() + ".";
    std::string text =
        std::to_string(failures_) + " of " + counted(all, "file", "files") + " failed";
    if (untested) text += ", " + std::to_string(untested) + " not tested";
    if (missing) text += ", " + counted(missing, "listed file", "listed files") + " missing";
    return text + sweep_verdict() + ".";
}

void Run::summary(double seconds) {
    progress_.clear();
    std::printf("Files tested: %lld of %zu\n", static_cast<long long>(counters_.checked.count),
                scan_.files.size());
    std::printf("  passed:     %lld\n", static_cast<long long>(counters_.ok.count));
    std::printf("  bad:        %lld\n", static_cast<long long>(counters_.bad.count));
    std::printf("  not open:   %lld\n", static_cast<long long>(counters_.not_open.count));
    if (stopped_) std::printf("  stopped at: %zu\n", stopped_);
    if (o_.verify && (lists_.lists() > 0))
        std::printf("Verified:     %s against %s, %zu mismatched, %zu listed but not found\n",
                    counted(verified_, "file", "files").c_str(),
                    counted(lists_.lists(), "checksum list", "checksum lists").c_str(), mismatches_,
                    lists_.not_found());
    char took[32];
    if (seconds < 60)
        std::snprintf(took, sizeof took, "%.1f s", seconds);
    else
        std::snprintf(took, sizeof took, "%s", clock_text(seconds).c_str());
    // Sizes in the report's units (k and M of 1,024 and 1,048,576 bytes), as the log shows them.
    std::string size = size_text_u64(bytes_done_);
    std::string rate = size_text_u64(seconds > 0 ? uint64_t(double(medium_done_) / seconds) : 0);
    std::printf("Time:         %s, %s at %s/s\n", took, size.c_str(), rate.c_str());
    std::printf("Result file:  %s\n", writer_.result_path().c_str());
    std::printf("Report:       draviklog %s\n",
                shell_word(report_argument(writer_.result_path())).c_str());
    if (sweep_) sweep_summary(*sweep_, o_.against, stdout);
    std::printf("%s\n", verdict().c_str());
    if (sweep_ && !o_.against.empty())
        std::printf("%s\n", against_verdict(*sweep_, o_.against).c_str());
    std::fflush(stdout);
}

int Run::go() {
    interrupt_notice("\r\033[Kdravik: stopping after the current read...\n");
    interrupt_install();
    host_ignore_file_size_signal();
    // External lists are read first: one that cannot be read is a wrong argument.
    if (o_.verify)
        for (const std::string& path : o_.lists) {
            int fd = file_open_read(path.c_str());
            if (fd < 0)
                return wrong("cannot read the checksum list " + path + ": " + std::strerror(errno));
            std::string text;
            std::vector<char> buf(1 << 16);
            while (size_t got = file_read(fd, buf.data(), buf.size())) text.append(buf.data(), got);
            file_close(fd);
            external_texts_.push_back(std::move(text));
        }

    // The run begins here: an image's or a device's tree is read as the source opens.
    WallClock started = host_wall_clock();
    double start = host_monotonic_seconds();
    std::string error;
    // An image's tree is read as it opens: the progress line shows what it found so far.
    source_ = source_open(
        o_.source, error, o_.iso9660,
        [this](size_t folders, size_t files) { progress_.scanning(folders, files, ""); },
        !o_.files_only && (o_.digest || !o_.against.empty()));
    if (!source_ && interrupt_signal()) {
        progress_.clear();
        std::printf("Stopped during the scan: no file was tested.\n");
        return 128 + interrupt_signal();
    }
    if (!source_) {
        std::fprintf(stderr, "dravik: cannot read %s: %s\n", o_.source.c_str(), error.c_str());
        return 2;
    }
    if (!o_.against.empty()) {
        if (source_->kind() == SourceKind::folder)
            return wrong("--against compares an image or a device with an image, not a folder");
        // An image file or a device (a disc burned before, as the image).
        bool plain =
            fs_is_regular_file(o_.against.c_str()) || host_is_block_device(o_.against.c_str());
        if (plain) against_fd_ = host_open_read(o_.against.c_str());
        if (!plain || against_fd_ < 0 || !host_medium_size(against_fd_, &against_bytes_)) {
            std::string why = plain && against_fd_ < 0 ? std::strerror(-against_fd_)
                              : plain                  ? std::strerror(EIO)
                              : fs_entry_exists(o_.against.c_str())
                                  ? "not an image file or a device"
                                  : std::strerror(ENOENT);
            std::fprintf(stderr, "dravik: cannot read the image %s: %s\n", o_.against.c_str(),
                         why.c_str());
            return 2;
        }
    }
    TreeEntry source_entry;
    if (tree_stat_target(o_.source.c_str(), source_entry) != 0) {
        std::fprintf(stderr, "dravik: cannot read %s: %s\n", o_.source.c_str(),
                     std::strerror(errno));
        return 2;
    }
    // The map first: nothing is removed for a run that cannot start.
    if ((!o_.map.empty() && (!map_target_ok(o_.map, o_.result, o_.source, source_entry, error) ||
                             !map_may_replace(o_.map, error))) ||
        !writer_.prepare(o_.result, o_.force, source_entry, error)) {
        std::fprintf(stderr, "dravik: %s\n", error.c_str());
        return 2;
    }

    header_put_u32(header_, HDR_VERSION, RESULT_VERSION);
    header_put_time(header_, HDR_START_TIME, started.local);
    header_put_time(header_, HDR_END_TIME, started.local);
    ext_totals_.start = started.utc_seconds;
    ext_totals_.end = started.utc_seconds;
    ext_totals_.utc_offset = int16_t(started.utc_offset_minutes);
    ext_totals_.file_system = uint8_t(source_->file_system());
    ext_totals_.udf_revision = source_->udf_revision();
    std::string why;
    uint8_t* descriptor = header_.bytes + HDR_VOLUME_DESCRIPTOR;
    if (!source_->volume_descriptor(descriptor, why) || !is_volume_descriptor(descriptor)) {
        // No descriptor: zeros, but for the label and the maker, which are blank as on a disc
        // that has none, so that the card shows them as none.
        std::memset(descriptor, 0, VOLUME_DESCRIPTOR_SIZE);
        std::memset(descriptor + PVD_VOLUME_ID, ' ', PVD_VOLUME_ID_SIZE);
        std::memset(descriptor + PVD_PREPARER_ID, ' ', PVD_PREPARER_ID_SIZE);
        progress_.note(why.empty() ? o_.source + ": no volume descriptor (none found); the "
                                                 "report's card shows none"
                                   : why);
    }
    if (!writer_.create(header_, error)) {
        std::fprintf(stderr, "dravik: cannot create the result file %s\n", error.c_str());
        return 2;
    }

    source_->pass_over(writer_.working_entry().dev, writer_.working_entry().ino);
    scan_ = scan_source(*source_, writer_, progress_, o_.verify ? list_name : nullptr);
    if (!scan_.write_error.empty()) return fail_write(scan_.write_error);
    links_.assign(scan_.copies, scan_.files.size());
    note_passed_over(progress_, scan_.passed);
    header_.bytes[HDR_SCAN_FINISHED] = scan_.finished ? 1 : 0;
    header_put_i32(header_, HDR_FILE_COUNT, capped(scan_.files.size(), "file count"));
    header_put_i32(header_, HDR_DIR_COUNT, scan_.dir_count);
    header_put_i32(header_, HDR_TOTAL_SIZE, capped(scan_.total_size, "total size"));
    start_extension();
    if (!write_error_.empty()) return fail_write(write_error_);
    if (!header_due()) return fail_write(write_error_);
    writer_.start_keeping(header_);

    if (!o_.scan_only && !scan_.cancelled) {
        recorder_ = std::thread(&Run::record_digests, this);
        start_sweep();
        test_all();
        {
            std::unique_lock<std::mutex> lock(state_);
            if (sweep_ && !interrupt_signal() && !lost_stop_ && write_error_.empty())
                sweep_to(UINT64_MAX, lock);
            settle(lock);
            header_due(&lock);
        }
        pool_.stop_waiting();
        recorder_.join();
        end_sweep();
    }
    source_->watch(nullptr);
    if (!write_error_.empty()) return fail_write(write_error_);

    ext_totals_.run_bits = run_bits();
    fill_counters();
    writer_.keep_totals(ext_totals_);
    header_put_time_now(header_, HDR_END_TIME);
    progress_.clear(); // no read waits from here on
    if (!writer_.finish(header_, error)) return fail_write(error);
    bool map_drawn =
        o_.map.empty() ||
        map_make(writer_.result_path().c_str(), o_.map.c_str(), error,
                 source_->kind() == SourceKind::folder ? map_folder_name(o_.source) : "");
    summary(host_monotonic_seconds() - start);
    if (!map_drawn) {
        // The test's outcome stands; a map missing makes a run that passed fail.
        std::fprintf(stderr, "dravik: %s\n", error.c_str());
        return exit_code() ? exit_code() : 1;
    }
    return exit_code();
}

} // namespace

int dravik_run(int argc, char** argv) {
    signals_take_on_own_thread(); // before the run's threads start
    host_keep_freed_memory();
    Options o;
    int code = parse(argc, argv, o);
    if (code) return code < 0 ? 0 : code;
    Run run(o);
    return run.go();
}
