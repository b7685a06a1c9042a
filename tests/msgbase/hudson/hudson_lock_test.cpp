// Hudson back end: the base lock, counters taken over from other programs,
// a failed addition leaving the base as it was, and several processes adding
// messages to one base at the same time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "msgbase/hudson/hudson.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

const std::uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

THudsonMsgInfo info_of(const TempDir& tmp) {
    return hudson::decode_info(bytes(read_file(tmp.file("MSGINFO.BBS"))));
}

// Lock attempts that give up within milliseconds; restored afterwards.
class FastLocks {
public:
    FastLocks() : tries_(share::TRIES), delay_(share::TRYDELAY), wait_(share::LOCKWAIT) {
        share::TRIES = 2;
        share::TRYDELAY = 1;
        share::LOCKWAIT = 5;
    }
    ~FastLocks() {
        share::TRIES = tries_;
        share::TRYDELAY = delay_;
        share::LOCKWAIT = wait_;
    }

private:
    std::uint16_t tries_, delay_, wait_;
};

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

// Another program's hold on a byte range of MSGINFO.BBS.
struct Holder {
    share::TShFile f;
    Holder(const std::string& info, std::int32_t start, std::int32_t len) {
        share::SHASSIGN(f, info);
        f.MODE = share::MODE_RW_DENYNONE;
        EXPECT_TRUE(share::SHRESET(f, 1));
        EXPECT_EQ(share::LOCKFILE(f, start, len), 0);
    }
};

TEST(HudsonLock, EitherLockByteKeepsAMessageOut) {
    FastLocks fast;
    struct Case {
        const char* what;
        std::int32_t start, len;
    };
    const Case cases[] = {
        {"byte 406", 406, 1},    // the documented convention
        {"byte 407", 407, 1},    // the other convention
        {"both", 406, 2},        // another copy of this back end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        Base b("002" + tmp.path());
        ASSERT_EQ(b.open_status, 0);
        {
            Holder other(tmp.file("MSGINFO.BBS"), c.start, c.len);
            EXPECT_EQ(b.write("Coordinator", "blocked"), hudson::ST_LOCK);
            EXPECT_FALSE(b.mb.state()->LOCKED);
            EXPECT_EQ(read_file(tmp.file("MSGHDR.BBS")), "");
            EXPECT_EQ(read_file(tmp.file("MSGTXT.BBS")), "");
            Base late("002" + tmp.path());  // sizes are compared under the lock
            EXPECT_EQ(late.open_status, hudson::ST_LOCK);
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
    write_file(tmp.file("MSGINFO.BBS"), raw);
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
    EXPECT_EQ(info_of(tmp).HIGHMSG, 0);  // counters are written when the lock is given back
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

TEST(HudsonLock, FailedAdditionLeavesTheBaseAsItWas) {
    FastLocks fast;
    TempDir tmp;
    {
        Base b("001" + tmp.path());
        ASSERT_EQ(b.write("First", "one"), 0);
    }
    const std::map<std::string, std::string> before = {
        {"MSGINFO.BBS", read_file(tmp.file("MSGINFO.BBS"))},
        {"MSGHDR.BBS", read_file(tmp.file("MSGHDR.BBS"))},
        {"MSGTXT.BBS", read_file(tmp.file("MSGTXT.BBS"))},
        {"MSGIDX.BBS", read_file(tmp.file("MSGIDX.BBS"))},
        {"MSGTOIDX.BBS", read_file(tmp.file("MSGTOIDX.BBS"))},
    };
    // A child whose files may not grow past 1024 bytes: the header and the
    // index records fit, the five text blocks do not.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &lim);
        THudsonMsgBase mb;
        if (!mb.INIT()) _exit(100);
        mb.SETMSGPATH("001" + tmp.path());
        if (mb.OPENMSGBASE() != 0) _exit(101);
        mb.STARTNEWMSG();
        mb.DOSTRINGLN(std::string(1200, 'x'));
        const std::uint16_t st = mb.WRITEMSG();
        const bool lock_kept = mb.state()->LOCKED;
        mb.CLOSEMSGBASE();
        _exit(st == 0 ? 102 : lock_kept ? 103 : 0);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    for (const auto& [name, data] : before) EXPECT_EQ(read_file(tmp.file(name)), data) << name;

    Base b("001" + tmp.path());
    ASSERT_EQ(b.open_status, 0);
    ASSERT_EQ(b.write("Second", "two"), 0);
    EXPECT_EQ(b.mb.GETMSGNUM(), 2);
}

// The text of message `i` of process `p`: long enough for some to take
// several blocks.
std::string text_of(int p, int i) {
    return "process " + std::to_string(p) + " message " + std::to_string(i) + " " +
           std::string(static_cast<std::size_t>(i * 41 + p * 7), static_cast<char>('a' + p));
}

TEST(HudsonLock, SeveralProcessesAddMessagesToOneBase) {
    constexpr int kProcs = 4;
    constexpr int kMsgs = 15;
    TempDir tmp;
    const std::string setting = "009" + tmp.path() + "/base";  // created by the first to come
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // wait until all are started
            for (int i = 0; i < kMsgs; ++i) {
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
    const THudsonMsgInfo info = hudson::decode_info(bytes(read_file(dir + "MSGINFO.BBS")));
    constexpr int kTotal = kProcs * kMsgs;
    EXPECT_EQ(info.HIGHMSG, kTotal);
    EXPECT_EQ(info.ACTIVE, kTotal);
    EXPECT_EQ(info.AREAACTIVE[8], kTotal);

    const std::string hdrs = read_file(dir + "MSGHDR.BBS");
    const std::string idx = read_file(dir + "MSGIDX.BBS");
    const std::string toidx = read_file(dir + "MSGTOIDX.BBS");
    const std::string txt = read_file(dir + "MSGTXT.BBS");
    ASSERT_EQ(hdrs.size(), kTotal * hudson::HDR_SIZE);
    ASSERT_EQ(idx.size(), kTotal * hudson::IDX_SIZE);
    ASSERT_EQ(toidx.size(), kTotal * hudson::TOIDX_SIZE);
    std::set<int> numbers;
    std::set<std::string> seen;
    std::size_t next_block = 0;
    for (int k = 0; k < kTotal; ++k) {
        const THudsonMsgHdr h = hudson::decode_hdr(bytes(hdrs) + k * hudson::HDR_SIZE);
        EXPECT_EQ(h.MSGNUM, k + 1);  // numbered in the order added
        numbers.insert(h.MSGNUM);
        const THudsonMsgIdx x = hudson::decode_idx(bytes(idx) + k * hudson::IDX_SIZE);
        EXPECT_EQ(x.MSGNUM, h.MSGNUM);
        EXPECT_EQ(x.BOARD, 9);
        EXPECT_EQ(h.AREA, 9);
        std::uint8_t to[hudson::TOIDX_SIZE];
        hudson::encode_toidx(h.MSGTO.view(), to);
        EXPECT_EQ(toidx.substr(k * hudson::TOIDX_SIZE, hudson::TOIDX_SIZE),
                  std::string(reinterpret_cast<char*>(to), hudson::TOIDX_SIZE));
        EXPECT_EQ(h.STARTREC, next_block);  // blocks follow one another without gaps
        std::string text;
        for (int b = 0; b < h.NUMRECS; ++b) {
            const std::size_t at = (h.STARTREC + b) * hudson::BLOCK_SIZE;
            text += txt.substr(at + 1, static_cast<unsigned char>(txt[at]));
        }
        next_block += h.NUMRECS;
        // "P<p>M<i>" names the text the message must carry.
        const int p = std::stoi(h.MSGTO.str().substr(1));
        const int i = std::stoi(h.MSGTO.str().substr(h.MSGTO.str().find('M') + 1));
        EXPECT_EQ(text, text_of(p, i) + "\r") << h.MSGTO.str();
        EXPECT_TRUE(seen.insert(h.MSGTO.str()).second) << "twice: " << h.MSGTO.str();
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(txt.size(), next_block * hudson::BLOCK_SIZE);
}

}  // namespace
}  // namespace quilt
