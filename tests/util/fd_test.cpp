/*
 * Tests the owning descriptor wrapper TFd: a move hands the descriptor over, the last owner closes
 * it once, release gives it up, and open, write and errno failures map to TIoError kinds. A pipe
 * checks that read_full gathers bytes from several writes.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "support/tempdir.h"

namespace quilt {
namespace {

// fcntl with F_GETFD returns -1 only when the number is not an open descriptor, so this checks
// liveness without changing it.
bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesOnceAndHandsOnWhenMoved) {
    testing::TempDir dir;
    // Starting at io means ok(err) can only pass if open_fd overwrote it.
    TIoError err = TIoError::io;
    TFd a = open_fd(dir.file("f"), O_RDWR | O_CREAT, 0644, err);
    ASSERT_TRUE(ok(err));
    const int raw = a.get();
    {
        TFd b = std::move(a);
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        EXPECT_TRUE(is_open_fd(raw));
    }
    EXPECT_FALSE(is_open_fd(raw));  // closed by b's destructor
    EXPECT_TRUE(ok(a.close()));     // nothing held: a second close is harmless
}

TEST(Fd, ReleaseGivesUpOwnership) {
    testing::TempDir dir;
    TIoError err = TIoError::io;
    int raw = -1;
    {
        TFd a = open_fd(dir.file("f"), O_RDWR | O_CREAT, 0644, err);
        // After release, the destructor at the block's end leaves the descriptor open, so the test
        // must close it itself.
        raw = a.release();
    }
    EXPECT_TRUE(is_open_fd(raw));
    ::close(raw);
}

TEST(Fd, FailuresHaveTheirKind) {
    testing::TempDir dir;
    TIoError err = TIoError::none;
    TFd missing = open_fd(dir.file("none/such"), O_RDONLY, 0, err);
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(err, TIoError::not_found);

    // /dev/full opens normally but fails every write with ENOSPC.
    TFd full = open_fd("/dev/full", O_WRONLY, 0, err);
    ASSERT_TRUE(full.valid());
    const char data[16] = {};
    EXPECT_EQ(write_all(full.get(), data, sizeof data), TIoError::no_space);

    // An I/O error is an I/O error, never a sharing conflict.
    EXPECT_EQ(io_error_from_errno(EIO), TIoError::io);
    EXPECT_EQ(io_error_from_errno(EAGAIN), TIoError::io);
    EXPECT_EQ(io_error_from_errno(EACCES), TIoError::denied);
}

TEST(Fd, ReadFullCollectsShortReads) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    TFd rd(p[0]), wr(p[1]);
    ASSERT_TRUE(ok(write_all(wr.get(), "abc", 3)));
    ASSERT_TRUE(ok(write_all(wr.get(), "de", 2)));
    // Closing the write end lets read_full see end of file after five bytes, so it stops short of
    // the eight-byte buffer and reports got = 5.
    ASSERT_TRUE(ok(wr.close()));
    char buf[8] = {};
    std::size_t got = 0;
    EXPECT_TRUE(ok(read_full(rd.get(), buf, sizeof buf, got)));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buf, got), "abcde");
}

}  // namespace
}  // namespace quilt
