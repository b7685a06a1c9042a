// A Squish base shared with other programs: several processes writing at
// once through the lock, a lock held by another program's classic fcntl
// record lock, and a base written by other Squish software.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "msgbase/squish/squish.h"
#include "squish_check.h"
#include "support/tempdir.h"
#include "util/binio.h"
#include "util/fd.h"

namespace quilt {
namespace {

using binio::get16;
using binio::get32;

// Lowers the lock retries for one test and restores them after it.
struct TLockTiming {
    TLockTiming(std::uint16_t tries, std::uint16_t delay, std::uint16_t wait)
        : tries_(share::TRIES), delay_(share::TRYDELAY), wait_(share::LOCKWAIT) {
        share::TRIES = tries;
        share::TRYDELAY = delay;
        share::LOCKWAIT = wait;
    }
    ~TLockTiming() {
        share::TRIES = tries_;
        share::TRYDELAY = delay_;
        share::LOCKWAIT = wait_;
    }
    std::uint16_t tries_, delay_, wait_;
};

std::uint16_t write_one(const std::string& fn, const std::string& subj, const std::string& text) {
    TSquishMsgBase sq;
    if (!sq.INIT()) return 0xFFFF;
    sq.SETMSGPATH(fn);
    std::uint16_t rc = sq.OPENMSGBASE();
    if (rc != 0) return rc;
    sq.STARTNEWMSG();
    sq.SETFROM("Quillet/2 0.9beta6");
    sq.SETTO("Coordinator");
    sq.SETSUBJ(subj);
    sq.SETDATE("03-07-98");
    sq.SETTIME("17:05");
    sq.DOSTRINGLN(text);
    rc = sq.WRITEMSG();
    sq.CLOSEMSGBASE();
    return rc;
}

// Waits for a child for at most `limit`; kills it when it overstays.
int wait_child(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SquishShared, ProcessesWritingAtOnceLeaveAConsistentBase) {
    testing::TempDir dir;
    const std::string fn = dir.path() + "/netmail";
    {
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.CREATEMSGBASE(0, 0), 0);
    }
    // Frames of one message freed ahead, so that writers also compete for
    // the free chain.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(write_one(fn, "seed", std::string(40 + 10 * i, 's')), 0);
    {
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.OPENMSGBASE(), 0);
        for (int uid = 1; uid <= 6; ++uid) ASSERT_TRUE(sq.KILLMSG(uid));
    }
    constexpr int kProcs = 4, kMsgs = 15;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            share::TRIES = 1000;
            share::TRYDELAY = 1;
            share::LOCKWAIT = 50;
            int failed = 0;
            for (int m = 0; m < kMsgs; ++m) {
                std::string subj = "p" + std::to_string(p) + " m" + std::to_string(m);
                if (write_one(fn, subj, std::string(20 + 7 * m + p, static_cast<char>('a' + p))) !=
                    0)
                    ++failed;
            }
            _exit(failed);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) EXPECT_EQ(wait_child(pid, std::chrono::seconds(60)), 0);

    auto v = sqtest::check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.nummsg, static_cast<std::uint32_t>(kProcs * kMsgs));
    EXPECT_EQ(v.uid, 6u + kProcs * kMsgs + 1);
    std::map<std::string, int> seen;
    for (const auto& s : v.subjects) ++seen[s];
    for (int p = 0; p < kProcs; ++p)
        for (int m = 0; m < kMsgs; ++m)
            EXPECT_EQ(seen["p" + std::to_string(p) + " m" + std::to_string(m)], 1) << p << " " << m;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcs * kMsgs));
}

// Another program holds byte 0 of the data file with a classic fcntl record
// lock: WRITEMSG gives up with 5 and writes nothing; once the lock is gone
// the message is written.
TEST(SquishShared, ClassicRecordLockOfAnotherProgramExcludes) {
    testing::TempDir dir;
    const std::string fn = dir.path() + "/netmail";
    {
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.CREATEMSGBASE(0, 0), 0);
    }
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open((fn + ".sqd").c_str(), O_RDWR);
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'L' : 'E';
        if (write(to_parent[1], &ok, 1) != 1) _exit(2);
        char c;
        if (read(to_child[0], &c, 1) != 1) _exit(3);
        _exit(0);  // the lock goes with the process
    }
    char state = 0;
    ASSERT_EQ(read(to_parent[0], &state, 1), 1);
    ASSERT_EQ(state, 'L');
    const std::string before = testing::read_file(fn + ".sqd");
    {
        TLockTiming fast(3, 1, 10);
        EXPECT_EQ(write_one(fn, "blocked", "x"), k_status_busy);
    }
    EXPECT_TRUE(testing::read_file(fn + ".sqd") == before);
    EXPECT_EQ(testing::read_file(fn + ".sqi"), "");
    char go = 'U';
    ASSERT_EQ(write(to_child[1], &go, 1), 1);
    EXPECT_EQ(wait_child(pid, std::chrono::seconds(10)), 0);
    {
        TLockTiming fast(3, 1, 10);
        EXPECT_EQ(write_one(fn, "free", "x"), 0);
    }
    EXPECT_EQ(sqtest::check_base(fn).nummsg, 1u);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

// Two objects on one base, as two programs would hold it: while one holds
// the lock the other's WRITEMSG gives up with 5; after the unlock it writes.
TEST(SquishShared, LockOfAnotherObjectExcludes) {
    testing::TempDir dir;
    const std::string fn = dir.path() + "/netmail";
    TSquishMsgBase holder;
    ASSERT_TRUE(holder.INIT());
    holder.SETMSGPATH(fn);
    ASSERT_EQ(holder.CREATEMSGBASE(0, 0), 0);
    ASSERT_EQ(holder.OPENMSGBASE(), 0);
    TLockTiming fast(3, 1, 10);
    ASSERT_TRUE(holder.LOCKMSGBASE());
    EXPECT_EQ(write_one(fn, "blocked", "x"), k_status_busy);
    EXPECT_EQ(testing::read_file(fn + ".sqd").size(), 256u);
    ASSERT_TRUE(holder.UNLOCKMSGBASE());
    EXPECT_EQ(write_one(fn, "free", "x"), 0);
    EXPECT_EQ(sqtest::check_base(fn).subjects, std::vector<std::string>{"free"});
}

// ---- A base written by other Squish software -------------------------------

// Builds records byte by byte, independent of the back end's encoders.
struct TBytes {
    std::string b;
    void u16(std::uint16_t v) { b += char(v & 0xFF), b += char(v >> 8); }
    void u32(std::uint32_t v) { u16(std::uint16_t(v)), u16(std::uint16_t(v >> 16)); }
    void az(const std::string& s, std::size_t size) {
        std::string f = s;
        f.resize(size, '\0');
        b += f;
    }
    void pad_to(std::size_t n, char c = '\0') { b.resize(n, c); }
};

constexpr std::uint32_t kUniqueIdAttr = 0x00020000;  // "UMSGID is valid"

// A message frame: 28-byte frame header, 238-byte message header, control
// area with the kludges, text; FRAMELENGTH leaves `slack` spare bytes.
void add_frame(TBytes& f, std::uint32_t next, std::uint32_t prev, const std::string& to,
               const std::string& subj, const std::string& control, const std::string& text,
               std::uint32_t slack) {
    std::uint32_t msglen = 238 + std::uint32_t(control.size() + text.size());
    f.u32(0xAFAE4453);                                    // ID
    f.u32(next);                                          // NEXTFRAME
    f.u32(prev);                                          // PREVFRAME
    f.u32(msglen + slack);                                // FRAMELENGTH
    f.u32(msglen);                                        // MSGLENGTH
    f.u32(std::uint32_t(control.size()));                 // CONTROLLENGTH
    f.u16(0);                                             // FRAMETYPE message
    f.u16(0);                                             // RSVD
    f.u32(0x0101 | kUniqueIdAttr);                        // ATTR private, local, unique id
    f.az("Tosser Sysop", 36);                             // MSGFROM
    f.az(to, 36);                                         // MSGTO
    f.az(subj, 72);                                       // SUBJ
    f.u16(2), f.u16(240), f.u16(1), f.u16(0);             // ORIG
    f.u16(2), f.u16(240), f.u16(5), f.u16(0);             // DEST
    f.u32(0x88A02467);                                    // DATEWRITTEN 1998-03-07 17:05
    f.u32(0x88A02467);                                    // DATEARRIVED
    f.u16(60);                                            // UTCOFFSET
    f.u32(0);                                             // REPLYTO
    for (int i = 0; i < 10; ++i) f.u32(i == 0 ? 77 : 0);  // REPLIES
    f.az("07 Mar 98  17:05:00", 20);                      // AZDATE
    f.b += control;
    f.b += text;
    f.b.append(slack, '\xEE');  // the unused rest of the frame
}

TEST(SquishShared, BaseOfOtherSoftwareIsAppendedWithoutDamage) {
    testing::TempDir dir;
    const std::string fn = dir.path() + "/netmail";
    const std::string ctl1 = "\x01MSGID: 2:240/1 0badf00d\x01PID: Tosser 1.0";
    const std::string ctl2 = "\x01MSGID: 2:240/1 0badf00e";
    const std::string txt1 = std::string("Hello\rWorld\r") + '\0';
    const std::string txt2 = "No NUL at the end\r";
    const std::uint32_t f1 = 256;
    const std::uint32_t f1len = 28 + 238 + std::uint32_t(ctl1.size() + txt1.size()) + 16;
    const std::uint32_t f2 = f1 + f1len;
    const std::uint32_t f2len = 28 + 238 + std::uint32_t(ctl2.size() + txt2.size());

    TBytes frames;
    add_frame(frames, f2, 0, "Coordinator", "first", ctl1, txt1, 16);
    add_frame(frames, 0, f1, "SysOp", "second", ctl2, txt2, 0);
    const std::uint32_t end = f2 + f2len;

    TBytes h;
    h.u16(256);                     // LEN
    h.u16(0);                       // RSVD1
    h.u32(2);                       // NUMMSG
    h.u32(2);                       // HIGHMSG
    h.u32(0);                       // SKIPMSG
    h.u32(41);                      // HIGHWATER
    h.u32(43);                      // UID: numbers 41 and 42 given out
    h.az("C:\\MAIL\\NETMAIL", 80);  // BASE
    h.u32(f1);                      // BEGINFRAME
    h.u32(f2);                      // LASTFRAME
    h.u32(0);                       // FIRSTFREE
    h.u32(0);                       // LASTFREE
    h.u32(end);                     // ENDFRAME
    h.u32(0);                       // MAXMSG
    h.u16(14);                      // KEEPDAYS
    h.u16(28);                      // SQHDRSIZE
    h.pad_to(240);
    h.b += "reserved-bytes!!";  // something in RSVD2 that must survive
    ASSERT_EQ(h.b.size(), 256u);
    const std::string data = h.b + frames.b;
    ASSERT_EQ(data.size(), end);
    testing::write_file(fn + ".sqd", data);

    TBytes idx;
    idx.u32(f1), idx.u32(41), idx.u32(SQHASHNAME("Coordinator"));
    idx.u32(f2), idx.u32(42), idx.u32(SQHASHNAME("SysOp"));
    for (int i = 0; i < 8; ++i)
        idx.u32(0xFFFFFFFF), idx.u32(0xFFFFFFFF), idx.u32(0xFFFFFFFF);  // padding
    testing::write_file(fn + ".sqi", idx.b);

    ASSERT_EQ(write_one(fn, "ours", "Appended"), 0);

    const std::string after = testing::read_file(fn + ".sqd");
    auto v = sqtest::check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.uids, (std::vector<std::uint32_t>{41, 42, 43}));
    EXPECT_EQ(v.frames, (std::vector<std::uint32_t>{f1, f2, end}));
    // Header: only the fields a new message changes.
    std::string want_h = h.b;
    auto* p = reinterpret_cast<std::uint8_t*>(want_h.data());
    binio::put32(p + 4, 3);                      // NUMMSG
    binio::put32(p + 8, 3);                      // HIGHMSG
    binio::put32(p + 20, 44);                    // UID
    binio::put32(p + 108, end);                  // LASTFRAME
    binio::put32(p + 120, end + 28 + 238 + 10);  // ENDFRAME: "Appended\r" + NUL
    EXPECT_EQ(after.substr(0, 256), want_h);
    // First frame untouched; second frame only got its NEXTFRAME.
    EXPECT_TRUE(after.substr(f1, f1len) == data.substr(f1, f1len));
    std::string want_f2 = data.substr(f2, f2len);
    binio::put32(reinterpret_cast<std::uint8_t*>(want_f2.data()) + 4, end);
    EXPECT_TRUE(after.substr(f2, f2len) == want_f2);
    // Index: the two old records as they were, ours in the first padding
    // record, and the rest of the padding untouched (the file is not cut).
    std::string x = testing::read_file(fn + ".sqi");
    ASSERT_EQ(x.size(), idx.b.size());
    EXPECT_EQ(x.substr(0, 24), idx.b.substr(0, 24));
    EXPECT_EQ(get32(reinterpret_cast<const std::uint8_t*>(x.data()) + 24), end);  // our OFS
    EXPECT_EQ(get32(reinterpret_cast<const std::uint8_t*>(x.data()) + 28), 43u);  // our UMSGID
    EXPECT_EQ(x.substr(36), idx.b.substr(36));

    // All three read back; the control lines come first, one text line each.
    TSquishMsgBase sq;
    ASSERT_TRUE(sq.INIT());
    sq.SETMSGPATH(fn);
    ASSERT_EQ(sq.OPENMSGBASE(), 0);
    std::vector<std::vector<std::string>> texts;
    for (sq.SEEKFIRST(0); sq.SEEKFOUND(); sq.SEEKNEXT()) {
        sq.MSGTXTSTARTUP();
        std::vector<std::string> lines;
        while (!sq.EOM && lines.size() < 100) lines.push_back(sq.GETSTRING());
        texts.push_back(lines);
    }
    EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{
                         {"\x01MSGID: 2:240/1 0badf00d", "\x01PID: Tosser 1.0", "Hello", "World"},
                         {"\x01MSGID: 2:240/1 0badf00e", "No NUL at the end"},
                         {"Appended"}}));
    sq.SEEKFIRST(41);
    sq.INITMSGHDR();
    EXPECT_TRUE(sq.ISPRIV());
    EXPECT_EQ(sq.GETSEEALSO(), 77);
    EXPECT_EQ(sq.GETTO(), "Coordinator");
}

}  // namespace
}  // namespace quilt

// ---- Other Squish software writing beside this program ----------------------

namespace quilt {
namespace {

// The index record of a message another writer added.
struct TOtherRecord {
    std::uint32_t entry = 0, ofs = 0, uid = 0, hash = 0;
};

// What other Squish software does to add a message: under a classic fcntl
// lock on byte 0 of the data file it appends a frame at ENDFRAME, links it
// after LASTFRAME and counts it in the base header. Its index record is
// written only after the lock is released, by other_fill_index.
bool other_append(const std::string& fn, const std::string& subj, TOtherRecord& rec) {
    TFd fd(open((fn + ".sqd").c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return false;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    while (fcntl(fd.get(), F_SETLKW, &fl) != 0)
        if (errno != EINTR) return false;
    std::uint8_t h[256];
    if (pread(fd.get(), h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
    const std::uint32_t nummsg = get32(h + 4), uid = get32(h + 20);
    const std::uint32_t last = get32(h + 108), end = get32(h + 120);
    TBytes frame;
    add_frame(frame, 0, last, "Coordinator", subj, "", subj + "\r" + '\0', 0);
    const std::uint32_t len = static_cast<std::uint32_t>(frame.b.size());
    std::uint8_t next[4];
    binio::put32(next, end);
    bool done = pwrite(fd.get(), frame.b.data(), len, end) == static_cast<ssize_t>(len);
    if (done && last != 0)
        done = pwrite(fd.get(), next, 4, last + 4) == 4;  // NEXTFRAME of the last frame
    if (last == 0) binio::put32(h + 104, end);            // BEGINFRAME
    binio::put32(h + 4, nummsg + 1);                      // NUMMSG
    binio::put32(h + 8, nummsg + 1);                      // HIGHMSG
    binio::put32(h + 20, uid + 1);                        // UID
    binio::put32(h + 108, end);                           // LASTFRAME
    binio::put32(h + 120, end + len);                     // ENDFRAME
    if (done) done = pwrite(fd.get(), h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    fl.l_type = F_UNLCK;
    fcntl(fd.get(), F_SETLK, &fl);
    rec = TOtherRecord{nummsg, end, uid, SQHASHNAME("Coordinator")};
    return done;
}

// The other writer fills in its index record, holding no lock.
bool other_fill_index(const std::string& fn, const TOtherRecord& rec) {
    TFd fd(open((fn + ".sqi").c_str(), O_RDWR | O_CLOEXEC));
    TBytes r;
    r.u32(rec.ofs);   // OFS
    r.u32(rec.uid);   // UMSGID
    r.u32(rec.hash);  // HASH
    return fd && pwrite(fd.get(), r.b.data(), 12, static_cast<off_t>(rec.entry) * 12) == 12;
}

void create_base(const std::string& fn) {
    TSquishMsgBase sq;
    ASSERT_TRUE(sq.INIT());
    sq.SETMSGPATH(fn);
    ASSERT_EQ(sq.CREATEMSGBASE(0, 0), 0);
}

// One byte through a pipe; false at its end.
bool send(const TFd& fd, char c) {
    return write(fd.get(), &c, 1) == 1;
}
bool receive(const TFd& fd, char want) {
    char c = 0;
    return read(fd.get(), &c, 1) == 1 && c == want;
}

// The other writer adds its message and releases the lock; this program
// takes the lock before the other has filled in its index record, which so
// lies past the records read under the lock (and before the place of ours).
// The other fills it in while this program appends. The base is neither
// refused as damaged nor is the other's record blanked.
TEST(SquishShared, IndexRecordOfAnotherWriterFilledInWhileWeAppendIsKept) {
    testing::TempDir dir;
    const std::string fn = dir.path() + "/netmail";
    create_base(fn);
    ASSERT_EQ(write_one(fn, "ours 1", "x"), 0);
    ASSERT_EQ(write_one(fn, "ours 2", "x"), 0);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    TFd from_child(up[0]), to_parent(up[1]), from_parent(down[0]), to_child(down[1]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        (void)to_child.close();
        TOtherRecord rec;
        if (!other_append(fn, "theirs", rec) || !send(to_parent, 'A')) _exit(1);
        if (!receive(from_parent, 'G')) _exit(2);
        if (!other_fill_index(fn, rec) || !send(to_parent, 'F')) _exit(3);
        _exit(0);
    }
    (void)to_parent.close();
    (void)from_parent.close();
    ASSERT_TRUE(receive(from_child, 'A'));
    {
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(fn);
        ASSERT_EQ(sq.OPENMSGBASE(), 0);
        ASSERT_TRUE(sq.LOCKMSGBASE());
        ASSERT_EQ(testing::read_file(fn + ".sqi").size(), 24u);  // the other's record not there yet
        ASSERT_TRUE(send(to_child, 'G'));
        ASSERT_TRUE(receive(from_child, 'F'));
        sq.STARTNEWMSG();
        sq.SETTO("Coordinator");
        sq.SETSUBJ("ours 3");
        sq.DOSTRINGLN("x");
        EXPECT_EQ(sq.WRITEMSG(), 0);
        EXPECT_TRUE(sq.UNLOCKMSGBASE());
    }
    EXPECT_EQ(wait_child(pid, std::chrono::seconds(10)), 0);
    auto v = sqtest::check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.uids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(v.subjects, (std::vector<std::string>{"ours 1", "ours 2", "theirs", "ours 3"}));
}

// Writers of both kinds at once: processes of other software, which fill in
// their index records after releasing the lock, and processes of this
// program. Every message is in, and every record within the count names its
// message frame.
TEST(SquishShared, MixedWritersLeaveEveryIndexRecordInPlace) {
    testing::TempDir dir;
    const std::string fn = dir.path() + "/netmail";
    create_base(fn);
    constexpr int kOthers = 2, kOurs = 2, kMsgs = 20;
    std::vector<pid_t> kids;
    for (int p = 0; p < kOthers + kOurs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            share::TRIES = 2000;
            share::TRYDELAY = 1;
            share::LOCKWAIT = 50;
            int failed = 0;
            for (int m = 0; m < kMsgs; ++m) {
                const std::string subj = "p" + std::to_string(p) + " m" + std::to_string(m);
                if (p < kOthers) {
                    TOtherRecord rec;
                    bool done = other_append(fn, subj, rec);
                    usleep(500);  // the record is missing for a while
                    if (!done || !other_fill_index(fn, rec)) ++failed;
                } else if (write_one(fn, subj, "x") != 0) {
                    ++failed;
                }
            }
            _exit(failed);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) EXPECT_EQ(wait_child(pid, std::chrono::seconds(120)), 0);

    auto v = sqtest::check_base(fn);
    ASSERT_EQ(v.problem, "");
    EXPECT_EQ(v.nummsg, static_cast<std::uint32_t>((kOthers + kOurs) * kMsgs));
    std::map<std::string, int> seen;
    for (const auto& s : v.subjects) ++seen[s];
    EXPECT_EQ(seen.size(), static_cast<std::size_t>((kOthers + kOurs) * kMsgs));
}

}  // namespace
}  // namespace quilt
