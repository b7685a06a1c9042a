// Ezycom back end shared with other writers: a held text file, two processes
// appending to one area, a writer without locks overwriting our records, and
// writes that fail half way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "msgbase/ezycom/ezycom.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::read_file;
using testing::TempDir;

// Lowers the retry settings for one test and puts them back afterwards.
struct Retries {
    Retries(std::uint16_t tries, std::uint16_t delay)
        : tries_(share::TRIES), delay_(share::TRYDELAY), wait_(share::LOCKWAIT) {
        share::TRIES = tries;
        share::TRYDELAY = delay;
        share::LOCKWAIT = 10;
    }
    ~Retries() {
        share::TRIES = tries_;
        share::TRYDELAY = delay_;
        share::LOCKWAIT = wait_;
    }
    std::uint16_t tries_, delay_, wait_;
};

// Waits for a child, at most about ten seconds; its exit code or -1.
int wait_child(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

std::string body(char tag, int n) { return std::string(12000 + n, tag) + " " + std::to_string(n); }

class EzycomShare : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir(td.file("AREA1").c_str(), 0777), 0); }

    std::unique_ptr<TEzyMsgBase> open() const {
        auto mb = std::make_unique<TEzyMsgBase>();
        if (!mb->INIT()) return nullptr;
        mb->SETMSGPATH("0005" + td.path() + "/");
        if (mb->OPENMSGBASE() != 0) return nullptr;
        mb->SETMAILTYPE(MMTNETMAIL);
        return mb;
    }

    // Writes one message with a fresh object, as the program does; 0 or the
    // failing status.
    std::uint16_t write_one(char tag, int n) const {
        auto mb = open();
        if (!mb) return 999;
        mb->STARTNEWMSG();
        mb->SETTO(std::string(1, tag));
        mb->SETSUBJ(std::to_string(n));
        mb->DOSTRINGLN(body(tag, n));
        const std::uint16_t rc = mb->WRITEMSG();
        mb->CLOSEMSGBASE();
        return rc;
    }

    std::string hdr_file() const { return td.file("AREA1/MSGH005.BBS"); }
    std::string txt_file() const { return td.file("AREA1/MSGT005.BBS"); }
    std::vector<TEzyMsgHdr> headers() const {
        const std::string raw = read_file(hdr_file());
        std::vector<TEzyMsgHdr> out;
        for (std::size_t at = 0; at + k_ezy_hdr_size <= raw.size(); at += k_ezy_hdr_size)
            out.push_back(decode_ezy_hdr(reinterpret_cast<const std::uint8_t*>(raw.data() + at)));
        return out;
    }

    TempDir td;
};

TEST_F(EzycomShare, HeldTextFileRefusesTheMessageWhole) {
    Retries quick(3, 2);
    ASSERT_EQ(write_one('A', 1), 0);
    const std::string hdr_before = read_file(hdr_file());
    const std::string txt_before = read_file(txt_file());
    const std::string count_before = read_file(td.file("MSGCOUNT.BBS"));
    const std::string fast_before = read_file(td.file("MSGFAST.BBS"));

    share::TShFile holder;  // another writer, holding the text file deny-write
    ASSERT_TRUE(ok(share::SHASSIGN(holder, txt_file())));
    holder.MODE = share::k_mode_rw_denywrite;
    ASSERT_TRUE(ok(share::SHRESET(holder, 1)));
    EXPECT_EQ(write_one('B', 2), k_status_busy);
    EXPECT_EQ(read_file(hdr_file()), hdr_before);
    EXPECT_EQ(read_file(txt_file()), txt_before);
    EXPECT_EQ(read_file(td.file("MSGCOUNT.BBS")), count_before);
    EXPECT_EQ(read_file(td.file("MSGFAST.BBS")), fast_before);

    ASSERT_TRUE(ok(share::SHCLOSE(holder)));
    ASSERT_EQ(write_one('B', 2), 0);
    EXPECT_EQ(headers().size(), 2u);
}

TEST_F(EzycomShare, WriterWaitsForAHolderThatLetsGo) {
    Retries patient(200, 10);  // up to 2 s in all
    ASSERT_EQ(write_one('A', 1), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        share::TShFile holder;
        holder.MODE = share::k_mode_rw_denywrite;
        const bool held = ok(share::SHASSIGN(holder, txt_file())) && ok(share::SHRESET(holder, 1));
        (void)!::write(ready[1], held ? "1" : "0", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        _exit(held ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(c, '1');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(write_one('B', 2), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(headers().size(), 2u);
}

TEST_F(EzycomShare, TwoProcessesWritingOneAreaKeepEveryMessageWhole) {
    Retries patient(3000, 2);
    constexpr int k_each = 50;
    const char tags[] = {'A', 'B'};
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = ::fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            ::alarm(60);
            ::close(go[1]);
            char c;
            (void)!::read(go[0], &c, 1);  // both start when the pipe closes
            for (int n = 1; n <= k_each; ++n)
                if (write_one(tags[p], n) != 0) _exit(10 + n);
            _exit(0);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(wait_child(pids[0]), 0);
    EXPECT_EQ(wait_child(pids[1]), 0);

    const auto hdrs = headers();
    ASSERT_EQ(read_file(hdr_file()).size(), 2 * k_each * k_ezy_hdr_size);
    const std::string text = read_file(txt_file());
    // Texts lie back to back in the order of their headers, each whole.
    std::int32_t at = 0;
    std::set<std::string> seen;
    for (const auto& h : hdrs) {
        EXPECT_EQ(h.TXTSTART, at);
        const int n = std::stoi(h.SUBJ.str());
        EXPECT_EQ(text.substr(h.TXTSTART, h.TXTLEN), body(h.MSGTO[0], n) + std::string("\r\0", 2));
        at = h.TXTSTART + h.TXTLEN;
        seen.insert(h.MSGTO.str() + h.SUBJ.str());
    }
    EXPECT_EQ(at, static_cast<std::int32_t>(text.size()));
    EXPECT_EQ(seen.size(), 2u * k_each);
    // One fast index record per message, numbered 1 to 40; the count is 40.
    const std::string fast = read_file(td.file("MSGFAST.BBS"));
    ASSERT_EQ(fast.size(), 2 * k_each * k_ezy_fast_size);
    std::set<int> nums;
    for (std::size_t i = 0; i < fast.size(); i += k_ezy_fast_size) {
        const auto rec = decode_ezy_fast(reinterpret_cast<const std::uint8_t*>(fast.data() + i));
        EXPECT_EQ(rec.AREA, 5);
        nums.insert(rec.MSGNUM);
        EXPECT_EQ(rec.CRCTO, ezy_name_crc(hdrs[rec.MSGNUM - 1].MSGTO));
    }
    EXPECT_EQ(nums.size(), 2u * k_each);
    EXPECT_EQ(*nums.begin(), 1);
    EXPECT_EQ(*nums.rbegin(), 2 * k_each);
    const std::string count = read_file(td.file("MSGCOUNT.BBS"));
    EXPECT_EQ(static_cast<unsigned char>(count[8]), 2u * k_each);
}

// A header write that fails half way (file size limit) leaves its text behind
// without a header; the next message starts after that text and still gets
// the right number and a whole record.
TEST_F(EzycomShare, FailedHeaderWriteDoesNotSpoilTheNextMessage) {
    {
        auto mb = open();  // creates the area and its tables
        ASSERT_TRUE(mb);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto mb = open();
        if (!mb) _exit(1);
        mb->STARTNEWMSG();
        mb->DOSTRINGLN("lost");
        rlimit small = old;
        small.rlim_cur = 100;  // the text fits, the 186-byte header does not
        ::setrlimit(RLIMIT_FSIZE, &small);
        const std::uint16_t failed = mb->WRITEMSG();
        ::setrlimit(RLIMIT_FSIZE, &old);
        if (failed == 0) _exit(2);
        mb->STARTNEWMSG();  // the same object goes on
        mb->DOSTRINGLN("kept");
        if (mb->WRITEMSG() != 0) _exit(3);
        _exit(mb->GETMSGNUM() == 1 ? 0 : 4);
    }
    ASSERT_EQ(wait_child(pid), 0);
    ASSERT_EQ(write_one('C', 7), 0);  // and a fresh object after it

    EXPECT_EQ(read_file(txt_file()), std::string("lost\r\0kept\r\0", 12) + body('C', 7) +
                                         std::string("\r\0", 2));
    const auto hdrs = headers();
    ASSERT_EQ(read_file(hdr_file()).size(), 2 * k_ezy_hdr_size);
    EXPECT_EQ(hdrs[0].TXTSTART, 6);
    EXPECT_EQ(hdrs[0].TXTLEN, 6);
    EXPECT_EQ(hdrs[1].TXTSTART, 12);
    EXPECT_EQ(hdrs[1].MSGTO, "C");
    const std::string fast = read_file(td.file("MSGFAST.BBS"));
    ASSERT_EQ(fast.size(), 2 * k_ezy_fast_size);
    EXPECT_EQ(decode_ezy_fast(reinterpret_cast<const std::uint8_t*>(fast.data())).MSGNUM, 1);
    EXPECT_EQ(decode_ezy_fast(reinterpret_cast<const std::uint8_t*>(fast.data() + 8)).MSGNUM, 2);
    EXPECT_EQ(read_file(td.file("MSGCOUNT.BBS"))[8], 2);
}

// Another Ezycom writer as it runs on Linux: it takes its positions from the
// file sizes, writes its text and header there without any lock, and then
// counts its message under the counter lock. Here it has read the sizes
// before our records land and writes after them, onto ours; holding the
// counter lock from the start only pins that timing down.
TEST_F(EzycomShare, RecordsAnUnlockedWriterOverwritesAreWrittenAgain) {
    Retries patient(2000, 5);
    ASSERT_EQ(write_one('A', 1), 0);
    const std::string their_text("other writer\r\0", 14);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);
        const int count = ::open(td.file("MSGCOUNT.BBS").c_str(), O_RDWR);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 8;  // the counter of area 5
        fl.l_len = 2;
        if (count < 0 || ::fcntl(count, F_SETLK, &fl) != 0) _exit(1);
        struct stat txt_st{}, hdr_st{};
        ::stat(txt_file().c_str(), &txt_st);
        ::stat(hdr_file().c_str(), &hdr_st);
        (void)!::write(ready[1], "1", 1);
        for (int i = 0;; ++i) {  // until our header has landed
            struct stat now{};
            if (::stat(hdr_file().c_str(), &now) == 0 && now.st_size > hdr_st.st_size) break;
            if (i == 10000) _exit(2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        TEzyMsgHdr theirs;
        theirs.TXTSTART = static_cast<std::int32_t>(txt_st.st_size);
        theirs.TXTLEN = static_cast<std::int32_t>(their_text.size());
        theirs.MSGTO = "Other";
        theirs.SUBJ = "theirs";
        TEzyHdrBytes bytes;
        encode_ezy_hdr(theirs, bytes.data());
        const int txt = ::open(txt_file().c_str(), O_WRONLY);
        const int hdr = ::open(hdr_file().c_str(), O_WRONLY);
        if (::pwrite(txt, their_text.data(), their_text.size(), txt_st.st_size) != 14 ||
            ::pwrite(hdr, bytes.data(), bytes.size(), hdr_st.st_size) != 186)
            _exit(3);
        _exit(0);  // the counter lock goes with the process
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);

    auto mb = open();
    ASSERT_TRUE(mb);
    mb->STARTNEWMSG();
    mb->SETTO("B");
    mb->SETSUBJ("2");
    mb->DOSTRINGLN(body('B', 2));
    EXPECT_EQ(mb->WRITEMSG(), 0);
    EXPECT_EQ(mb->GETMSGNUM(), 3);  // number 2 is the other writer's now
    const auto notices = mb->take_notices();
    mb->CLOSEMSGBASE();
    EXPECT_EQ(wait_child(pid), 0);

    const std::size_t a_len = body('A', 1).size() + 2;  // with CR and NUL
    const std::size_t b_len = body('B', 2).size() + 2;
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], "Another writer overwrote the new text at offset " +
                              std::to_string(a_len) + " of \"" + txt_file() +
                              "\"; writing it again at the end");
    EXPECT_EQ(notices[1], "Another writer overwrote the new header, message 2 of \"" + hdr_file() +
                              "\"; writing it again at the end");
    const auto hdrs = headers();
    ASSERT_EQ(hdrs.size(), 3u);
    const std::string text = read_file(txt_file());
    const std::string tail("\r\0", 2);
    EXPECT_EQ(hdrs[0].MSGTO, "A");
    EXPECT_EQ(text.substr(hdrs[0].TXTSTART, hdrs[0].TXTLEN), body('A', 1) + tail);
    EXPECT_EQ(hdrs[1].MSGTO, "Other");  // theirs stays as they wrote it
    EXPECT_EQ(text.substr(hdrs[1].TXTSTART, hdrs[1].TXTLEN), their_text);
    EXPECT_EQ(hdrs[2].MSGTO, "B");
    EXPECT_EQ(hdrs[2].TXTSTART, static_cast<std::int32_t>(a_len + b_len));  // after the spoilt copy
    EXPECT_EQ(text.substr(hdrs[2].TXTSTART, hdrs[2].TXTLEN), body('B', 2) + tail);
    const std::string fast = read_file(td.file("MSGFAST.BBS"));
    ASSERT_EQ(fast.size(), 2 * k_ezy_fast_size);
    EXPECT_EQ(decode_ezy_fast(reinterpret_cast<const std::uint8_t*>(fast.data() + 8)).MSGNUM, 3);
    EXPECT_EQ(read_file(td.file("MSGCOUNT.BBS"))[8], 2);  // ours only: theirs never counted
}

// A table write that fails (here the file size limit) is reported by
// WRITEMSG, although the message itself is stored; the other tables are
// still brought up to date.
TEST_F(EzycomShare, FailedTableWriteIsReported) {
    constexpr rlim_t k_limit = 1000;
    struct Case {
        const char* what;
        const char* area;     // the setting's area number
        std::size_t fast;     // bytes in the fast index beforehand
        bool fast_grows;      // a fast index record is added
        bool counted;         // the area's counter goes up
    } cases[] = {
        {"fast index full", "0005", k_limit, false, true},
        {"counter past the limit", "1000", 0, true, false},  // counter at offset 1998
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::uint16_t area = static_cast<std::uint16_t>(std::stoi(c.area));
        const std::string area_dir = dir.file(ezy_area_dir_name(area));
        ASSERT_EQ(::mkdir(area_dir.c_str(), 0777), 0);
        {
            TEzyMsgBase mb;  // creates the area and the tables
            ASSERT_TRUE(mb.INIT());
            mb.SETMSGPATH(std::string(c.area) + dir.path());
            ASSERT_EQ(mb.OPENMSGBASE(), 0);
        }
        testing::write_file(dir.file("MSGFAST.BBS"), std::string(c.fast, 'f'));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(20);
            ::signal(SIGXFSZ, SIG_IGN);
            TEzyMsgBase mb;
            if (!mb.INIT()) _exit(200);
            mb.SETMSGPATH(std::string(c.area) + dir.path());
            if (mb.OPENMSGBASE() != 0) _exit(201);
            mb.SETMAILTYPE(MMTNETMAIL);
            mb.STARTNEWMSG();
            mb.SETTO("Sysop");
            mb.DOSTRINGLN("stored");
            rlimit small{k_limit, k_limit};
            ::setrlimit(RLIMIT_FSIZE, &small);
            const std::uint16_t rc = mb.WRITEMSG();
            _exit(rc < 200 ? rc : 202);
        }
        EXPECT_EQ(wait_child(pid), k_status_no_space) << c.what;
        const std::string base_name = area_dir + "/" + ezy_area_file_name('H', area);
        EXPECT_EQ(read_file(base_name).size(), k_ezy_hdr_size)
            << c.what << ": the message is stored";
        EXPECT_EQ(read_file(dir.file("MSGFAST.BBS")).size(), c.fast + (c.fast_grows ? 8 : 0))
            << c.what;
        const std::string count = read_file(dir.file("MSGCOUNT.BBS"));
        EXPECT_EQ(count[static_cast<std::size_t>(area - 1) * 2], c.counted ? 1 : 0) << c.what;
        EXPECT_EQ(read_file(dir.file("MSGEXPRT.BBS"))[area - 1], 1) << c.what;
    }
}

}  // namespace
}  // namespace quilt
