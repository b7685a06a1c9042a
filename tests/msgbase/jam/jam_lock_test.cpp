// JAM back end, sharing: the header lock against the classic record locks of
// other programs in both directions, a lock held across several messages, and
// several processes adding to one base while another holds the lock.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "support/jamcheck.h"
#include "jamtest.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::ClassicHolder;
using testing::FastLocks;
using testing::JamBase;
using testing::TempDir;
using testing::read_file;
namespace jc = testing::jamcheck;

// snapshot reads all four base files by extension, so one comparison can show that a refused
// operation changed no byte anywhere.
std::map<std::string, std::string> snapshot(const std::string& stem) {
    std::map<std::string, std::string> files;
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) files[ext] = read_file(stem + ext);
    return files;
}

// While other holds its lock on the header file, three things are refused with k_status_busy or
// false: a write, an explicit LOCKMSGBASE and a fresh open. The files must stay byte for byte as
// before. After the block ends the holder is gone, and the next write succeeds as message 2.
TEST(JamLock, ClassicLockOfAnotherProgramKeepsUsOut) {
    FastLocks fast;
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    JamBase b(stem);
    ASSERT_EQ(b.open_status, 0);
    ASSERT_EQ(b.write("Coordinator", "first"), 0);
    const auto before = snapshot(stem);
    {
        ClassicHolder other(stem + ".jhr", 500);
        EXPECT_EQ(b.write("Coordinator", "blocked"), k_status_busy);
        EXPECT_FALSE(b.mb.LOCKMSGBASE());
        JamBase late(stem);  // the base is checked under the lock
        EXPECT_EQ(late.open_status, k_status_busy);
        EXPECT_EQ(snapshot(stem), before);
        EXPECT_EQ(other.finish(), 0);
    }
    EXPECT_EQ(b.write("Coordinator", "free"), 0);
    EXPECT_EQ(b.mb.GETMSGNUM(), 2);
}

TEST(JamLock, WriterWaitsForALockThatIsGivenBack) {
    // The lock is held for 300 ms, well inside the retry budget, so the write must wait rather
    // than fail. At least 200 ms elapsed shows it really waited.
    FastLocks patient(100, 10, 20);  // up to about 3 s
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    JamBase b(stem);
    ASSERT_EQ(b.open_status, 0);
    ClassicHolder other(stem + ".jhr", 300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.write("Coordinator", "after the other"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(other.finish(), 0);
}

// The lock attempt is made in a forked child because POSIX record locks held by one process never
// conflict with each other. A same-process attempt would succeed even while our lock is held.
TEST(JamLock, OurLockKeepsTheClassicLocksOfOthersOut) {
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    JamBase b(stem);
    ASSERT_TRUE(b.mb.LOCKMSGBASE());
    // A child tries the lock the way other JAM programs do: 0 when refused.
    auto child_refused = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            // alarm ends a child that hangs, so the test cannot stall on a blocking lock call.
            alarm(10);
            const int fd = ::open((stem + ".jhr").c_str(), O_RDWR);
            if (fd < 0) _exit(2);
            const int err = testing::classic_lock(fd, F_WRLCK, 0, 1);
            // Exit 0 means refused (EAGAIN or EACCES) and 1 means granted or another error, while
            // 2 means the open failed. So child_refused is true only for a real refusal.
            _exit(err == EAGAIN || err == EACCES ? 0 : 1);
        }
        return testing::wait_child(pid) == 0;
    };
    EXPECT_TRUE(child_refused());
    // Messages written meanwhile keep the lock.
    ASSERT_EQ(b.write("A", "one"), 0);
    ASSERT_EQ(b.write("B", "two"), 0);
    EXPECT_TRUE(child_refused());
    ASSERT_TRUE(b.mb.UNLOCKMSGBASE());
    EXPECT_FALSE(child_refused());
}

// Two objects on one base in one process must exclude each other like two processes: b is busy
// while a holds the lock. b writes only after a unlocks and gets number 2.
TEST(JamLock, TwoObjectsOfOneProcessExcludeEachOther) {
    FastLocks fast;
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    JamBase a(stem), b(stem);
    ASSERT_TRUE(a.mb.LOCKMSGBASE());
    EXPECT_EQ(b.write("B", "blocked"), k_status_busy);
    ASSERT_EQ(a.write("A", "one"), 0);
    ASSERT_TRUE(a.mb.UNLOCKMSGBASE());
    ASSERT_EQ(b.write("B", "two"), 0);
    EXPECT_EQ(b.mb.GETMSGNUM(), 2);
    // Closing a base while it is locked gives the lock back.
    ASSERT_TRUE(a.mb.LOCKMSGBASE());
    EXPECT_EQ(a.mb.CLOSEMSGBASE(), 0);
    // This write succeeds only because CLOSEMSGBASE on a locked base released the lock.
    EXPECT_EQ(b.write("B", "three"), 0);
}

// The header file exists but is empty until the creator thread fills it after 150 ms. The open
// must wait for it instead of failing or writing a header of its own. The elapsed time of at least
// 100 ms shows it waited. The finished base must then pass the checker with one message.
TEST(JamLock, HeaderFileStillBeingCreatedElsewhereIsWaitedFor) {
    FastLocks patient(100, 10, 20);
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    // Another program has created the header file and not yet written it.
    testing::write_file(stem + ".jhr", "");
    std::thread creator([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        jc::build_base(stem, 1, 1, 0xFFFFFFFF, "", {});
    });
    const auto start = std::chrono::steady_clock::now();
    {
        JamBase b(stem);
        EXPECT_EQ(b.open_status, 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        creator.join();
        EXPECT_EQ(b.write("Coordinator", "after creation"), 0);
    }
    const jc::Base base = jc::read_base(stem, true);
    for (const std::string& p : base.problems) ADD_FAILURE() << p;
    EXPECT_EQ(base.msgs.size(), 1u);

    // One that stays empty is a damaged base.
    FastLocks fast;
    // With the short retry budget, a header file that never fills is reported as k_st_damaged. It
    // is left empty rather than overwritten.
    testing::write_file(tmp.file("stuck.jhr"), "");
    JamBase stuck(tmp.file("stuck"));
    EXPECT_EQ(stuck.open_status, jam::k_st_damaged);
    EXPECT_EQ(read_file(tmp.file("stuck.jhr")), "");
}

// Four forked writers of 15 messages each start while another holder keeps the lock for 400 ms.
// mod_counter is 1 for creation plus 1 per append, so 61.
TEST(JamLock, ConcurrentWritersLeaveEveryMessageOnceAndTheBaseConsistent) {
    constexpr int k_writers = 4;
    constexpr int k_messages = 15;
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    { JamBase create(stem); }
    // Another program holds the lock while the writers start.
    ClassicHolder holder(stem + ".jhr", 400);
    std::vector<pid_t> writers;
    for (int w = 0; w < k_writers; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            TJamMsgBase mb;
            // Exit codes 100 to 103 name the step that failed in a child, since a child cannot
            // report through gtest.
            if (!mb.INIT()) _exit(100);
            mb.SETMSGPATH(stem);
            if (mb.OPENMSGBASE() != 0) _exit(101);
            mb.SETMAILTYPE(MMTNETMAIL);
            for (int m = 0; m < k_messages; ++m) {
                const std::string tag = "w" + std::to_string(w) + "m" + std::to_string(m);
                mb.STARTNEWMSG();
                mb.SETTO("To " + tag);
                mb.SETSUBJ(tag);
                mb.DOSTRINGLN("\x01MSGID: 2:250/1 " + tag);
                mb.DOSTRINGLN("body of " + tag);
                if (mb.WRITEMSG() != 0) _exit(102);
            }
            _exit(mb.CLOSEMSGBASE() == 0 ? 0 : 103);
        }
        writers.push_back(pid);
    }
    // While the holder keeps the lock, nothing may be added.
    usleep(200 * 1000);
    // An empty index file proves no writer has appended anything while the holder keeps the lock.
    EXPECT_EQ(read_file(stem + ".jdx"), "");
    EXPECT_EQ(holder.finish(), 0);
    for (pid_t pid : writers) EXPECT_EQ(testing::wait_child(pid), 0);

    const jc::Base base = jc::read_base(stem, true);
    for (const std::string& p : base.problems) ADD_FAILURE() << p;
    ASSERT_EQ(base.msgs.size(), static_cast<std::size_t>(k_writers * k_messages));
    EXPECT_EQ(base.active_msgs, static_cast<std::uint32_t>(k_writers * k_messages));
    EXPECT_EQ(base.mod_counter, 1u + k_writers * k_messages);
    std::set<std::string> tags;
    for (const jc::Msg& m : base.msgs) {
        const std::string tag = m.sub(jam::k_sf_subject);
        // insert returns false for a tag already seen, which catches a message stored twice.
        EXPECT_TRUE(tags.insert(tag).second) << "twice: " << tag;
        EXPECT_EQ(m.sub(jam::k_sf_receivername), "To " + tag);
        EXPECT_EQ(m.sub(jam::k_sf_msgid), "2:250/1 " + tag);
        EXPECT_EQ(m.body, "body of " + tag + "\r");
    }
    // Each writer's messages appear in the order it wrote them.
    std::map<int, int> next;
    for (const jc::Msg& m : base.msgs) {
        const std::string tag = m.sub(jam::k_sf_subject);
        // tag[1] is the writer's digit, which holds only while k_writers stays below 10. The
        // number after 'm' must count 0, 1, 2 in order for each writer.
        const int w = tag[1] - '0';
        EXPECT_EQ(std::stoi(tag.substr(tag.find('m') + 1)), next[w]++) << tag;
    }
}

}  // namespace
}  // namespace quilt
