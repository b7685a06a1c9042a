// Hudson back end: the base lock, counters taken over from other programs,
// a failed addition leaving the base as it was, and several processes adding
// messages to one base at the same time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hudson_fixture.h"
#include "msgbase/hudson/hudson.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using hudson_test::bytes;
using hudson_test::FastLocks;
using hudson_test::snapshot;

THudsonMsgInfo info_of(const TempDir& tmp) {
    return hudson_test::info_of(tmp.path());
}

struct Base {
    THudsonMsgBase mb;
    std::uint16_t open_status = 0;
    explicit Base(const std::string& setting) {
        EXPECT_TRUE(mb.INIT());
        mb.SETMSGPATH(setting);
        open_status = mb.OPENMSGBASE();
        mb.SETMAILTYPE(MMTNETMAIL);
    }
    ~Base() { mb.CLOSEMSGBASE(); }
    std::uint16_t write(const std::string& to, const std::string& text) {
        mb.STARTNEWMSG();
        mb.SETTO(to);
        mb.DOSTRINGLN(text);
        return mb.WRITEMSG();
    }
};

// Another program's hold on a byte range of msginfo.bbs: a classic fcntl
// record lock, as other Hudson software takes it, or one like ours.
struct Holder {
    share::TShFile f;
    int classic_fd = -1;
    Holder(const std::string& info, std::int32_t start, std::int32_t len, bool classic) {
        if (classic) {
            classic_fd = ::open(info.c_str(), O_RDWR);
            EXPECT_GE(classic_fd, 0);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = start;
            fl.l_len = len;
            EXPECT_EQ(::fcntl(classic_fd, F_SETLK, &fl), 0);
            return;
        }
        EXPECT_EQ(share::SHASSIGN(f, info), TIoError::none);
        f.MODE = share::k_mode_rw_denynone;
        EXPECT_EQ(share::SHRESET(f, 1), TIoError::none);
        EXPECT_EQ(share::LOCKFILE(f, start, len), TIoError::none);
    }
    ~Holder() {
        if (classic_fd >= 0) ::close(classic_fd);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
};

TEST(HudsonLock, EitherLockByteKeepsAMessageOut) {
    FastLocks fast;
    struct Case {
        const char* what;
        std::int32_t start, len;
        bool classic;
    };
    const Case cases[] = {
        {"byte 406", 406, 1, false},            // the documented convention
        {"byte 407", 407, 1, false},            // the other convention
        {"both", 406, 2, false},                // another copy of this back end
        {"classic lock on 407", 407, 1, true},  // other Hudson software on Linux
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        Base b("002" + tmp.path());
        ASSERT_EQ(b.open_status, 0);
        {
            Holder other(tmp.file("msginfo.bbs"), c.start, c.len, c.classic);
            EXPECT_EQ(b.write("Coordinator", "blocked"), k_status_busy);
            EXPECT_FALSE(b.mb.state()->LOCKED);
            EXPECT_EQ(read_file(tmp.file("msghdr.bbs")), "");
            EXPECT_EQ(read_file(tmp.file("msgtxt.bbs")), "");
            Base late("002" + tmp.path());  // sizes are compared under the lock
            EXPECT_EQ(late.open_status, k_status_busy);
        }
        EXPECT_EQ(b.write("Coordinator", "free"), 0);
        EXPECT_EQ(info_of(tmp).HIGHMSG, 1);
    }
}

TEST(HudsonLock, CountersAreReadAfreshUnderTheLock) {
    TempDir tmp;
    Base b("001" + tmp.path());
    ASSERT_EQ(b.open_status, 0);
    // Another program added 41 messages after this base was opened.
    THudsonMsgInfo info;
    info.LOWMSG = 1;
    info.HIGHMSG = 41;
    info.ACTIVE = 41;
    info.AREAACTIVE[0] = 40;
    info.AREAACTIVE[1] = 1;
    std::string raw(406, '\0');
    hudson::encode_info(info, reinterpret_cast<std::uint8_t*>(raw.data()));
    write_file(tmp.file("msginfo.bbs"), raw);
    ASSERT_EQ(b.write("Coordinator", "after them"), 0);
    EXPECT_EQ(b.mb.GETMSGNUM(), 42);
    const THudsonMsgInfo now = info_of(tmp);
    EXPECT_EQ(now.HIGHMSG, 42);
    EXPECT_EQ(now.ACTIVE, 42);
    EXPECT_EQ(now.AREAACTIVE[0], 41);
    EXPECT_EQ(now.AREAACTIVE[1], 1);
}

TEST(HudsonLock, CallerHeldLockSpansSeveralMessages) {
    FastLocks fast;
    TempDir tmp;
    Base b("001" + tmp.path());
    Base other("001" + tmp.path());
    ASSERT_TRUE(b.mb.LOCKMSGBASE());
    EXPECT_FALSE(other.mb.LOCKMSGBASE());
    ASSERT_EQ(b.write("A", "one"), 0);
    ASSERT_EQ(b.write("B", "two"), 0);
    EXPECT_TRUE(b.mb.state()->LOCKED);
    // The counters reach the disk with each message, so that a crash before
    // the lock is given back leaves no message uncounted.
    EXPECT_EQ(info_of(tmp).HIGHMSG, 2);
    EXPECT_EQ(info_of(tmp).ACTIVE, 2);
    ASSERT_TRUE(b.mb.UNLOCKMSGBASE());
    EXPECT_EQ(info_of(tmp).HIGHMSG, 2);
    ASSERT_TRUE(other.mb.LOCKMSGBASE());
    EXPECT_EQ(other.mb.GETHIGHMSGNUM(), 2);
    ASSERT_EQ(other.write("C", "three"), 0);
    // Closing while locked still writes the counters.
    EXPECT_EQ(other.mb.CLOSEMSGBASE(), 0);
    EXPECT_EQ(info_of(tmp).HIGHMSG, 3);
    EXPECT_EQ(info_of(tmp).ACTIVE, 3);
}

// Runs `body` in a child whose files may not grow past `limit` bytes (a
// write beyond fails as on a full disk) and answers the child's exit code.
template <class Body>
int in_child_with_file_limit(rlim_t limit, Body body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(20);
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{limit, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
        _exit(body());
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return -1;
    return WEXITSTATUS(wstatus);
}

// A failed addition leaves the base as it was, but for the highest number
// once the header carrying it was begun: that number stays given.
TEST(HudsonLock, FailedAdditionLeavesTheBaseAsItWas) {
    FastLocks fast;
    struct Case {
        const char* what;
        bool first;         // a message is in the base before
        rlim_t limit;       // bytes a file may reach
        std::size_t chars;  // text of the message that fails
        int listed;         // entries 1..listed in netmail.bbs before
        bool numbered;      // the failure came after the header was begun
    };
    const Case cases[] = {
        // the five text blocks, written first, do not fit
        {"text", true, 1024, 1200, 0, false},
        // everything fits but the last part of the counters
        {"counters", false, 300, 10, 0, true},
        // the export list of other programs' 200 entries cannot take ours
        {"export list", false, 300, 10, 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        {
            Base b("001" + tmp.path());
            if (c.first) {
                ASSERT_EQ(b.write("First", "one"), 0);
            }
        }
        std::string list;
        for (int e = 1; e <= c.listed; ++e) list += {static_cast<char>(e), '\0'};
        if (c.listed > 0) write_file(tmp.file("netmail.bbs"), list);
        const auto before = snapshot(tmp.path());
        const int child = in_child_with_file_limit(c.limit, [&] {
            THudsonMsgBase mb;
            if (!mb.INIT()) return 100;
            mb.SETMSGPATH("001" + tmp.path());
            if (mb.OPENMSGBASE() != 0) return 101;
            mb.SETMAILTYPE(MMTNETMAIL);
            mb.STARTNEWMSG();
            mb.DOSTRINGLN(std::string(c.chars, 'x'));
            const std::uint16_t st = mb.WRITEMSG();
            const bool lock_kept = mb.state()->LOCKED;
            (void)mb.CLOSEMSGBASE();
            return st != k_status_no_space ? 102 : lock_kept ? 103 : 0;
        });
        EXPECT_EQ(child, 0);
        auto want = before;
        const int high = c.first ? 1 : 0;
        want["msginfo.bbs"] =
            hudson_test::info_bytes(static_cast<std::uint16_t>(high + (c.numbered ? 1 : 0)),
                                    static_cast<std::uint16_t>(high));
        if (c.first) want["msginfo.bbs"][6] = 1;  // board 1 holds the first message
        EXPECT_EQ(snapshot(tmp.path()), want);

        Base b("001" + tmp.path());
        ASSERT_EQ(b.open_status, 0);
        ASSERT_EQ(b.write("Second", "two"), 0);
        EXPECT_EQ(b.mb.GETMSGNUM(), high + (c.numbered ? 2 : 1));
    }
}

// A header rewrite that could not be written is not forgotten: the next
// message is refused with its status, and nothing is added.
TEST(HudsonLock, FailedHeaderRewriteIsReportedByTheNextWrite) {
    TempDir tmp;
    {
        Base b("001" + tmp.path());
        for (const char* to : {"One", "Two", "Three"}) ASSERT_EQ(b.write(to, "text"), 0);
    }
    const auto before = snapshot(tmp.path());
    const int child = in_child_with_file_limit(300, [&] {
        THudsonMsgBase mb;
        if (!mb.INIT()) return 100;
        mb.SETMSGPATH("001" + tmp.path());
        if (mb.OPENMSGBASE() != 0) return 101;
        mb.SEEKFIRST(3);
        if (!mb.SEEKFOUND()) return 102;
        mb.INITMSGHDR();
        mb.SETRCVD(true);
        mb.REWRITEHDR();  // record 2 starts at byte 374, past the limit
        if (mb.write_error() != TIoError::no_space) return 103;
        // Room again: only the kept failure can stop the next message now.
        rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
        mb.SETMAILTYPE(MMTNETMAIL);
        mb.STARTNEWMSG();
        mb.DOSTRINGLN("four");
        const std::uint16_t st = mb.WRITEMSG();
        (void)mb.CLOSEMSGBASE();
        return st == k_status_no_space ? 0 : 104;
    });
    EXPECT_EQ(child, 0);
    auto after = snapshot(tmp.path());
    // The to-index entry of the rewrite lies below the limit and was written.
    EXPECT_EQ(after["msgtoidx.bbs"].substr(72, 13), "\x0C* Received *");
    after.erase("msgtoidx.bbs");
    auto want = before;
    want.erase("msgtoidx.bbs");
    EXPECT_EQ(after, want);
}

// The text of message `i` of process `p`: long enough for some to take
// several blocks.
std::string text_of(int p, int i) {
    return "process " + std::to_string(p) + " message " + std::to_string(i) + " " +
           std::string(static_cast<std::size_t>(i * 41 + p * 7), static_cast<char>('a' + p));
}

TEST(HudsonLock, SeveralProcessesAddMessagesToOneBase) {
    constexpr int k_procs = 4;
    constexpr int k_msgs = 15;
    TempDir tmp;
    const std::string setting = "009" + tmp.path() + "/base";  // created by the first to come
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int p = 0; p < k_procs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // wait until all are started
            for (int i = 0; i < k_msgs; ++i) {
                // One object per message, as the program does it.
                THudsonMsgBase mb;
                if (!mb.INIT()) _exit(1);
                mb.SETMSGPATH(setting);
                if (mb.OPENMSGBASE() != 0) _exit(2);
                mb.SETMAILTYPE(MMTNETMAIL);
                mb.STARTNEWMSG();
                mb.SETTO("P" + std::to_string(p) + "M" + std::to_string(i));
                mb.SETSUBJ("subject");
                mb.DOSTRINGLN(text_of(p, i));
                if (mb.WRITEMSG() != 0) _exit(3);
                if (mb.CLOSEMSGBASE() != 0) _exit(4);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // opens the gate
    for (pid_t pid : pids) {
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(wstatus)) << "child killed";
        EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    }

    const std::string dir = tmp.path() + "/base/";
    const THudsonMsgInfo info = hudson::decode_info(bytes(read_file(dir + "msginfo.bbs")));
    constexpr int k_total = k_procs * k_msgs;
    EXPECT_EQ(info.HIGHMSG, k_total);
    EXPECT_EQ(info.ACTIVE, k_total);
    EXPECT_EQ(info.AREAACTIVE[8], k_total);

    const std::string hdrs = read_file(dir + "msghdr.bbs");
    const std::string idx = read_file(dir + "msgidx.bbs");
    const std::string toidx = read_file(dir + "msgtoidx.bbs");
    const std::string txt = read_file(dir + "msgtxt.bbs");
    ASSERT_EQ(hdrs.size(), k_total * hudson::k_hdr_size);
    ASSERT_EQ(idx.size(), k_total * hudson::k_idx_size);
    ASSERT_EQ(toidx.size(), k_total * hudson::k_toidx_size);
    std::set<int> numbers;
    std::set<std::string> seen;
    std::size_t next_block = 0;
    for (int k = 0; k < k_total; ++k) {
        const THudsonMsgHdr h = hudson::decode_hdr(bytes(hdrs) + k * hudson::k_hdr_size);
        EXPECT_EQ(h.MSGNUM, k + 1);  // numbered in the order added
        numbers.insert(h.MSGNUM);
        const THudsonMsgIdx x = hudson::decode_idx(bytes(idx) + k * hudson::k_idx_size);
        EXPECT_EQ(x.MSGNUM, h.MSGNUM);
        EXPECT_EQ(x.BOARD, 9);
        EXPECT_EQ(h.AREA, 9);
        std::uint8_t to[hudson::k_toidx_size];
        hudson::encode_toidx(h.MSGTO.view(), to);
        EXPECT_EQ(toidx.substr(k * hudson::k_toidx_size, hudson::k_toidx_size),
                  std::string(reinterpret_cast<char*>(to), hudson::k_toidx_size));
        EXPECT_EQ(h.STARTREC, next_block);  // blocks follow one another without gaps
        std::string text;
        for (int b = 0; b < h.NUMRECS; ++b) {
            const std::size_t at = (h.STARTREC + b) * hudson::k_block_size;
            text += txt.substr(at + 1, static_cast<unsigned char>(txt[at]));
        }
        next_block += h.NUMRECS;
        // "P<p>M<i>" names the text the message must carry.
        const int p = std::stoi(h.MSGTO.str().substr(1));
        const int i = std::stoi(h.MSGTO.str().substr(h.MSGTO.str().find('M') + 1));
        EXPECT_EQ(text, text_of(p, i) + "\r") << h.MSGTO.str();
        EXPECT_TRUE(seen.insert(h.MSGTO.str()).second) << "twice: " << h.MSGTO.str();
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(k_total));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(k_total));
    EXPECT_EQ(txt.size(), next_block * hudson::k_block_size);
}

}  // namespace
}  // namespace quilt
