/*
 * Carries one run of the report maker from the command line to the exit code. The options with two
 * dashes are answered first and return before the banner; the slash keys then set the log mode and
 * the place of the file name. After that the result file is opened, unpacked if it is compressed,
 * checked for its version and handed to write_report. Exits go through finish, which flushes the
 * console, and a new return should do the same. interrupt_install comes before any of this, and
 * interrupt_signal is asked between the steps, so that a cancel gets its own exit code.
 */
#include "app/run.h"

#include "app/compare.h"
#include "app/compressed_input.h"
#include "app/log_sink.h"
#include "app/map.h"
#include "app/report.h"
#include "app/result_input.h"
#include "app/result_json.h"
#include "app/sha256_list.h"
#include "conio/conio.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "result/result_file.h"
#include "unpack/unpack.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A hex escape takes in all hex digits that follow it, so the blanks after the last \xFE must
// stay: without them the C of "CD-ROM" would become part of the escape.
const char BANNER[] = "Dravik  version 1.0  \xFE\xFE\xFE  CD-ROM test report\nScrivant.\n\n";
const char USAGE[] = " Usage: DravikLog [key] <.dr2/.zb2-file name> <log-file name>\n"
                     "  keys: /B - bad files put to log-file only\n"
                     "        /C - CD-ROM card put to log-file only\n"
                     "        default - all tested file put to log-file\n\n";
// Indexed by LogMode, so the order has to match that enum.
const char* const MODE_WORDS[3] = {"full\n", "only bad files\n", "CD-ROM card\n"};

// --help and --version follow the host's conventions: plain text on standard output, exit 0.
const char HELP[] =
    "Usage: draviklog [KEY] RESULT-FILE [LOG-FILE]\n"
    "Appends a report of a result file (.dr2, or compressed .zb2) to a log file in code page 437.\n"
    "\n"
    "  (no key)   every tested file is listed\n"
    "  /B, /b     only the failed files are listed\n"
    "  /C, /c     the disc's card and the check summary only\n"
    "  /@         quiet: no banner and status lines\n"
    "  /&         print the version lines and exit\n"
    "  /?         print the usage text\n"
    "  --map RESULT-FILE MAP.svg\n"
    "             draw a map of the disc (where each file lies, its outcome, the read speed)\n"
    "             as an SVG picture and exit; an existing MAP.svg is replaced only when it\n"
    "             is a map drawn by this suite\n"
    "  --compare OLD NEW [--json]\n"
    "             what changed between two result files of one disc; exit 0 when no file\n"
    "             differs, 1 when one does, 2 when a result file cannot be read\n"
    "  --json RESULT-FILE\n"
    "             the whole result file as one JSON document on standard output\n"
    "  --sha256sum RESULT-FILE\n"
    "             a checksum list of the files read whole, for sha256sum -c on the disc\n"
    "  --help     print this help and exit\n"
    "  --version  print the program's name and version and exit\n"
    "\n"
    "Only the first argument can be a key. LOG-FILE defaults to Dravik.log in the current\n"
    "folder; it is created when missing and appended to otherwise. A result file named like\n"
    "an option is given with its folder: ./--help.\n"
    "\n"
    "Exit codes: 0 the report (map, JSON, list) was written; 1 usage, an unreadable result\n"
    "file or log; 130, 143 cancelled by SIGINT or SIGTERM.\n";
const char VERSION_LINE[] = "draviklog " DRAVIK_VERSION "\n";

// The run's state: one run per process.
struct Run {
    LogMode mode = LOG_FULL;
    // Where the result file's name stands in argv: 1 without a key, 2 after one. The log's name,
    // if given, is the next argument.
    int argIndex = 1;
    ResultHeader header{};
    int resultFile = -1;
    UnpackedCopy copy; // removed on every way out of the run
};

// Compares two characters only, so "/Bxyz" counts as /B. An argument of one character is no match,
// as the comparison ends at its NUL.
bool switch_is(const char* arg, const char* sw) {
    return std::strncmp(arg, sw, 2) == 0;
}

int finish(int code) {
    console_flush();
    return code;
}

int usage() {
    plain_printf("%s", USAGE);
    return finish(1);
}

// A cancel key ends the run after the report (if one was begun) was finished.
int cancelled() {
    plain_printf("\r      .. cancelled\n");
    int sig = interrupt_signal();
    // The shell's convention for a run ended by a signal: SIGINT is 2 and gives 130, SIGTERM is 15
    // and gives 143. With no signal noted, SIGINT is assumed.
    return finish(128 + (sig ? sig : SIGINT));
}

// --map RESULT MAP: nothing printed on success; one line on standard error otherwise.
int map_option(int argc, char** argv) {
    std::string error;
    // Four counts the program's name, --map and the two files.
    if (argc != 4)
        error = "--map needs RESULT-FILE and MAP.svg";
    else if (map_make(argv[2], argv[3], error))
        return finish(0);
    if (int sig = interrupt_signal()) return finish(128 + sig); // a wait ended by a cancel key
    std::fprintf(stderr, "draviklog: %s\n", error.c_str());
    return finish(1);
}

} // namespace

int draviklog_run(int argc, char** argv) {
    Run run;
    interrupt_install();

    // Measured before the options are handled and printed further down. Even 20 digits, the "k"
    // and the NUL fit the buffer.
    char freeMemory[32];
    std::snprintf(freeMemory, sizeof freeMemory, "%luk",
                  static_cast<unsigned long>(free_memory_bytes() / 1024));

    const char* first = argc > 1 ? argv[1] : nullptr;
    // A first argument means that argc is at least 2, so argv + 2 is at most argv + argc and the
    // list may be empty but not reversed. --json and --sha256sum rely on the same.
    if (first && !std::strcmp(first, "--compare"))
        return finish(compare_command(std::vector<std::string>(argv + 2, argv + argc)));
    if (first && (!std::strcmp(first, "--help") || !std::strcmp(first, "--version"))) {
        const char* text = first[2] == 'h' ? HELP : VERSION_LINE;
        console_write_raw(text, std::strlen(text));
        return finish(0);
    }
    if (first && !std::strcmp(first, "--map")) return map_option(argc, argv);
    if (first && !std::strcmp(first, "--json"))
        return finish(json_command(std::vector<std::string>(argv + 2, argv + argc)));
    if (first && !std::strcmp(first, "--sha256sum"))
        return finish(sha256sum_command(std::vector<std::string>(argv + 2, argv + argc)));
    // Must come before the banner, which this switch is there to silence. The mode stays LOG_FULL.
    if (first && switch_is(first, "/@")) {
        con_output_on = 0;
        ++run.argIndex;
    }
    con_printf("%s", BANNER);
    if (first && switch_is(first, "/&")) {
        con_print_version();
        con_puts(unpack_lib_version());
        con_puts("\r\n");
        con_puts("\xFE Version " DRAVIK_VERSION " \xFE\r\n");
        return finish(0);
    }
    // The tests keep looking at argv[1], so no second key is taken and argIndex goes no further
    // than 2.
    if (first && (switch_is(first, "/B") || switch_is(first, "/b"))) {
        run.mode = LOG_BAD_ONLY;
        ++run.argIndex;
    }
    if (first && (switch_is(first, "/C") || switch_is(first, "/c"))) {
        run.mode = LOG_CARD_ONLY;
        ++run.argIndex;
    }
    if (!first || switch_is(first, "/?")) return usage();

    con_printf(" \xFE  Free memory: %s\n", freeMemory);
    con_printf(" \xFE  Log mode: ");
    con_printf("%s", MODE_WORDS[run.mode]);

    // A key given alone ends here: with "/B" and nothing else, argIndex and argc are both 2.
    if (run.argIndex >= argc) return usage();
    const char* resultName = argv[run.argIndex];
    // Opened once: a FIFO's writer may not come back for a second open.
    int opened = file_open_read(resultName);
    // Opening a FIFO can wait for its writer, so a failure may be a cancel; that is told apart
    // from a file that cannot be opened.
    if (opened < 0) return interrupt_signal() ? cancelled() : usage();
    // Only the magic is read at first, straight into the header. In a plain file these are the
    // header's own first bytes, and they cannot be read again from a FIFO, so got keeps their
    // number for the read below.
    size_t got = file_read(opened, run.header.bytes, CH_MAGIC_SIZE);

    if (got == CH_MAGIC_SIZE &&
        std::memcmp(run.header.bytes, COMPRESSED_MAGIC, CH_MAGIC_SIZE) == 0) {
        file_close(opened);
        plain_printf(" *  decompressing..\r");
        switch (run.copy.open(resultName, &run.resultFile)) {
        case CompressedOpen::opened:
            break;
        case CompressedOpen::open_failed:
            return interrupt_signal() ? cancelled() : usage();
        case CompressedOpen::decode_failed:
            return finish(1);
        }
        // The unpacked copy is read from its start, so the header is filled again from byte 0,
        // over the compressed file's magic.
        got = 0;
    } else {
        run.resultFile = opened;
    }

    // A short file fills only the start of the header; the rest stays zero.
    file_read(run.resultFile, run.header.bytes + got, RESULT_HEADER_SIZE - got);
    if (header_u32(run.header, HDR_VERSION) != RESULT_VERSION) {
        file_close(run.resultFile);
        plain_printf("(!) This version Scrivant too old..\n");
        return finish(1);
    }
    // Last look before the report: a cancel seen here leaves before write_report is called.
    if (interrupt_signal()) {
        file_close(run.resultFile);
        return cancelled();
    }

    plain_printf(" \xFE  Log proccessing (any key - cancel)..\n ");
    console_flush(); // the wait for the log's lock may be long: show where the run stands
    const char* logPath = run.argIndex + 1 < argc ? argv[run.argIndex + 1] : nullptr;
    ReportExtension ext = report_extension_at(run.resultFile);
    write_report(run.header, run.resultFile, run.mode, logPath, &ext);
    file_close(run.resultFile);
    // Done before the outcome is looked at, so the copy is gone on success and failure alike, and
    // after the close of the descriptor that reads it.
    run.copy.remove();

    // The report's failure is fetched from the log's own state, as write_report's call gives none
    // here. EINTR together with a noted signal is a wait that was cancelled, not a fault of the
    // log.
    if (int err = log_error()) {
        if (err == EINTR && interrupt_signal()) return cancelled();
        plain_printf("\r(!) Cannot %s log file %s: %s\n", log_error_at_open() ? "open" : "write",
                     log_name().c_str(), file_error_text(err));
        return finish(1);
    }
    if (interrupt_signal()) return cancelled();
    plain_printf("\r      .. ok\n");
    return finish(0);
}
