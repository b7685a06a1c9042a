// Writes that fail: every failed write of the Squish back end reaches the
// caller, through WRITEMSG, UNLOCKMSGBASE or KILLMSG, and a change that
// fails half-way leaves a base whose chains and index still agree.
//
// Failures are real ones. A descriptor of the base is swapped for a
// read-only one of the same file (reads go on working, writes fail), or a
// child process runs with a file size limit, so that writes at or past a
// chosen offset fail while those below it succeed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "msgbase/squish/squish.h"
#include "squish_check.h"
#include "support/tempdir.h"
#include "util/binio.h"

namespace quilt {
namespace {

using sqtest::check_base;

// Replaces this process's one descriptor of `path` by a read-only
// descriptor of the same file; false when none is open.
bool make_descriptor_read_only(const std::string& path) {
    char want[PATH_MAX];
    if (realpath(path.c_str(), want) == nullptr) return false;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    int found = -1;
    while (dirent* e = readdir(dir)) {
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[PATH_MAX];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::string(target) == want) found = std::atoi(e->d_name);
    }
    closedir(dir);
    if (found < 0) return false;
    const int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ro < 0) return false;
    const bool swapped = dup2(ro, found) == found;
    close(ro);
    return swapped;
}

// Runs `action` in a child process in which every write at or past byte
// `limit` of any file fails; its result (0..255), or -1 when it died.
int with_write_limit(std::uint32_t limit, const std::function<int()>& action) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(100);
        _exit(action());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class SquishFault : public ::testing::Test {
protected:
    void SetUp() override { create(); }

    // A new, empty base (made anew over an old one).
    void create() {
        fn = dir.path() + "/netmail";
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.CREATEMSGBASE(0, 0), 0);
    }

    // Writes one message through an object of its own; WRITEMSG's result.
    std::uint16_t write(const std::string& subj, std::size_t text_len) {
        TSquishMsgBase sq;
        if (!sq.INIT()) return 0xFFFF;
        sq.SETMSGPATH(fn);
        std::uint16_t rc = sq.OPENMSGBASE();
        if (rc != 0) return rc;
        start(sq, subj, text_len);
        rc = sq.WRITEMSG();
        sq.CLOSEMSGBASE();
        return rc;
    }

    static void start(TSquishMsgBase& sq, const std::string& subj, std::size_t text_len) {
        sq.STARTNEWMSG();
        sq.SETTO("Coordinator");
        sq.SETSUBJ(subj);
        sq.DOSTRING(std::string(text_len, 't'));
    }

    bool kill(std::int32_t uid) {
        TSquishMsgBase sq;
        if (!sq.INIT()) return false;
        sq.SETMSGPATH(fn);
        return sq.OPENMSGBASE() == 0 && sq.KILLMSG(uid);
    }

    void set_maxmsg(std::uint32_t maxmsg) {
        std::string d = testing::read_file(fn + ".sqd");
        binio::put32(reinterpret_cast<std::uint8_t*>(d.data()) + 124, maxmsg);  // MAXMSG
        testing::write_file(fn + ".sqd", d);
    }

    testing::TempDir dir;
    std::string fn;
};

// The caller holds the lock over WRITEMSG. A write that fails under it is
// reported by that WRITEMSG, which leaves both files as they were, and
// again by UNLOCKMSGBASE.
TEST_F(SquishFault, UnlockReportsAFailedWriteUnderItsLock) {
    for (const char* ext : {".sqd", ".sqi"}) {
        create();
        ASSERT_EQ(write("before", 10), 0);
        const std::string d0 = testing::read_file(fn + ".sqd");
        const std::string x0 = testing::read_file(fn + ".sqi");
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.OPENMSGBASE(), 0);
        ASSERT_TRUE(sq.LOCKMSGBASE());
        ASSERT_TRUE(make_descriptor_read_only(fn + ext)) << ext;
        start(sq, "held", 10);
        EXPECT_NE(sq.WRITEMSG(), 0) << ext;
        EXPECT_TRUE(sq.locked()) << ext;
        EXPECT_FALSE(sq.UNLOCKMSGBASE()) << ext;
        EXPECT_FALSE(sq.locked()) << ext;
        EXPECT_NE(sq.error(), 0) << ext;
        EXPECT_TRUE(testing::read_file(fn + ".sqd") == d0) << ext;
        EXPECT_TRUE(testing::read_file(fn + ".sqi") == x0) << ext;
    }
}

// A removal under the caller's lock leaves the index file to be cut to the
// count when the lock is released; UNLOCKMSGBASE reports that it could not.
TEST_F(SquishFault, UnlockReportsAnIndexItCouldNotCut) {
    ASSERT_EQ(write("A", 10), 0);
    ASSERT_EQ(write("B", 10), 0);
    TSquishMsgBase sq;
    ASSERT_TRUE(sq.INIT());
    sq.SETMSGPATH(fn);
    ASSERT_EQ(sq.OPENMSGBASE(), 0);
    ASSERT_TRUE(sq.LOCKMSGBASE());
    ASSERT_TRUE(sq.KILLMSG(1));
    ASSERT_TRUE(make_descriptor_read_only(fn + ".sqi"));
    EXPECT_FALSE(sq.UNLOCKMSGBASE());
    EXPECT_FALSE(sq.locked());
    EXPECT_EQ(sq.error(), k_sq_err_index_pos);
    const auto v = check_base(fn);  // the removal itself stands
    EXPECT_EQ(v.problem, "");
    EXPECT_EQ(v.subjects, std::vector<std::string>{"B"});
}

// WRITEMSG that takes the lock itself reports an index it could not write.
TEST_F(SquishFault, WriteReportsAnIndexItCouldNotWrite) {
    TSquishMsgBase sq;
    ASSERT_TRUE(sq.INIT());
    sq.SETMSGPATH(fn);
    ASSERT_EQ(sq.OPENMSGBASE(), 0);
    ASSERT_TRUE(make_descriptor_read_only(fn + ".sqi"));
    start(sq, "lost", 10);
    EXPECT_EQ(sq.WRITEMSG(), k_status_invalid);  // a write through a read-only descriptor
    EXPECT_FALSE(sq.locked());
}

// The new message's frame is cut short by the size limit: WRITEMSG fails,
// the part written is cut away again, and the next message goes in.
TEST_F(SquishFault, AFrameCutShortIsTakenBack) {
    ASSERT_EQ(write("A", 10), 0);
    const std::string d0 = testing::read_file(fn + ".sqd");
    const std::string x0 = testing::read_file(fn + ".sqi");
    const auto limit = static_cast<std::uint32_t>(d0.size() + 100);  // inside the new frame
    EXPECT_EQ(with_write_limit(limit, [&] { return write("B", 500) != 0 ? 1 : 0; }), 1);
    EXPECT_TRUE(testing::read_file(fn + ".sqd") == d0);
    EXPECT_TRUE(testing::read_file(fn + ".sqi") == x0);
    ASSERT_EQ(write("C", 10), 0);
    const auto v = check_base(fn);
    EXPECT_EQ(v.problem, "");
    EXPECT_EQ(v.subjects, (std::vector<std::string>{"A", "C"}));
}

// Reusing a free frame takes it out of the free chain; its neighbour there
// lies past the limit and cannot be written. Nothing else is written, and
// the free chain stays whole.
TEST_F(SquishFault, WriteReportsAFreeChainItCouldNotUnlink) {
    ASSERT_EQ(write("A", 10), 0);
    ASSERT_EQ(write("B", 100), 0);  // will be the first free frame
    ASSERT_EQ(write("C", 10), 0);
    ASSERT_EQ(write("D", 200), 0);  // the second, past the limit
    ASSERT_TRUE(kill(2));
    ASSERT_TRUE(kill(4));
    auto before = check_base(fn);
    ASSERT_EQ(before.problem, "");
    ASSERT_EQ(before.free_frames.size(), 2u);
    const std::uint32_t d = before.free_frames[1];

    // B is the best fit for a text of 50; unlinking it rewrites D.
    const int rc = with_write_limit(d, [&] { return write("new", 50) != 0 ? 1 : 0; });
    EXPECT_EQ(rc, 1);
    auto after = check_base(fn);
    EXPECT_EQ(after.problem, "");
    EXPECT_EQ(after.free_frames, before.free_frames);
    EXPECT_EQ(after.subjects, (std::vector<std::string>{"A", "C"}));
}

// Deleting B rewrites A (below the limit) and C (past it): the deletion
// fails, and A gets its link to B back.
TEST_F(SquishFault, KillReportsAChainItCouldNotUnlink) {
    ASSERT_EQ(write("A", 10), 0);
    ASSERT_EQ(write("B", 10), 0);
    ASSERT_EQ(write("C", 10), 0);
    const auto before = check_base(fn);
    ASSERT_EQ(before.problem, "");
    const std::string data = testing::read_file(fn + ".sqd");
    const int rc = with_write_limit(before.frames[2], [&] { return kill(2) ? 0 : 1; });
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(testing::read_file(fn + ".sqd") == data);
    auto after = check_base(fn);
    EXPECT_EQ(after.problem, "");
    EXPECT_EQ(after.uids, (std::vector<std::uint32_t>{1, 2, 3}));
}

// The message itself lands below the limit, but the message limit then
// deletes Q, whose neighbour R lies past it: WRITEMSG reports the failure,
// and the base holds the new message with Q still in place.
TEST_F(SquishFault, WriteReportsALimitDeletionItCouldNotMake) {
    ASSERT_EQ(write("P1", 100), 0);
    ASSERT_EQ(write("P2", 110), 0);
    ASSERT_EQ(write("Q", 10), 0);
    ASSERT_EQ(write("R", 10), 0);
    ASSERT_TRUE(kill(1));
    ASSERT_TRUE(kill(2));
    ASSERT_EQ(write("S", 10), 0);  // into P1's frame
    set_maxmsg(3);
    const auto before = check_base(fn);
    ASSERT_EQ(before.problem, "");
    ASSERT_EQ(before.subjects, (std::vector<std::string>{"Q", "R", "S"}));
    const std::uint32_t r = before.frames[1];
    ASSERT_GT(r, before.free_frames.at(0));  // T goes into P2's frame, below R

    const int rc = with_write_limit(r, [&] { return write("T", 10) != 0 ? 1 : 0; });
    EXPECT_EQ(rc, 1);
    auto after = check_base(fn);
    EXPECT_EQ(after.problem, "");
    EXPECT_EQ(after.subjects, (std::vector<std::string>{"Q", "R", "S", "T"}));
    EXPECT_EQ(after.uids, (std::vector<std::uint32_t>{3, 4, 5, 6}));
}

}  // namespace
}  // namespace quilt
