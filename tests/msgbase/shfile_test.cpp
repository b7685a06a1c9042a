#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "msgbase/shfile.h"
#include "support/tempdir.h"
#include "util/generalp.h"

namespace quilt::share {
namespace {

using quilt::testing::TempDir;

// Lowers the retry counts so that held files and ranges give up in
// milliseconds, and puts the defaults back afterwards.
class ShFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = {TRIES, TRYDELAY, LOCKWAIT};
        TRIES = 3;
        TRYDELAY = 1;
        LOCKWAIT = 5;
        path_ = dir_.file("base.dat");
        quilt::testing::write_file(path_, "0123456789");
    }
    void TearDown() override {
        TRIES = saved_[0];
        TRYDELAY = saved_[1];
        LOCKWAIT = saved_[2];
    }
    bool open(TShFile& f, std::uint8_t mode) {
        SHASSIGN(f, path_);
        f.MODE = mode;
        return SHRESET(f, 1);
    }

    TempDir dir_;
    std::string path_;
    std::array<std::uint16_t, 3> saved_{};
};

TEST_F(ShFileTest, RangeHeldByAnotherDescriptionIsRefusedThenTakenWhenReleased) {
    TShFile holder, taker;
    ASSERT_TRUE(open(holder, MODE_RW_DENYNONE));
    ASSERT_TRUE(open(taker, MODE_RW_DENYNONE));
    ASSERT_EQ(LOCKFILE(holder, 0, 1), 0);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SHLOCK(taker, 0, 1), ERR_LOCKED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // A range beside the held one is free.
    EXPECT_EQ(SHLOCK(taker, 1, 4), 0);

    ASSERT_EQ(UNLOCKFILE(holder, 0, 1), 0);
    EXPECT_EQ(SHLOCK(taker, 0, 1), 0);
    // Now the holder is the one refused.
    EXPECT_EQ(LOCKFILE(holder, 0, 1), ERR_LOCKED);
    // Closing the file drops every lock it held.
    ASSERT_TRUE(SHCLOSE(taker));
    EXPECT_EQ(LOCKFILE(holder, 0, 1), 0);
}

TEST_F(ShFileTest, ClassicRecordLockOfAnotherProcessIsHonoured) {
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Child: an old-style program locking byte 0 with F_SETLK.
        int fd = ::open(path_.c_str(), O_RDWR);
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
        (void)!write(to_parent[1], &ok, 1);
        char c;
        (void)!read(to_child[0], &c, 1);  // hold until the parent says so
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(to_parent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    TShFile f;
    ASSERT_TRUE(open(f, MODE_RW_DENYNONE));
    EXPECT_EQ(SHLOCK(f, 0, 1), ERR_LOCKED);

    ASSERT_EQ(write(to_child[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(SHLOCK(f, 0, 1), 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST_F(ShFileTest, OpenModesShareAsDosDid) {
    struct Case {
        std::uint8_t first, second;
        bool second_opens;
    };
    const Case cases[] = {
        {MODE_RW_DENYWRITE, MODE_RW_DENYWRITE, false},  // two deny-write openers exclude each other
        {MODE_RW_DENYWRITE, MODE_RW_DENYNONE, false},   // deny-write refuses a later writer
        {MODE_RW_DENYNONE, MODE_RW_DENYWRITE, false},   // a writer blocks a deny-write open
        {MODE_RW_DENYNONE, MODE_RW_DENYNONE, true},     // writers that deny nothing share
        {MODE_RW_DENYWRITE, MODE_RO_DENYNONE, true},    // readers pass a deny-write holder
        {MODE_RO_DENYNONE, MODE_RW_DENYWRITE, true},    // a reader does not block deny-write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.first) << " then " << int(c.second));
        TShFile a, b;
        ASSERT_TRUE(open(a, c.first));
        EXPECT_EQ(open(b, c.second), c.second_opens);
        EXPECT_EQ(FILEERROR, c.second_opens ? 0 : ERR_ACCESS);
        if (!c.second_opens) {
            SHCLOSE(a);
            EXPECT_TRUE(open(b, c.second)) << "refused after the holder closed";
        }
    }
}

TEST_F(ShFileTest, RefusedRewriteLeavesTheHoldersFileAlone) {
    TShFile holder, other;
    ASSERT_TRUE(open(holder, MODE_RW_DENYWRITE));
    SHASSIGN(other, path_);
    other.MODE = MODE_RW_DENYNONE;
    EXPECT_FALSE(SHREWRITE(other, 1));
    EXPECT_EQ(FILEERROR, ERR_ACCESS);
    EXPECT_EQ(SIZEFILE(path_), 10);
}

TEST_F(ShFileTest, RecordsAreReadAndWrittenInRecordSize) {
    TShFile f;
    SHASSIGN(f, dir_.file("rec.dat"));
    f.MODE = MODE_RW_DENYNONE;
    ASSERT_TRUE(SHREWRITE(f, 4));
    ASSERT_TRUE(SHWRITE(f, "aaaabbbbcccc", 3));
    EXPECT_EQ(SHFILESIZE(f), 3);
    ASSERT_TRUE(SHSEEKFILE(f, 1));
    char buf[20] = {};
    std::uint16_t got = 99;
    ASSERT_TRUE(SHREAD(f, buf, 5, got));
    EXPECT_EQ(got, 2);  // only two records were left
    EXPECT_EQ(std::string(buf, 8), "bbbbcccc");
    EXPECT_EQ(SHFILEPOS(f), 3);
    ASSERT_TRUE(SHSEEKFILE(f, 2));
    ASSERT_TRUE(SHTRUNCATE(f));
    EXPECT_EQ(SHFILESIZE(f), 2);
    ASSERT_TRUE(SHCLOSE(f));
    EXPECT_FALSE(SHCLOSE(f));
    EXPECT_FALSE(SHREAD(f, buf, 1, got));
    EXPECT_EQ(SHFILESIZE(f), -1);
}

TEST_F(ShFileTest, OtherErrorsKeepTheSystemCode) {
    // Reading a directory fails at once with the system's own code.
    TShFile f;
    SHASSIGN(f, dir_.path());
    f.MODE = MODE_RO_DENYNONE;
    ASSERT_TRUE(SHRESET(f, 1));
    char c;
    std::uint16_t got = 1;
    EXPECT_FALSE(SHREAD(f, &c, 1, got));
    EXPECT_EQ(FILEERROR, EISDIR);
    EXPECT_EQ(got, 0);
    // A read-only open cannot write.
    TShFile ro;
    ASSERT_TRUE(open(ro, MODE_RO_DENYNONE));
    EXPECT_FALSE(SHWRITE(ro, "x", 1));
    EXPECT_EQ(FILEERROR, EBADF);
}

TEST_F(ShFileTest, MissingFileIsCodeTwo) {
    TShFile f;
    SHASSIGN(f, dir_.file("none.dat"));
    EXPECT_FALSE(SHRESET(f, 1));
    EXPECT_EQ(FILEERROR, ERR_NOT_FOUND);
    EXPECT_EQ(SIZEFILE(dir_.file("none.dat")), -1);
    EXPECT_FALSE(FILEEXIST(dir_.file("none.dat")));
    EXPECT_TRUE(FILEEXIST(dir_.path()));  // directories count
}

TEST_F(ShFileTest, SaveFilePosCreatesOrPatches) {
    // Patch inside an existing file: the rest stays.
    EXPECT_EQ(SAVEFILEPOS(path_, "AB", 2, 3), 0);
    EXPECT_EQ(quilt::testing::read_file(path_), "012AB56789");
    // A new file gets a zero gap up to the position.
    std::string fresh = dir_.file("fresh.dat");
    EXPECT_EQ(SAVEFILEPOS(fresh, "XY", 2, 2), 0);
    EXPECT_EQ(quilt::testing::read_file(fresh), std::string("\0\0XY", 4));
    // SAVEFILE with no bytes makes an empty file.
    std::string empty = dir_.file("empty.dat");
    EXPECT_EQ(SAVEFILE(empty, nullptr, 0), 0);
    EXPECT_EQ(SIZEFILE(empty), 0);
    // A directory that is not there is reported, not created.
    EXPECT_NE(SAVEFILE(dir_.file("no/such.dat"), "x", 1), 0);
}

TEST_F(ShFileTest, TempNameIsTheFirstFreeNumber) {
    for (const char* n : {"1", "2", "4"}) quilt::testing::write_file(dir_.file(n), "");
    EXPECT_EQ(GETTEMPNAME(dir_.path()), dir_.file("3"));
    EXPECT_EQ(GETTEMPNAME(dir_.path() + "/"), dir_.file("3"));
    // Without a directory the name is a bare number in the current one.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    EXPECT_EQ(GETTEMPNAME(""), "3");
    std::filesystem::current_path(old);
}

TEST_F(ShFileTest, MakePathCreatesMissingParents) {
    std::string deep = dir_.file("a/b/c");
    EXPECT_TRUE(MAKEPATH(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(MAKEPATH(deep + "/"));  // already there
    quilt::testing::write_file(dir_.file("plain"), "x");
    EXPECT_FALSE(MAKEPATH(dir_.file("plain/sub")));  // a file in the way
}

TEST(DosDate, PacksTheClock) {
    quilt::set_clock([] {
        TDateTimeRec dt;
        dt.YEAR = 2001, dt.MONTH = 3, dt.DAY = 4, dt.HOUR = 5, dt.MIN = 6, dt.SEC = 8;
        return dt;
    });
    std::uint32_t stamp = GETDOSDATE();
    quilt::set_clock(nullptr);
    EXPECT_EQ(stamp & 0xFFFF, 0x28C4u);  // 05:06:08 -> hour 5, minute 6, 8/2
    EXPECT_EQ(stamp >> 16, 0x2A64u);     // 2001-03-04 -> year 21, month 3, day 4
    // 1999-12-31 23:59:58
    EXPECT_EQ(pack_dos_date(1999, 12, 31, 23, 59, 58), (0x279Fu << 16) | 0xBF7Du);
}

}  // namespace
}  // namespace quilt::share
