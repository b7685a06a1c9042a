// Hudson back end: additions cut short. A child process is killed, or runs
// out of file space, at each write of an addition; afterwards a fresh object
// opens the base, cuts back what was left, and adds the next message. Bases
// left by other interruptions are cut back too; damage of another kind is
// refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hudson_fixture.h"
#include "msgbase/hudson/hudson.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using hudson::TWriteStep;
using hudson_test::bytes;
using hudson_test::header_record;
using hudson_test::idx_record;
using hudson_test::snapshot;
using hudson_test::toidx_record;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A message as read back.
struct Msg {
    int num = 0;
    std::string to;
    std::string text;
    bool operator==(const Msg&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Msg& m) {
    return os << "#" << m.num << " to " << m.to << " (" << m.text.size() << " chars)";
}

// The text of the message to `to`: `len` characters and a carriage return.
std::string text_of(const std::string& to, std::size_t len) {
    std::string t = to + ":";
    while (t.size() < len) t += static_cast<char>('a' + t.size() % 26);
    return t.substr(0, len) + "\r";
}

const std::size_t k_first_len = 300;  // two text blocks
const std::size_t k_second_len = 10;  // one block
const std::size_t k_third_len = 600;  // three blocks: the addition that is cut short
const std::size_t k_fourth_len = 40;

// Adds a netmail waiting for export to board 1 of the base in `dir`, through
// a fresh object as the program does; the status, and the number it got.
std::uint16_t add_message(const std::string& dir, const std::string& to, std::size_t len,
                          int* num = nullptr) {
    THudsonMsgBase mb;
    if (!mb.INIT()) return 0xFFFF;
    mb.SETMSGPATH("001" + dir);
    const std::uint16_t opened = mb.OPENMSGBASE();
    if (opened != 0) return opened;
    mb.SETMAILTYPE(MMTNETMAIL);
    mb.STARTNEWMSG();
    mb.SETTO(to);
    const std::string text = text_of(to, len);
    mb.DOSTRING(text);
    const std::uint16_t written = mb.WRITEMSG();
    if (num != nullptr) *num = mb.GETMSGNUM();
    const bool kept_lock = mb.state()->LOCKED;
    const std::uint16_t closed = mb.CLOSEMSGBASE();
    if (written != 0) return kept_lock ? 0xFFFE : written;
    return closed;
}

// A base with the messages to "First" (number 1) and "Second" (number 2).
void two_messages(const std::string& dir) {
    ASSERT_EQ(add_message(dir, "First", k_first_len), 0);
    ASSERT_EQ(add_message(dir, "Second", k_second_len), 0);
}

const std::vector<Msg> k_two = {{1, "First", text_of("First", k_first_len)},
                                {2, "Second", text_of("Second", k_second_len)}};

// Checks that the base in `dir` is whole, and reads its messages back
// through a fresh object. Whole: no partial record anywhere; as many index
// and to-index records as headers, each with its header's number and
// addressee; numbers rising; text blocks following one another with none
// left over; the counters counting every message and no number below the
// highest; the export list naming exactly the messages waiting for export.
std::vector<Msg> whole_messages(const std::string& dir) {
    auto files = snapshot(dir);
    const std::string& hdr = files["msghdr.bbs"];
    const std::string& idx = files["msgidx.bbs"];
    const std::string& toidx = files["msgtoidx.bbs"];
    const std::string& txt = files["msgtxt.bbs"];
    const std::size_t n = hdr.size() / hudson::k_hdr_size;
    const bool shaped =
        files["msginfo.bbs"].size() == hudson::k_info_size &&
        hdr.size() == n * hudson::k_hdr_size && idx.size() == n * hudson::k_idx_size &&
        toidx.size() == n * hudson::k_toidx_size && txt.size() % hudson::k_block_size == 0;
    EXPECT_TRUE(shaped) << "info " << files["msginfo.bbs"].size() << ", hdr " << hdr.size()
                        << ", idx " << idx.size() << ", toidx " << toidx.size() << ", txt "
                        << txt.size();
    if (!shaped) return {};
    std::size_t next_block = 0;
    int last = 0;
    std::string pending;
    for (std::size_t k = 0; k < n; ++k) {
        const THudsonMsgHdr h = hudson::decode_hdr(bytes(hdr) + k * hudson::k_hdr_size);
        const THudsonMsgIdx x = hudson::decode_idx(bytes(idx) + k * hudson::k_idx_size);
        EXPECT_EQ(x.MSGNUM, h.MSGNUM) << k;
        EXPECT_EQ(x.BOARD, 1) << k;
        EXPECT_EQ(toidx.substr(k * hudson::k_toidx_size, hudson::k_toidx_size),
                  toidx_record(h.MSGTO.str()))
            << k;
        EXPECT_GT(h.MSGNUM, last) << k;
        last = h.MSGNUM;
        EXPECT_EQ(h.STARTREC, next_block) << k;
        next_block += h.NUMRECS;
        if (h.MSGATTR & hudson::k_msg_net_pending) pending += {static_cast<char>(k), '\0'};
    }
    EXPECT_EQ(txt.size(), next_block * hudson::k_block_size);
    const THudsonMsgInfo info = hudson::decode_info(bytes(files["msginfo.bbs"]));
    EXPECT_GE(info.HIGHMSG, last);
    EXPECT_EQ(info.ACTIVE, n);
    EXPECT_EQ(info.AREAACTIVE[0], n);
    EXPECT_EQ(files["netmail.bbs"], pending);

    std::vector<Msg> out;
    THudsonMsgBase mb;
    EXPECT_TRUE(mb.INIT());
    mb.SETMSGPATH("001" + dir);
    EXPECT_EQ(mb.OPENMSGBASE(), 0);
    for (mb.SEEKFIRST(1); mb.SEEKFOUND(); mb.SEEKNEXT()) {
        mb.INITMSGHDR();
        Msg m{mb.GETMSGNUM(), mb.GETTO(), ""};
        mb.MSGTXTSTARTUP();
        for (char ch = mb.GETCHAR(); !mb.EOM; ch = mb.GETCHAR()) m.text += ch;
        out.push_back(m);
    }
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
    return out;
}

// The highest message number anywhere in the base in `dir`: the counters,
// and the first two bytes of every header and index record, whole or not.
int highest_number(const std::string& dir) {
    auto files = snapshot(dir);
    int high = hudson::decode_info(bytes(files["msginfo.bbs"])).HIGHMSG;
    for (const auto& [name, size] : {std::pair<std::string, std::size_t>{"msghdr.bbs", 187},
                                     std::pair<std::string, std::size_t>{"msgidx.bbs", 3}}) {
        const std::string& data = files[name];
        for (std::size_t at = 0; at + 2 <= data.size(); at += size)
            high = std::max<int>(high, (data[at] & 0xFF) | ((data[at + 1] & 0xFF) << 8));
    }
    return high;
}

// The cut-back line of the base in `dir`.
std::string cut_back_line(const std::string& dir, const std::string& to) {
    return "Hudson base \"" + dir + "/\" cut back to " + to + " after an interrupted write";
}

// Opens the base in `dir` with a fresh object and adds the message to
// "Fourth"; it must get the number after the highest one in the files, and
// the object must report `notices`.
void open_and_add_fourth(const std::string& dir, const std::vector<std::string>& notices,
                         std::vector<Msg>& want) {
    const int next = highest_number(dir) + 1;
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("001" + dir);
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    EXPECT_EQ(mb.take_notices(), notices);
    mb.SETMAILTYPE(MMTNETMAIL);
    mb.STARTNEWMSG();
    mb.SETTO("Fourth");
    mb.DOSTRING(text_of("Fourth", k_fourth_len));
    ASSERT_EQ(mb.WRITEMSG(), 0);
    EXPECT_EQ(mb.GETMSGNUM(), next);
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
    want.push_back({next, "Fourth", text_of("Fourth", k_fourth_len)});
}

// Whether readers that take no lock see only whole messages in `dir`: every
// header's text is there, and every index and to-index record has its
// header.
bool readers_see_whole_messages(const std::string& dir) {
    const std::string hdr = read_file(dir + "/msghdr.bbs");
    const std::size_t headers = hdr.size() / hudson::k_hdr_size;
    const std::size_t blocks = read_file(dir + "/msgtxt.bbs").size() / hudson::k_block_size;
    for (std::size_t k = 0; k < headers; ++k) {
        const THudsonMsgHdr h = hudson::decode_hdr(bytes(hdr) + k * hudson::k_hdr_size);
        if (std::size_t{h.STARTREC} + h.NUMRECS > blocks) return false;
    }
    return read_file(dir + "/msgidx.bbs").size() / hudson::k_idx_size <= headers &&
           read_file(dir + "/msgtoidx.bbs").size() / hudson::k_toidx_size <= headers;
}

// What the child does at a step of its addition, set before it forks.
TWriteStep g_step = TWriteStep::text;
std::string g_dir;                  // the base, looked at before each write
constexpr int k_seen_partial = 42;  // exit code: readers could see a partial message
std::string g_starve_file;          // its next write fails after g_starve_extra bytes
rlim_t g_starve_extra = 0;
bool g_kill_on_undo = false;

void kill_at_step(TWriteStep step) {
    if (!readers_see_whole_messages(g_dir)) ::_exit(k_seen_partial);
    if (step == g_step) ::raise(SIGKILL);
}

// Files may not grow past the given point from this step on: the write of
// the step stops halfway and fails as on a full disk.
void starve_at_step(TWriteStep step) {
    if (step == g_step) {
        const std::int64_t size = g_starve_file.empty() ? 0 : share::SIZEFILE(g_starve_file);
        const rlimit lim{static_cast<rlim_t>(std::max<std::int64_t>(size, 0)) + g_starve_extra,
                         RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (step == TWriteStep::undo && g_kill_on_undo) ::raise(SIGKILL);
}

// Runs `body` in a child process with `hook` as the step hook; the child's
// wait status.
template <class Body>
int in_child(void (*hook)(TWriteStep), Body body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::alarm(20);
        ::signal(SIGXFSZ, SIG_IGN);
        hudson::write_step_hook = hook;
        ::_exit(body());
    }
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) != pid) return -1;
    return wstatus;
}

bool killed(int wstatus) {
    return WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
}

// The msginfo.bbs of `info` with HIGHMSG set to `high`.
std::string with_high(std::string info, std::uint16_t high) {
    info[2] = static_cast<char>(high & 0xFF);  // HIGHMSG, low byte
    info[3] = static_cast<char>(high >> 8);    // HIGHMSG, high byte
    return info;
}

const char* step_name(TWriteStep step) {
    switch (step) {
        case TWriteStep::text:
            return "text";
        case TWriteStep::header:
            return "header";
        case TWriteStep::toidx:
            return "toidx";
        case TWriteStep::idx:
            return "idx";
        case TWriteStep::export_list:
            return "export list";
        case TWriteStep::counters:
            return "counters";
        case TWriteStep::done:
            return "done";
        case TWriteStep::undo:
            return "undo";
    }
    return "?";
}

// Killed before each write of the addition (and after the last): the next
// opener cuts away whatever it wrote, the next message gets a number never
// seen in the base, and a message is there only when it was finished.
TEST(HudsonCrash, KillAtEachWriteLeavesAUsableBase) {
    for (TWriteStep step :
         {TWriteStep::text, TWriteStep::header, TWriteStep::toidx, TWriteStep::idx,
          TWriteStep::export_list, TWriteStep::counters, TWriteStep::done}) {
        SCOPED_TRACE(step_name(step));
        TempDir tmp;
        const std::string dir = tmp.path();
        two_messages(dir);
        g_step = step;
        g_dir = dir;
        const int wstatus =
            in_child(kill_at_step, [&] { return add_message(dir, "Third", k_third_len); });
        ASSERT_FALSE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == k_seen_partial)
            << "a partial message was visible before the " << step_name(step) << " step";
        ASSERT_TRUE(killed(wstatus)) << wstatus;

        std::vector<Msg> want = k_two;
        std::vector<std::string> notices;
        if (step == TWriteStep::done)  // the counters were written: the message is in
            want.push_back({3, "Third", text_of("Third", k_third_len)});
        else if (step != TWriteStep::text)  // something was written and is cut away
            notices.push_back(cut_back_line(dir, "message 2"));
        open_and_add_fourth(dir, notices, want);
        EXPECT_EQ(whole_messages(dir), want);
    }
}

// Where a write of the addition stops halfway and fails as on a full disk.
struct Starve {
    TWriteStep step;
    const char* file;  // whose size the limit adds to; none: from 0
    rlim_t extra;
    bool numbered;  // the header carrying the number was begun
};
const Starve k_starve[] = {
    {TWriteStep::text, "msgtxt.bbs", 128, false},       // half of the first new block
    {TWriteStep::header, "msghdr.bbs", 93, true},       // half of the header record
    {TWriteStep::toidx, "msgtoidx.bbs", 18, true},      // half of the to-index record
    {TWriteStep::idx, "msgidx.bbs", 1, true},           // one byte of the index record
    {TWriteStep::export_list, "netmail.bbs", 1, true},  // rewritten from its start
    {TWriteStep::counters, nullptr, 203, true},         // half of msginfo.bbs
};

// A failed write at each step is taken back: the base is as it was, but
// for the number once the header carrying it was begun, which stays given.
TEST(HudsonCrash, FailedWriteAtEachStepIsTakenBack) {
    for (const Starve& c : k_starve) {
        SCOPED_TRACE(step_name(c.step));
        TempDir tmp;
        const std::string dir = tmp.path();
        two_messages(dir);
        const auto before = snapshot(dir);
        g_step = c.step;
        g_starve_file = c.file ? tmp.file(c.file) : "";
        g_starve_extra = c.extra;
        g_kill_on_undo = false;
        const int wstatus = in_child(starve_at_step, [&] {
            return add_message(dir, "Third", k_third_len) == k_status_no_space ? 0 : 1;
        });
        ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
        EXPECT_EQ(WEXITSTATUS(wstatus), 0);

        auto want_files = before;
        if (c.numbered) want_files["msginfo.bbs"] = with_high(before.at("msginfo.bbs"), 3);
        EXPECT_EQ(snapshot(dir), want_files);
        std::vector<Msg> want = k_two;
        open_and_add_fourth(dir, {}, want);
        EXPECT_EQ(want.back().num, c.numbered ? 4 : 3);
        EXPECT_EQ(whole_messages(dir), want);
    }
}

// Killed while taking a failed write back: the half-written record is still
// there, and the next opener cuts it away. Half of msginfo.bbs holds the
// new HIGHMSG, ACTIVE and board 1's counter: that message counts as written.
TEST(HudsonCrash, KillWhileTakingAFailedWriteBack) {
    for (const Starve& c : k_starve) {
        SCOPED_TRACE(step_name(c.step));
        TempDir tmp;
        const std::string dir = tmp.path();
        two_messages(dir);
        g_step = c.step;
        g_starve_file = c.file ? tmp.file(c.file) : "";
        g_starve_extra = c.extra;
        g_kill_on_undo = true;
        const int wstatus =
            in_child(starve_at_step, [&] { return add_message(dir, "Third", k_third_len); });
        ASSERT_TRUE(killed(wstatus)) << wstatus;

        std::vector<Msg> want = k_two;
        std::vector<std::string> notices;
        if (c.step == TWriteStep::counters)
            want.push_back({3, "Third", text_of("Third", k_third_len)});
        else
            notices.push_back(cut_back_line(dir, "message 2"));
        open_and_add_fourth(dir, notices, want);
        EXPECT_EQ(want.back().num, c.numbered ? 4 : 3);
        EXPECT_EQ(whole_messages(dir), want);
    }
}

// Another process dies in an addition while this object has the base open:
// its next message cuts that back first, under the base lock.
TEST(HudsonCrash, AnAdditionInterruptedWhileOpenIsCutBackFirst) {
    TempDir tmp;
    const std::string dir = tmp.path();
    two_messages(dir);
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("001" + dir);
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    g_step = TWriteStep::idx;  // header and to-index record written
    g_dir = dir;
    ASSERT_TRUE(
        killed(in_child(kill_at_step, [&] { return add_message(dir, "Third", k_third_len); })));
    mb.SETMAILTYPE(MMTNETMAIL);
    mb.STARTNEWMSG();
    mb.SETTO("Fourth");
    mb.DOSTRING(text_of("Fourth", k_fourth_len));
    ASSERT_EQ(mb.WRITEMSG(), 0);
    EXPECT_EQ(mb.GETMSGNUM(), 4);  // 3 was in the header cut away
    EXPECT_EQ(mb.take_notices(), std::vector<std::string>{cut_back_line(dir, "message 2")});
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
    std::vector<Msg> want = k_two;
    want.push_back({4, "Fourth", text_of("Fourth", k_fourth_len)});
    EXPECT_EQ(whole_messages(dir), want);
}

// States that interrupted additions leave, including those of writers that
// put the header before the text, and partial records of writes stopped
// halfway: each is cut back to the two whole messages.
TEST(HudsonRepair, InterruptedAdditionsAreCutBack) {
    const std::string hdr3 = header_record(3, 3, 1, "Third");  // text at block 3
    const std::string toidx3 = toidx_record("Third"), idx3 = idx_record(3);
    const std::string block(256, 'x');
    struct Case {
        const char* what;
        std::map<std::string, std::string> appended;  // to the files of the base
        std::uint16_t high;                           // HIGHMSG afterwards
    };
    const Case cases[] = {
        {"partial header", {{"msghdr.bbs", hdr3.substr(0, 100)}}, 3},
        {"partial text block", {{"msgtxt.bbs", std::string(17, 'x')}}, 2},
        {"text without header", {{"msgtxt.bbs", block + block}}, 2},
        {"no index record",
         {{"msgtxt.bbs", block}, {"msghdr.bbs", hdr3}, {"msgtoidx.bbs", toidx3}},
         3},
        {"partial index record",
         {{"msgtxt.bbs", block},
          {"msghdr.bbs", hdr3},
          {"msgtoidx.bbs", toidx3},
          {"msgidx.bbs", idx3.substr(0, 2)}},
         3},
        {"uncounted and listed",
         {{"msgtxt.bbs", block},
          {"msghdr.bbs", hdr3},
          {"msgtoidx.bbs", toidx3},
          {"msgidx.bbs", idx3},
          {"netmail.bbs", std::string("\x02\x00", 2)}},
         3},
        // a header written before its text: it would pick up the next text
        {"uncounted, text missing",
         {{"msghdr.bbs", hdr3}, {"msgtoidx.bbs", toidx3}, {"msgidx.bbs", idx3}},
         3},
        {"first bytes everywhere",
         {{"msgtxt.bbs", std::string(100, 'x')},
          {"msghdr.bbs", hdr3.substr(0, 1)},
          {"msgtoidx.bbs", toidx3.substr(0, 5)},
          {"msgidx.bbs", idx3.substr(0, 1)}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string dir = tmp.path();
        two_messages(dir);
        auto want_files = snapshot(dir);
        want_files["msginfo.bbs"] = with_high(want_files["msginfo.bbs"], c.high);
        for (const auto& [name, data] : c.appended)
            write_file(tmp.file(name), read_file(tmp.file(name)) + data);
        {
            THudsonMsgBase mb;
            ASSERT_TRUE(mb.INIT());
            mb.SETMSGPATH("001" + dir);
            ASSERT_EQ(mb.OPENMSGBASE(), 0);
            EXPECT_EQ(mb.take_notices(), std::vector<std::string>{cut_back_line(dir, "message 2")});
            EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
        }
        EXPECT_EQ(snapshot(dir), want_files);
        std::vector<Msg> want = k_two;
        open_and_add_fourth(dir, {}, want);
        EXPECT_EQ(whole_messages(dir), want);
    }
}

TEST(HudsonRepair, AFirstAdditionCutShortLeavesAnEmptyBase) {
    TempDir tmp;
    const std::string dir = tmp.path();
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("001" + dir);
    ASSERT_EQ(mb.OPENMSGBASE(), 0);  // creates the empty base
    ASSERT_EQ(mb.CLOSEMSGBASE(), 0);
    // Message 1 was cut short after its text and the start of its header.
    write_file(tmp.file("msgtxt.bbs"), std::string(256, 'x'));
    write_file(tmp.file("msghdr.bbs"), header_record(1, 0, 1).substr(0, 50));
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    EXPECT_EQ(mb.take_notices(), std::vector<std::string>{cut_back_line(dir, "no message")});
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
    const std::map<std::string, std::string> want = {
        {"msghdr.bbs", ""},
        {"msgidx.bbs", ""},
        {"msgtoidx.bbs", ""},
        {"msgtxt.bbs", ""},
        {"msginfo.bbs", hudson_test::info_bytes(1, 0)}};  // number 1 stays given
    EXPECT_EQ(snapshot(dir), want);
}

// An editor that lengthened message 1 put its new text after message 2's:
// that text has a header pointing at it and is kept.
TEST(HudsonRepair, TextOfAnEditedMessageIsKept) {
    TempDir tmp;
    const std::string dir = tmp.path();
    two_messages(dir);  // blocks 0-1 message 1, block 2 message 2
    std::string hdr = read_file(tmp.file("msghdr.bbs"));
    const std::string moved = header_record(1, 3, 1, "First");  // text now at block 3
    hdr.replace(0, 187, moved);
    write_file(tmp.file("msghdr.bbs"), hdr);
    std::string block(256, '\0');
    block[0] = 7;  // length
    std::memcpy(&block[1], "edited\r", 7);
    write_file(tmp.file("msgtxt.bbs"), read_file(tmp.file("msgtxt.bbs")) + block);
    const auto before = snapshot(dir);
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("001" + dir);
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    EXPECT_TRUE(mb.take_notices().empty());
    mb.SEEKFIRST(1);
    ASSERT_TRUE(mb.SEEKFOUND());
    mb.INITMSGHDR();
    mb.MSGTXTSTARTUP();
    std::string text;
    for (char ch = mb.GETCHAR(); !mb.EOM; ch = mb.GETCHAR()) text += ch;
    EXPECT_EQ(text, "edited\r");
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
    EXPECT_EQ(snapshot(dir), before);
}

// Damage that no interrupted addition leaves, found when a message is added
// to a base opened before: the message is refused and nothing is touched.
TEST(HudsonRepair, DamageFoundUnderTheLockRefusesTheMessage) {
    TempDir tmp;
    const std::string dir = tmp.path();
    two_messages(dir);
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("001" + dir);
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    // Two header records more than index records.
    write_file(tmp.file("msghdr.bbs"),
               read_file(tmp.file("msghdr.bbs")) + header_record(3, 3, 1) + header_record(4, 3, 1));
    const auto before = snapshot(dir);
    mb.SETMAILTYPE(MMTNETMAIL);
    mb.STARTNEWMSG();
    mb.DOSTRING("refused\r");
    EXPECT_EQ(mb.WRITEMSG(), hudson::k_st_inconsistent);
    EXPECT_FALSE(mb.state()->LOCKED);
    EXPECT_TRUE(mb.take_notices().empty());
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
    EXPECT_EQ(snapshot(dir), before);
}

}  // namespace
}  // namespace quilt
