// The log writer: line styles, levels for file and console, the begin and
// end lines, appending, and the slot table.
#include "log/log.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

#include "support/tempdir.h"
#include "util/generalp.h"

namespace quilt {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every test runs at Sunday, 5 January 1997, 14:03:09.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        TDateTimeRec dt;
        dt.YEAR = 1997;
        dt.MONTH = 1;
        dt.DAY = 5;
        dt.DAYOFWEEK = 0;
        dt.HOUR = 14;
        dt.MIN = 3;
        dt.SEC = 9;
        dt.SEC100 = 77;
        set_clock([dt] { return dt; });
    }
    void TearDown() override { set_clock({}); }

    TempDir dir;
};

TEST_F(LogTest, Style1LinesBeginAndEnd) {
    const std::string name = dir.file("quilt.log");
    CaptureStdout();
    std::uint8_t lh = OPENLOG(1, name, "QUILT", "Quillet 1.0");
    ASSERT_EQ(lh, 1);
    LOGSETSCRLEVEL(lh, 5);
    LOGSETCURLEVEL(lh, 1);
    LOGWRITELN(lh, "x");
    LOGSETCURLEVEL(lh, 4);
    LOGWRITELN(lh, "Section NET100");
    CLOSELOG(lh);
    const std::string console = GetCapturedStdout();

    EXPECT_EQ(read_file(name),
              "+ 05 Jan 14:03:09 QUILT begin, Quillet 1.0\n"  // begin line, file only
              "! 05 Jan 14:03:09 QUILT x\n"                   // level 1
              "# 05 Jan 14:03:09 QUILT Section NET100\n"      // level 4
              "+ 05 Jan 14:03:09 QUILT end, Quillet 1.0\n\n\n");  // two LF, then the line end
    EXPECT_EQ(console,
              "! 05 Jan 14:03:09 QUILT x\n"
              "# 05 Jan 14:03:09 QUILT Section NET100\n"
              "+ 05 Jan 14:03:09 QUILT end, Quillet 1.0\n\n\n");
}

TEST_F(LogTest, LevelsSelectFileAndConsole) {
    const std::string name = dir.file("levels.log");
    std::uint8_t lh = OPENLOG(1, name, "QUILT", "B");
    ASSERT_NE(lh, 0);
    LOGSETLOGLEVEL(lh, 3);
    LOGSETSCRLEVEL(lh, 5);
    CaptureStdout();
    for (std::uint8_t level = 1; level <= 5; ++level) {
        LOGSETCURLEVEL(lh, level);
        LOGWRITELN(lh, "L" + std::to_string(level));
    }
    LOGSETSCRLEVEL(lh, 1);  // the end line (level 2) now stays off the console
    CLOSELOG(lh);
    const std::string console = GetCapturedStdout();
    EXPECT_EQ(console,
              "! 05 Jan 14:03:09 QUILT L1\n"
              "+ 05 Jan 14:03:09 QUILT L2\n"
              ": 05 Jan 14:03:09 QUILT L3\n"
              "# 05 Jan 14:03:09 QUILT L4\n"
              "  05 Jan 14:03:09 QUILT L5\n");
    EXPECT_EQ(read_file(name),
              "+ 05 Jan 14:03:09 QUILT begin, B\n"
              "! 05 Jan 14:03:09 QUILT L1\n"
              "+ 05 Jan 14:03:09 QUILT L2\n"
              ": 05 Jan 14:03:09 QUILT L3\n"
              "+ 05 Jan 14:03:09 QUILT end, B\n\n\n");
}

TEST_F(LogTest, AppendsAndCutsTexts) {
    const std::string name = dir.file("old.log");
    write_file(name, "earlier run\r\n");
    // Program id cut to 8 characters, the text to 255.
    std::uint8_t lh = OPENLOG(4, name, "QUILTPROG9", "B");
    ASSERT_EQ(lh, 1);
    LOGSETCURLEVEL(lh, 3);
    LOGWRITELN(lh, std::string(300, 'y'));
    LOGSETLOGLEVEL(lh, 1);  // end line not in the file
    CLOSELOG(lh);
    EXPECT_EQ(read_file(name), "earlier run\r\n"
                               "+ 05 Jan 14:03:09 QUILTPRO begin, B\n"
                               ": 05 Jan 14:03:09 QUILTPRO " + std::string(255, 'y') + "\n");
}

TEST_F(LogTest, LongPathIsUsedWhole) {
    // Longer than any fixed field a path once had: the log must be written
    // under exactly this name, never under a cut one.
    const std::string sub = dir.file(std::string(90, 'd'));
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string name = sub + "/" + std::string(60, 'n') + ".log";
    std::uint8_t lh = OPENLOG(1, name, "QUILT", "B");
    ASSERT_EQ(lh, 1);
    CLOSELOG(lh);
    EXPECT_EQ(read_file(name), "+ 05 Jan 14:03:09 QUILT begin, B\n"
                               "+ 05 Jan 14:03:09 QUILT end, B\n\n\n");

    // A name the system cannot take is refused with a line on standard error.
    CaptureStderr();
    const std::string huge = sub + "/" + std::string(300, 'x') + ".log";
    EXPECT_EQ(OPENLOG(1, huge, "QUILT", "B"), 0);
    EXPECT_EQ(GetCapturedStderr(), "Cannot open log file \"" + huge + "\": path too long\n");
}

TEST_F(LogTest, Styles2And3) {
    const std::string fd = dir.file("fd.log");
    const std::string db = dir.file("db.log");
    CaptureStdout();
    std::uint8_t h2 = OPENLOG(2, fd, "QUILT", "Quillet 1.0");
    std::uint8_t h3 = OPENLOG(3, db, "QUILT", "Quillet 1.0");
    ASSERT_EQ(h2, 1);
    ASSERT_EQ(h3, 2);
    LOGSETCURLEVEL(h2, 1);
    LOGWRITELN(h2, "two");
    LOGWRITELN(h3, "three");  // level 2 from the opening
    CLOSELOG(h2);
    CLOSELOG(h3);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(read_file(fd),
              "----------  Sun 05 Jan 1997, Quillet 1.0\n"  // written whatever the levels
              "  14:03:09  two\n");                          // no end line
    EXPECT_EQ(read_file(db), "01/05/97 14:03 three\n");     // no begin or end line
}

TEST_F(LogTest, SlotsAreReusedAndLimited) {
    const std::string name = dir.file("many.log");
    EXPECT_EQ(OPENLOG(1, name, "A", "B"), 1);
    EXPECT_EQ(OPENLOG(1, name, "A", "B"), 2);
    CLOSELOG(1);
    EXPECT_EQ(OPENLOG(1, name, "A", "B"), 1);  // the freed slot comes first
    std::vector<std::uint8_t> handles = {1, 2};
    for (int i = 3; i <= 255; ++i) handles.push_back(OPENLOG(3, name, "A", "B"));
    EXPECT_EQ(handles.back(), 255);
    EXPECT_EQ(OPENLOG(3, name, "A", "B"), 0);  // every slot in use
    for (std::uint8_t h : handles) CLOSELOG(h);
    EXPECT_EQ(OPENLOG(3, name, "A", "B"), 1);
    CLOSELOG(1);
}

TEST_F(LogTest, UnusableFileAndEmptyHandlesDoNothing) {
    CaptureStderr();
    CaptureStdout();
    std::uint8_t lh = OPENLOG(1, dir.file("no/such/dir.log"), "QUILT", "B");
    EXPECT_EQ(lh, 0);
    LOGSETSCRLEVEL(lh, 5);
    LOGSETCURLEVEL(lh, 1);
    LOGWRITELN(lh, "lost");
    LOGWRITELN(7, "lost");   // an empty slot
    LOGWRITELN(300, "lost"); // beyond the table
    CLOSELOG(lh);
    CLOSELOG(7);
    // The failed open says so once; nothing else reaches the console.
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(),
              "Cannot open log file \"" + dir.file("no/such/dir.log") + "\": not found\n");
    EXPECT_EQ(OPENLOG(1, dir.file("ok.log"), "Q", "B"), 1);  // the failed open took no slot
    CLOSELOG(1);
}

// A FIFO or a directory as the log is refused at once instead of blocking
// the run; a log on standard error gets every line the file would have had,
// once.
TEST_F(LogTest, NonRegularFileIsRefusedAndStandardErrorStandsIn) {
    const std::string fifo = dir.file("fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    CaptureStderr();
    EXPECT_EQ(OPENLOG(1, fifo, "QUILT", "B"), 0);
    EXPECT_EQ(OPENLOG(1, dir.path(), "QUILT", "B"), 0);
    EXPECT_EQ(GetCapturedStderr(), "Cannot open log file \"" + fifo + "\": not a regular file\n"
                                   "Cannot open log file \"" + dir.path() + "\": not a regular file\n");

    CaptureStderr();
    CaptureStdout();
    const std::uint8_t lh = OPENLOG_STDERR(1, "QUILT", "B");
    ASSERT_NE(lh, 0);
    EXPECT_TRUE(LOGTOSTDERR(lh));
    LOGSETSCRLEVEL(lh, 5);
    LOGSETLOGLEVEL(lh, 3);
    LOGSETCURLEVEL(lh, 1);
    LOGWRITELN(lh, "to the file");
    LOGSETCURLEVEL(lh, 5);
    LOGWRITELN(lh, "console only");
    CLOSELOG(lh);
    EXPECT_EQ(GetCapturedStdout(), "  05 Jan 14:03:09 QUILT console only\n");
    EXPECT_EQ(GetCapturedStderr(), "+ 05 Jan 14:03:09 QUILT begin, B\n"
                                   "! 05 Jan 14:03:09 QUILT to the file\n"
                                   "+ 05 Jan 14:03:09 QUILT end, B\n\n\n");
}

// Closes this process's descriptor of `path` behind the log writer's back.
bool close_descriptor_of(const std::string& path) {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return false;
    int found = -1;
    while (dirent* e = readdir(d)) {
        char target[PATH_MAX] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found = std::atoi(e->d_name);
    }
    closedir(d);
    return found >= 0 && close(found) == 0;
}

TEST_F(LogTest, FailedCloseIsReportedAndFreesTheSlot) {
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string name = std::string(real) + "/gone.log";
    std::uint8_t lh = OPENLOG(1, name, "QUILT", "B");
    ASSERT_EQ(lh, 1);
    // Capture first, so that no descriptor is opened between taking the
    // log's away and closing the log.
    CaptureStdout();
    const bool closed = close_descriptor_of(name);
    CLOSELOG(lh);
    ASSERT_TRUE(closed);
    EXPECT_EQ(GetCapturedStdout(), "Kann LogFile " + name + " nicht schliessen!\n");
    EXPECT_EQ(OPENLOG(1, name, "QUILT", "B"), 1);
    CLOSELOG(1);
}

}  // namespace
}  // namespace quilt
