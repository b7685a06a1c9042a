#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/fido/fidomsg.h"
#include "support/tempdir.h"
#include "util/generalp.h"

namespace quilt {
namespace {

using quilt::testing::read_file;
using quilt::testing::TempDir;
using quilt::testing::write_file;

TMsgAddr addr(std::uint16_t zone, std::uint16_t net, std::uint16_t node, std::uint16_t point = 0) {
    TMsgAddr a;
    a.ZONE = zone, a.NET = net, a.NODE = node, a.POINT = point;
    return a;
}

// Names in the directory, sorted.
std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string field(std::string s, std::size_t size) { return s.append(size - s.size(), '\0'); }

// An open netmail area in a fresh directory, with the clock at
// 2001-03-04 05:06:08.
class FidoWrite : public ::testing::Test {
protected:
    void SetUp() override {
        set_clock([] {
            TDateTimeRec dt;
            dt.YEAR = 2001, dt.MONTH = 3, dt.DAY = 4, dt.HOUR = 5, dt.MIN = 6, dt.SEC = 8;
            return dt;
        });
        open_area();
    }
    void TearDown() override { set_clock(nullptr); }
    void open_area() {
        base_ = std::make_unique<TFidoMsgBase>();
        ASSERT_TRUE(base_->INIT());
        base_->SETMSGPATH(dir_.path());
        ASSERT_EQ(base_->OPENMSGBASE(), 0);
        base_->SETDEFAULTZONE(0);
        base_->SETMAILTYPE(MMTNETMAIL);
    }
    std::string msg(int n) { return read_file(dir_.file(std::to_string(n) + ".msg")); }

    TempDir dir_;
    std::unique_ptr<TFidoMsgBase> base_;
};

TEST_F(FidoWrite, HeaderFieldsAtTheirOffsets) {
    TFidoMsgBase& m = *base_;
    m.STARTNEWMSG();
    m.SETFROM("Quillet/2 0.9beta6");
    m.SETORIG(addr(2, 250, 10));
    m.SETTO("Coordinator");
    m.SETDEST(addr(2, 250, 0));
    m.SETSUBJ("/fido/out/net250.123");
    m.SETLOCAL(true);
    m.SETFATTACH(true);
    m.SETCRASH(true);
    m.SETKILLSENT(true);
    m.SETCOST(7);
    m.SETREFER(0x10005);
    m.SETSEEALSO(9);
    m.SETDATE("12-31-99");
    m.SETTIME("23:59");
    m.DOSTRINGLN("hello");
    ASSERT_EQ(m.WRITEMSG(), 0);
    EXPECT_EQ(m.GETMSGNUM(), 2);  // the first message of an empty area

    const std::string expected =
        field("Quillet/2 0.9beta6", 36) +          // 0: from, NUL-padded
        field("Coordinator", 36) +                 // 36: to
        field("/fido/out/net250.123", 72) +        // 72: subject
        std::string("31 Dec 99  23:59:00\0", 20) + // 144: date text and NUL
        le16(0) +                                  // 164: times read
        le16(0) +                                  // 166: destination node
        le16(10) +                                 // 168: origin node
        le16(7) +                                  // 170: cost
        le16(250) +                                // 172: origin net
        le16(250) +                                // 174: destination net
        le16(0x279F) +                             // 176: written, date 1999-12-31
        le16(0xBF60) +                             // 178: written, time 23:59:00
        le16(0x2A64) +                             // 180: stored, date 2001-03-04
        le16(0x28C4) +                             // 182: stored, time 05:06:08
        le16(5) +                                  // 184: reply to, low 16 bits
        le16(0x0192) +                             // 186: local|kill/sent|file|crash
        le16(9) +                                  // 188: next reply
        std::string("hello\r\0", 7);               // 190: text and its NUL
    EXPECT_EQ(msg(2), expected);
}

TEST_F(FidoWrite, AttributeBitsSetAndClearOnlyTheirOwn) {
    using Setter = std::function<void(TFidoMsgBase&, bool)>;
    const std::pair<Setter, std::uint16_t> cases[] = {
        {[](TFidoMsgBase& m, bool on) { m.SETPRIV(on); }, 0x0001},      // private
        {[](TFidoMsgBase& m, bool on) { m.SETCRASH(on); }, 0x0002},     // crash
        {[](TFidoMsgBase& m, bool on) { m.SETRCVD(on); }, 0x0004},      // received
        {[](TFidoMsgBase& m, bool on) { m.SETSENT(on); }, 0x0008},      // sent
        {[](TFidoMsgBase& m, bool on) { m.SETFATTACH(on); }, 0x0010},   // file attached
        {[](TFidoMsgBase& m, bool on) { m.SETKILLSENT(on); }, 0x0080},  // kill/sent
        {[](TFidoMsgBase& m, bool on) { m.SETLOCAL(on); }, 0x0100},     // local
        {[](TFidoMsgBase& m, bool on) { m.SETHOLD(on); }, 0x0200},      // hold
        {[](TFidoMsgBase& m, bool on) { m.SETFILEREQ(on); }, 0x0800},   // file request
        {[](TFidoMsgBase& m, bool on) { m.SETREQRCT(on); }, 0x1000},    // receipt requested
        {[](TFidoMsgBase& m, bool on) { m.SETRETRCT(on); }, 0x2000},    // is a receipt
        {[](TFidoMsgBase& m, bool on) { m.SETREQAUD(on); }, 0x4000},    // audit requested
    };
    int n = 1;
    for (const auto& [set, bit] : cases) {
        SCOPED_TRACE(bit);
        // The bit alone, then every bit but this one.
        base_->STARTNEWMSG();
        set(*base_, true);
        ASSERT_EQ(base_->WRITEMSG(), 0);
        EXPECT_EQ(msg(++n).substr(186, 2), le16(bit));
        base_->STARTNEWMSG();
        for (const auto& [other, _] : cases) other(*base_, true);
        set(*base_, false);
        ASSERT_EQ(base_->WRITEMSG(), 0);
        EXPECT_EQ(msg(++n).substr(186, 2), le16(0x7B9F & ~bit));
    }
}

// The date and time stamps go date word first (the low 16 bits), as every
// other program reads them. 6 March 2026 09:05:36 stored time word first
// reads back as 18 May 2016.
TEST_F(FidoWrite, DateStampsAreStoredDateWordFirst) {
    set_clock([] {
        TDateTimeRec dt;
        dt.YEAR = 2026, dt.MONTH = 3, dt.DAY = 6, dt.HOUR = 9, dt.MIN = 5, dt.SEC = 36;
        return dt;
    });
    base_->STARTNEWMSG();
    base_->SETDATE("03-06-26");
    base_->SETTIME("09:05");
    ASSERT_EQ(base_->WRITEMSG(), 0);
    const std::string expected = {
        '\x66', '\x5C',  // 176: written, date: day 6, month 3, year 2026 (46 << 9)
        '\xA0', '\x48',  // 178: written, time: 09:05:00
        '\x66', '\x5C',  // 180: stored, date: 2026-03-06
        '\xB2', '\x48',  // 182: stored, time: 09:05:36 (18 two-second units)
    };
    EXPECT_EQ(msg(2).substr(176, 8), expected);
}

TEST_F(FidoWrite, DateTextAndDateWritten) {
    struct Case {
        const char *date, *time, *text;
        std::uint16_t date_word, time_word;
    };
    const Case cases[] = {
        {"12-31-99", "23:59", "31 Dec 99  23:59:00", 0x279F, 0xBF60},  // 1999-12-31 23:59
        {"01-01-00", "00:00", "01 Jan 00  00:00:00", 0x2821, 0x0000},  // year 00 is 2000
        {"03-04-79", "05:06", "04 Mar 79  05:06:00", 0xC664, 0x28C0},  // 79 is 2079
        {"13-05-01", "10:30", "05 ??? 01  10:30:00", 0x2BA5, 0x53C0},  // month 13: "???"
        {"xx-05-01", "10:30", "05 ??? 01  10:30:00", 0x0000, 0x0000},  // no date: no stamp
        {"03-04-01", "--:--", "04 Mar 01  --:--:00", 0x2A64, 0x0000},  // no time: midnight
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        base_->STARTNEWMSG();
        base_->SETDATE(c.date);
        base_->SETTIME(c.time);
        ASSERT_EQ(base_->WRITEMSG(), 0);
        std::string m = msg(++n);
        EXPECT_EQ(m.substr(144, 20), std::string(c.text) + '\0');
        EXPECT_EQ(m.substr(176, 4), le16(c.date_word) + le16(c.time_word));
    }
}

TEST_F(FidoWrite, LongNamesAreCutAndEmptyTextIsOneNul) {
    base_->STARTNEWMSG();
    base_->SETFROM(std::string(40, 'f'));
    base_->SETSUBJ(std::string(80, 's'));
    ASSERT_EQ(base_->WRITEMSG(), 0);
    std::string m = msg(2);
    ASSERT_EQ(m.size(), 191u);  // header and the NUL alone
    EXPECT_EQ(m.substr(0, 36), std::string(35, 'f') + '\0');
    EXPECT_EQ(m.substr(72, 72), std::string(71, 's') + '\0');
    EXPECT_EQ(m[190], '\0');
}

TEST_F(FidoWrite, PointAndZoneLinesOfTheBackEnd) {
    struct Case {
        const char* what;
        std::function<void(TFidoMsgBase&)> steps;
        std::string text;
    };
    const Case cases[] = {
        {"destination point, first line",
         [](TFidoMsgBase& m) { m.SETORIG(addr(2, 250, 10)); m.SETDEST(addr(2, 250, 0, 7)); },
         "\x01TOPT 7\r"},
        {"origin point",
         [](TFidoMsgBase& m) { m.SETORIG(addr(2, 250, 10, 3)); m.SETDEST(addr(2, 250, 0)); },
         "\x01" "FMPT 3\r"},
        {"an open line is ended first",
         [](TFidoMsgBase& m) { m.DOSTRING("abc"); m.SETDEST(addr(2, 250, 0, 7)); },
         "abc\r\x01TOPT 7\r"},
        {"destination zone known before the origin gives INTL",
         [](TFidoMsgBase& m) { m.SETDEST(addr(1, 100, 5)); m.SETORIG(addr(2, 250, 10)); },
         "\x01INTL 1:100/5 2:250/10\r"},
        {"no lines outside netmail",
         [](TFidoMsgBase& m) { m.SETMAILTYPE(MMTNORMAL); m.SETORIG(addr(2, 250, 10, 3));
                               m.SETDEST(addr(2, 250, 0, 7)); m.SETMAILTYPE(MMTNETMAIL); },
         ""},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        base_->STARTNEWMSG();
        c.steps(*base_);
        ASSERT_EQ(base_->WRITEMSG(), 0);
        EXPECT_EQ(msg(++n).substr(190), c.text + '\0');
    }
}

TEST_F(FidoWrite, NumbersFollowTheHighestMessage) {
    for (const char* f : {"1.msg", "7.MSG", "notes.txt", "12.msg.bak", "x.msg"}) write_file(dir_.file(f), "x");
    std::filesystem::create_directory(dir_.file("30.msg"));  // not a message
    open_area();
    EXPECT_EQ(base_->GETHIGHMSGNUM(), 7);
    base_->STARTNEWMSG();
    ASSERT_EQ(base_->WRITEMSG(), 0);
    EXPECT_EQ(base_->GETMSGNUM(), 8);
    EXPECT_EQ(msg(8).size(), 191u);
    // The number just written counts without a new scan.
    EXPECT_EQ(base_->GETHIGHMSGNUM(), 8);
}

TEST_F(FidoWrite, AMessageWrittenBehindTheScanIsNoticed) {
    for (const char* f : {"1.msg", "7.msg"}) write_file(dir_.file(f), "x");
    open_area();
    write_file(dir_.file("8.msg"), "theirs");  // another program, after the scan
    base_->STARTNEWMSG();
    ASSERT_EQ(base_->WRITEMSG(), 0);
    EXPECT_EQ(base_->GETMSGNUM(), 9);
    EXPECT_EQ(read_file(dir_.file("8.msg")), "theirs");
    EXPECT_EQ(msg(9).size(), 191u);
}

TEST_F(FidoWrite, LongTextAndLateHeaderChanges) {
    // A text far past the first window, with header fields set after it.
    std::string text;
    for (int i = 0; text.size() < 3000; ++i) text += "line " + std::to_string(i) + "\r";
    base_->STARTNEWMSG();
    base_->DOSTRING(text);
    base_->SETSUBJ("late subject");
    base_->SETPRIV(true);
    base_->DOSTRINGLN("end");
    ASSERT_EQ(base_->WRITEMSG(), 0);
    std::string m = msg(2);
    EXPECT_EQ(m.substr(72, 13), std::string("late subject\0", 13));
    EXPECT_EQ(m.substr(186, 2), le16(0x0001));
    EXPECT_EQ(m.substr(190), text + "end\r" + '\0');
}

TEST_F(FidoWrite, ATakenNumberIsSkippedNeverReplaced) {
    // 8.msg appears after the scan, so 9 is chosen after the rescan; but 9
    // is taken too, by an entry the scan does not count. The rename refuses
    // to replace it and the next free number is used.
    write_file(dir_.file("7.msg"), "x");
    open_area();
    write_file(dir_.file("8.msg"), "theirs");
    std::filesystem::create_directory(dir_.file("9.msg"));
    base_->STARTNEWMSG();
    base_->DOSTRINGLN("mine");
    ASSERT_EQ(base_->WRITEMSG(), 0);
    EXPECT_EQ(base_->GETMSGNUM(), 10);
    EXPECT_EQ(read_file(dir_.file("8.msg")), "theirs");
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file("9.msg")));
    EXPECT_EQ(msg(10).substr(190), std::string("mine\r\0", 6));
}

// Number 1 is never written: an area without numbered messages starts at
// 2, since much *.msg software keeps 1.msg as its high-water mark and never
// sends it, and an existing 1.msg counts like any message. Entries are
// written before the area is opened or after its scan; a name ending in "/"
// is a directory.
TEST(FidoNumbering, NumberOneIsLeftFree) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        Entries before, after;
        int number;
    };
    const Case cases[] = {
        {"empty area", {}, {}, 2},
        {"no entry counts as a message",
         {{"notes.txt", "x"}, {"x.msg", "x"}, {"1.msg.bak", "x"}, {"1", "a temporary file"}, {"30.msg/", ""}},
         {},
         2},
        {"1.msg present", {{"1.msg", "high-water mark"}}, {}, 2},
        {"1.MSG present", {{"1.MSG", "high-water mark"}}, {}, 2},
        {"1.msg written after the scan", {}, {{"1.msg", "high-water mark"}}, 2},
        {"2.msg written after the scan", {}, {{"2.msg", "theirs"}}, 3},
        {"2.msg taken by an entry no scan counts", {}, {{"2.msg/", ""}}, 3},
        {"1.msg present, 2.msg written after the scan", {{"1.msg", "hwm"}}, {{"2.msg", "theirs"}}, 3},
    };
    const auto make = [](TempDir& dir, const Entries& entries, std::set<std::string>& names) {
        for (auto [name, bytes] : entries) {
            if (name.back() == '/') {
                name.pop_back();
                std::filesystem::create_directory(dir.file(name));
            } else {
                write_file(dir.file(name), bytes);
            }
            names.insert(name);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::set<std::string> names;
        make(dir, c.before, names);
        TFidoMsgBase m;
        ASSERT_TRUE(m.INIT());
        m.SETMSGPATH(dir.path());
        ASSERT_EQ(m.OPENMSGBASE(), 0);
        make(dir, c.after, names);
        m.STARTNEWMSG();
        m.DOSTRINGLN("mine");
        ASSERT_EQ(m.WRITEMSG(), 0);
        EXPECT_EQ(m.GETMSGNUM(), c.number);
        const std::string mine = std::to_string(c.number) + ".msg";
        EXPECT_EQ(read_file(dir.file(mine)).substr(190), std::string("mine\r\0", 6));
        names.insert(mine);
        EXPECT_EQ(listing(dir.path()), names);
        for (const Entries* entries : {&c.before, &c.after}) {
            for (const auto& [name, bytes] : *entries) {
                if (name.back() != '/') {
                    EXPECT_EQ(read_file(dir.file(name)), bytes) << name;
                }
            }
        }
        // The next one follows it.
        m.STARTNEWMSG();
        ASSERT_EQ(m.WRITEMSG(), 0);
        EXPECT_EQ(m.GETMSGNUM(), c.number + 1);
    }
}

TEST_F(FidoWrite, UnwrittenMessagesLeaveNoTemporaryFile) {
    // Someone else's temporary file "1" is left alone.
    write_file(dir_.file("1"), "other writer");
    base_->STARTNEWMSG();
    base_->SETFROM("first");
    EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{"1", "2"}));
    base_->STARTNEWMSG();  // started twice: the first temporary file goes
    base_->SETFROM("second");
    ASSERT_EQ(base_->WRITEMSG(), 0);
    EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{"1", "2.msg"}));
    EXPECT_EQ(read_file(dir_.file("1")), "other writer");
    EXPECT_EQ(msg(2).substr(0, 7), std::string("second\0", 7));

    // Begun and dropped: DONE removes it.
    base_->STARTNEWMSG();
    base_->DOSTRINGLN("never sent");
    base_.reset();
    EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{"1", "2.msg"}));
}

TEST(FidoArea, MissingDirectory) {
    TempDir dir;
    const std::string path = dir.file("net/mail");
    {
        TFidoMsgBase m;
        ASSERT_TRUE(m.INIT());
        m.SETMSGPATH(path);
        EXPECT_FALSE(m.MSGBASEEXISTS());
        EXPECT_EQ(m.OPENMSGBASE(), fidomsg::k_st_no_area);
        // Writing into it fails without leaving anything behind.
        m.STARTNEWMSG();
        EXPECT_EQ(m.last_error(), fidomsg::k_st_temp_open);
        m.DOSTRINGLN("x");
        EXPECT_EQ(m.WRITEMSG(), fidomsg::k_st_temp_open);
    }
    EXPECT_FALSE(quilt::testing::exists(path));
    TFidoMsgBase m;
    ASSERT_TRUE(m.INIT());
    m.SETMSGPATH(path + "/");
    EXPECT_EQ(m.GETID(), 3);
    EXPECT_EQ(m.CREATEMSGBASE(100, 14), 0);
    EXPECT_TRUE(m.MSGBASEEXISTS());
    EXPECT_EQ(m.OPENMSGBASE(), 0);
    EXPECT_EQ(m.GETHIGHMSGNUM(), 0);
    EXPECT_EQ(m.GETHIGHACTIVEMSGNUM(), 0);
    EXPECT_EQ(m.GETLOWACTIVEMSGNUM(), 1);
}

}  // namespace
}  // namespace quilt
