/*
 * Checks the log that is driven through a single function, log_out, whose meaning depends on the
 * shared logHandle. While the handle is 0 the text names the file to open; otherwise it is
 * written, and a null pointer closes the log. The error of a run outlives the close and is cleared
 * by the next open.
 */
#include "app/log_sink.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

namespace {

// Runs the sink in a fresh folder so that the default name lands there.
class LogSink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        // This also closes a log left open by a failed test, or one at -1, so the next test's
        // first text is taken as a name again.
        if (logHandle != 0) log_out(nullptr);
        ASSERT_EQ(chdir(old_cwd_), 0);
    }
    TempDir dir_;
    char old_cwd_[4096];
};

TEST_F(LogSink, NullOrEmptyOpensTheDefaultName) {
    for (const char* open_text : {static_cast<const char*>(nullptr), ""}) {
        log_out(open_text);
        EXPECT_GT(logHandle, 0);
        log_out("x\n");
        log_out(nullptr);
        EXPECT_EQ(logHandle, 0);
    }
    EXPECT_EQ(read_file(dir_.file(DEFAULT_LOG_NAME)), "x\r\nx\r\n");
    EXPECT_EQ(log_error(), 0);
}

TEST_F(LogSink, LineEndsAndEmptyText) {
    log_out("report.log");
    log_out("A\r\nB");
    log_out("");
    EXPECT_GT(logHandle, 0); // an empty text leaves the log open
    log_out(" \xB3\n \xB3   Label:\n");
    log_out(nullptr);
    // Each LF becomes CR LF without a look at what precedes it, so a text that already has CR LF
    // ends up with two CRs.
    EXPECT_EQ(read_file(dir_.file("report.log")), "A\r\r\nB \xB3\r\n \xB3   Label:\r\n");
}

TEST_F(LogSink, AppendsAfterEarlierReportsAndNeverTruncates) {
    write_file(dir_.file("old.log"), "earlier\r\n");
    log_out("old.log");
    log_out("later\n");
    log_out(nullptr);
    EXPECT_EQ(read_file(dir_.file("old.log")), "earlier\r\nlater\r\n");
}

TEST_F(LogSink, LongNamesAreTakenWhole) {
    std::string name(200, 'n');
    name += ".log";
    log_out(name.c_str());
    log_out("long\n");
    log_out(nullptr);
    EXPECT_EQ(log_error(), 0);
    EXPECT_EQ(log_name(), name);
    EXPECT_EQ(read_file(dir_.file(name)), "long\r\n");
}

TEST_F(LogSink, FailuresAreKeptForTheRun) {
    log_out(dir_.path().c_str()); // a folder cannot be a log
    EXPECT_EQ(logHandle, -1);
    // At -1 the text is dropped, not taken as a new name, and the open error stays.
    log_out("lost\n");
    log_out(nullptr);
    EXPECT_EQ(logHandle, 0);
    EXPECT_EQ(log_error(), EISDIR);
    EXPECT_TRUE(log_error_at_open());

    // This device opens normally but refuses writes with ENOSPC, which gives an error that did not
    // arise at the open.
    log_out("/dev/full");
    EXPECT_GT(logHandle, 0);
    log_out("no room\n");
    log_out(nullptr);
    EXPECT_EQ(log_error(), ENOSPC);
    EXPECT_FALSE(log_error_at_open());

    log_out("fine.log"); // a new open starts clean
    log_out(nullptr);
    EXPECT_EQ(log_error(), 0);
}

} // namespace
