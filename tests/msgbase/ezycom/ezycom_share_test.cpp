// Ezycom back end shared with other writers: a held text file, two processes
// appending to one area, a header write that fails half way.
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

    std::string hdr_file() const { return td.file("AREA1/MsgH005.bbs"); }
    std::string txt_file() const { return td.file("AREA1/MsgT005.bbs"); }
    std::vector<TEzyMsgHdr> headers() const {
        const std::string raw = read_file(hdr_file());
        std::vector<TEzyMsgHdr> out;
        for (std::size_t at = 0; at + EZY_HDR_SIZE <= raw.size(); at += EZY_HDR_SIZE)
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
    const std::string count_before = read_file(td.file("MsgCount.Bbs"));
    const std::string fast_before = read_file(td.file("MsgFast.Bbs"));

    share::TShFile holder;  // another writer, holding the text file deny-write
    ASSERT_TRUE(share::SHASSIGN(holder, txt_file()));
    holder.MODE = share::MODE_RW_DENYWRITE;
    ASSERT_TRUE(share::SHRESET(holder, 1));
    EXPECT_EQ(write_one('B', 2), share::ERR_ACCESS);
    EXPECT_EQ(read_file(hdr_file()), hdr_before);
    EXPECT_EQ(read_file(txt_file()), txt_before);
    EXPECT_EQ(read_file(td.file("MsgCount.Bbs")), count_before);
    EXPECT_EQ(read_file(td.file("MsgFast.Bbs")), fast_before);

    share::SHCLOSE(holder);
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
        share::SHASSIGN(holder, txt_file());
        holder.MODE = share::MODE_RW_DENYWRITE;
        const bool held = share::SHRESET(holder, 1);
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
    ASSERT_EQ(read_file(hdr_file()).size(), 2 * k_each * EZY_HDR_SIZE);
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
    const std::string fast = read_file(td.file("MsgFast.Bbs"));
    ASSERT_EQ(fast.size(), 2 * k_each * EZY_FAST_SIZE);
    std::set<int> nums;
    for (std::size_t i = 0; i < fast.size(); i += EZY_FAST_SIZE) {
        const auto rec = decode_ezy_fast(reinterpret_cast<const std::uint8_t*>(fast.data() + i));
        EXPECT_EQ(rec.AREA, 5);
        nums.insert(rec.MSGNUM);
        EXPECT_EQ(rec.CRCTO, ezy_name_crc(hdrs[rec.MSGNUM - 1].MSGTO));
    }
    EXPECT_EQ(nums.size(), 2u * k_each);
    EXPECT_EQ(*nums.begin(), 1);
    EXPECT_EQ(*nums.rbegin(), 2 * k_each);
    const std::string count = read_file(td.file("MsgCount.Bbs"));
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
    ASSERT_EQ(read_file(hdr_file()).size(), 2 * EZY_HDR_SIZE);
    EXPECT_EQ(hdrs[0].TXTSTART, 6);
    EXPECT_EQ(hdrs[0].TXTLEN, 6);
    EXPECT_EQ(hdrs[1].TXTSTART, 12);
    EXPECT_EQ(hdrs[1].MSGTO, "C");
    const std::string fast = read_file(td.file("MsgFast.Bbs"));
    ASSERT_EQ(fast.size(), 2 * EZY_FAST_SIZE);
    EXPECT_EQ(decode_ezy_fast(reinterpret_cast<const std::uint8_t*>(fast.data())).MSGNUM, 1);
    EXPECT_EQ(decode_ezy_fast(reinterpret_cast<const std::uint8_t*>(fast.data() + 8)).MSGNUM, 2);
    EXPECT_EQ(read_file(td.file("MsgCount.Bbs"))[8], 2);
}

}  // namespace
}  // namespace quilt
