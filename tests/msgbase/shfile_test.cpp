#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "msgbase/shfile.h"
#include "support/tempdir.h"
#include "util/syserr.h"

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
        (void)SHASSIGN(f, path_);
        f.MODE = mode;
        return ok(SHRESET(f, 1));
    }
    static constexpr TIoError none = TIoError::none;
    static constexpr TIoError busy = TIoError::busy;

    TempDir dir_;
    std::string path_;
    std::array<std::uint16_t, 3> saved_{};
};

TEST_F(ShFileTest, RangeHeldByAnotherDescriptionIsRefusedThenTakenWhenReleased) {
    TShFile holder, taker;
    ASSERT_TRUE(open(holder, k_mode_rw_denynone));
    ASSERT_TRUE(open(taker, k_mode_rw_denynone));
    ASSERT_EQ(LOCKFILE(holder, 0, 1), none);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SHLOCK(taker, 0, 1), busy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // A range beside the held one is free.
    EXPECT_EQ(SHLOCK(taker, 1, 4), none);

    ASSERT_EQ(UNLOCKFILE(holder, 0, 1), none);
    EXPECT_EQ(SHLOCK(taker, 0, 1), none);
    // Now the holder is the one refused.
    EXPECT_EQ(LOCKFILE(holder, 0, 1), busy);
    // Closing the file drops every lock it held.
    ASSERT_TRUE(ok(SHCLOSE(taker)));
    EXPECT_EQ(LOCKFILE(holder, 0, 1), none);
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
    ASSERT_TRUE(open(f, k_mode_rw_denynone));
    EXPECT_EQ(SHLOCK(f, 0, 1), busy);

    ASSERT_EQ(write(to_child[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(SHLOCK(f, 0, 1), none);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST_F(ShFileTest, OpenModesShareAsDosDid) {
    struct Case {
        std::uint8_t first, second;
        bool second_opens;
    };
    const Case cases[] = {
        {k_mode_rw_denywrite, k_mode_rw_denywrite, false},  // two deny-write openers exclude each other
        {k_mode_rw_denywrite, k_mode_rw_denynone, false},   // deny-write refuses a later writer
        {k_mode_rw_denynone, k_mode_rw_denywrite, false},   // a writer blocks a deny-write open
        {k_mode_rw_denynone, k_mode_rw_denynone, true},     // writers that deny nothing share
        {k_mode_rw_denywrite, k_mode_ro_denynone, true},    // readers pass a deny-write holder
        {k_mode_ro_denynone, k_mode_rw_denywrite, true},    // a reader does not block deny-write
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.first) << " then " << int(c.second));
        TShFile a, b;
        ASSERT_TRUE(open(a, c.first));
        (void)SHASSIGN(b, path_);
        b.MODE = c.second;
        EXPECT_EQ(SHRESET(b, 1), c.second_opens ? none : busy);
        if (!c.second_opens) {
            (void)SHCLOSE(a);
            EXPECT_TRUE(open(b, c.second)) << "refused after the holder closed";
        }
    }
}

TEST_F(ShFileTest, RefusedRewriteLeavesTheHoldersFileAlone) {
    TShFile holder, other;
    ASSERT_TRUE(open(holder, k_mode_rw_denywrite));
    (void)SHASSIGN(other, path_);
    other.MODE = k_mode_rw_denynone;
    EXPECT_EQ(SHREWRITE(other, 1), busy);
    EXPECT_EQ(SIZEFILE(path_), 10);
}

TEST_F(ShFileTest, RecordsAreReadAndWrittenInRecordSize) {
    TShFile f;
    (void)SHASSIGN(f, dir_.file("rec.dat"));
    f.MODE = k_mode_rw_denynone;
    ASSERT_EQ(SHREWRITE(f, 4), none);
    ASSERT_EQ(SHWRITE(f, "aaaabbbbcccc", 3), none);
    EXPECT_EQ(SHFILESIZE(f), 3);
    ASSERT_EQ(SHSEEKFILE(f, 1), none);
    char buf[20] = {};
    std::uint16_t got = 99;
    ASSERT_EQ(SHREAD(f, buf, 5, got), none);
    EXPECT_EQ(got, 2);  // only two records were left
    EXPECT_EQ(std::string(buf, 8), "bbbbcccc");
    EXPECT_EQ(SHFILEPOS(f), 3);
    ASSERT_EQ(SHSEEKFILE(f, 2), none);
    ASSERT_EQ(SHTRUNCATE(f), none);
    EXPECT_EQ(SHFILESIZE(f), 2);
    ASSERT_EQ(SHCLOSE(f), none);
    EXPECT_EQ(SHCLOSE(f), TIoError::invalid);
    EXPECT_EQ(SHREAD(f, buf, 1, got), TIoError::invalid);
    EXPECT_EQ(SHFILESIZE(f), -1);
}

TEST_F(ShFileTest, OtherErrorsAreNeverTakenForSharing) {
    // Reading a directory fails at once, without retries.
    TShFile f;
    (void)SHASSIGN(f, dir_.path());
    f.MODE = k_mode_ro_denynone;
    ASSERT_EQ(SHRESET(f, 1), none);
    char c;
    std::uint16_t got = 1;
    EXPECT_EQ(SHREAD(f, &c, 1, got), TIoError::invalid);
    EXPECT_EQ(got, 0);
    // A read-only open cannot write.
    TShFile ro;
    ASSERT_TRUE(open(ro, k_mode_ro_denynone));
    EXPECT_EQ(SHWRITE(ro, "x", 1), TIoError::invalid);
}

TEST_F(ShFileTest, OnlyBusyIsRetried) {
    // EIO is 5 on Linux, the number DOS gave a sharing conflict: it must
    // still be an I/O error, tried once and reported as such.
    const struct {
        TIoError result;
        unsigned attempts;
    } cases[] = {
        {io_error_from_errno(EIO), 1},
        {io_error_from_errno(ENOSPC), 1},
        {TIoError::none, 1},
        {TIoError::busy, 3},  // TRIES in this fixture
    };
    for (const auto& c : cases) {
        unsigned attempts = 0;
        EXPECT_EQ(retry_while_busy([&] {
                      ++attempts;
                      return c.result;
                  }),
                  c.result);
        EXPECT_EQ(attempts, c.attempts) << io_error_text(c.result);
    }
}

TEST_F(ShFileTest, RangeLockGuardReleasesWhenItEnds) {
    TShFile holder, other;
    ASSERT_TRUE(open(holder, k_mode_rw_denynone));
    ASSERT_TRUE(open(other, k_mode_rw_denynone));
    {
        TRangeLock lock;
        ASSERT_EQ(lock.acquire(holder, 10, 1), none);
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(LOCKFILE(other, 10, 1), busy);
        TRangeLock moved = std::move(lock);
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(LOCKFILE(other, 10, 1), busy);  // the move kept the range
    }
    EXPECT_EQ(LOCKFILE(other, 10, 1), none);
    ASSERT_EQ(UNLOCKFILE(other, 10, 1), none);
    TRangeLock twice;
    ASSERT_EQ(twice.acquire(holder, 10, 1), none);
    EXPECT_EQ(twice.release(), none);
    EXPECT_EQ(twice.release(), none);  // a second release is harmless
    EXPECT_EQ(LOCKFILE(other, 10, 1), none);
}

TEST_F(ShFileTest, MissingFileIsNotFound) {
    TShFile f;
    (void)SHASSIGN(f, dir_.file("none.dat"));
    EXPECT_EQ(SHRESET(f, 1), TIoError::not_found);
    EXPECT_EQ(SIZEFILE(dir_.file("none.dat")), -1);
    EXPECT_FALSE(FILEEXIST(dir_.file("none.dat")));
    EXPECT_TRUE(FILEEXIST(dir_.path()));  // directories count
}

TEST_F(ShFileTest, SaveFilePosCreatesOrPatches) {
    // Patch inside an existing file: the rest stays.
    EXPECT_EQ(SAVEFILEPOS(path_, "AB", 2, 3), none);
    EXPECT_EQ(quilt::testing::read_file(path_), "012AB56789");
    // A new file gets a zero gap up to the position.
    std::string fresh = dir_.file("fresh.dat");
    EXPECT_EQ(SAVEFILEPOS(fresh, "XY", 2, 2), none);
    EXPECT_EQ(quilt::testing::read_file(fresh), std::string("\0\0XY", 4));
    // SAVEFILE with no bytes makes an empty file.
    std::string empty = dir_.file("empty.dat");
    EXPECT_EQ(SAVEFILE(empty, nullptr, 0), none);
    EXPECT_EQ(SIZEFILE(empty), 0);
    // A directory that is not there is reported, not created.
    EXPECT_EQ(SAVEFILE(dir_.file("no/such.dat"), "x", 1), TIoError::not_found);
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


}  // namespace
}  // namespace quilt::share
