/*
 * Tests the line splitting, message range and default members of the shared TMsgBase against
 * MemoryBase, an in-memory subclass. Its GETCHAR reads one string and sets EOM at the end, and its
 * seeks walk a sorted set of numbers. read_lines calls GETSTRING until EOM and records WRAPPED
 * after each line, so each case lists the display lines and whether each ended softly. Other
 * overrides do nothing except DOSTRINGLN, which records its lines for the kludge test.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "msgbase/msgbase.h"

namespace quilt {
namespace {

// A message base held in memory: one text for the line reader and a set of
// message numbers for the seeks. Everything else does nothing.
class MemoryBase : public TMsgBase {
public:
    // The message text returned by GETCHAR one character at a time.
    std::string text;
    // Index of the next character in text; the tests read it to see whether GETSTRING consumed
    // anything.
    std::int32_t pos = 0;
    // The existing message numbers, kept sorted by std::set for the seeks.
    std::set<std::int32_t> numbers;
    // The message the seeks stand on; 0 means none found.
    std::int32_t current = 0;

    // Past the end it sets EOM and returns 0 without moving pos, so later calls give the same
    // result.
    char GETCHAR() override {
        if (pos >= static_cast<std::int32_t>(text.size())) {
            EOM = true;
            return 0;
        }
        return text[pos++];
    }
    std::int32_t GETTXTPOS() override { return pos; }
    void SETTXTPOS(std::int32_t TP) override { pos = TP; }
    // Moves to the smallest number not below n, else 0; with {3, 9, 12}, SEEKFIRST(4) gives 9 and
    // SEEKFIRST(13) gives 0.
    void SEEKFIRST(std::int32_t n) override {
        auto it = numbers.lower_bound(n);
        current = it == numbers.end() ? 0 : *it;
    }
    // From current 0 this restarts at the lowest number, because SEEKFIRST(1) finds it.
    void SEEKNEXT() override { SEEKFIRST(current + 1); }
    // Moves to the largest number below current; from 3 in {3, 9, 12}, or from 0, it gives 0.
    void SEEKPRIOR() override {
        auto it = numbers.lower_bound(current);
        current = it == numbers.begin() ? 0 : *std::prev(it);
    }
    // Found means a positive number, so 0 cannot be a message number.
    bool SEEKFOUND() override { return current > 0; }
    std::int32_t GETMSGNUM() override { return current; }
    std::int32_t GETHIGHMSGNUM() override { return numbers.empty() ? 0 : *numbers.rbegin(); }

    bool INIT() override { return true; }
    std::uint8_t GETID() override { return 0; }
    void SETMSGPATH(std::string_view) override {}
    std::uint16_t OPENMSGBASE() override { return 0; }
    std::uint16_t CLOSEMSGBASE() override { return 0; }
    std::uint16_t CREATEMSGBASE(std::uint16_t, std::uint16_t) override { return 0; }
    bool MSGBASEEXISTS() override { return true; }
    void SETDEST(const TMsgAddr&) override {}
    void SETORIG(const TMsgAddr&) override {}
    void SETFROM(std::string_view) override {}
    void SETTO(std::string_view) override {}
    void SETSUBJ(std::string_view) override {}
    void SETREFER(std::int32_t) override {}
    void SETSEEALSO(std::int32_t) override {}
    void SETDATE(std::string_view) override {}
    void SETTIME(std::string_view) override {}
    void SETLOCAL(bool) override {}
    void SETRCVD(bool) override {}
    bool SETREAD(bool) override { return false; }
    void SETPRIV(bool) override {}
    void SETCRASH(bool) override {}
    void SETKILLSENT(bool) override {}
    void SETSENT(bool) override {}
    void SETFATTACH(bool) override {}
    void SETREQRCT(bool) override {}
    void SETREQAUD(bool) override {}
    void SETRETRCT(bool) override {}
    void SETFILEREQ(bool) override {}
    void DOSTRING(std::string_view) override {}
    void DOCHAR(char) override {}
    // Keeps each line so a test can see what the base class passed on.
    void DOSTRINGLN(std::string_view s) override { lines.emplace_back(s); }
    std::uint16_t WRITEMSG() override { return 0; }
    std::string GETFROM() override { return {}; }
    std::string GETTO() override { return {}; }
    std::string GETSUBJ() override { return {}; }
    std::string GETDATE() override { return {}; }
    std::string GETTIME() override { return {}; }
    std::int32_t GETREFER() override { return 0; }
    std::int32_t GETSEEALSO() override { return 0; }
    void GETORIG(TMsgAddr&) override {}
    void GETDEST(TMsgAddr&) override {}
    bool ISLOCAL() override { return false; }
    bool ISCRASH() override { return false; }
    bool ISKILLSENT() override { return false; }
    bool ISSENT() override { return false; }
    bool ISFATTACH() override { return false; }
    bool ISREQRCT() override { return false; }
    bool ISREQAUD() override { return false; }
    bool ISRETRCT() override { return false; }
    bool ISFILEREQ() override { return false; }
    bool ISRCVD() override { return false; }
    bool ISREAD() override { return false; }
    bool ISPRIV() override { return false; }
    bool ISDELETED() override { return false; }
    bool ISECHOED() override { return false; }
    std::int32_t GETMSGLOC() override { return 0; }
    void SETMSGLOC(std::int32_t) override {}
    void INITMSGHDR() override {}
    void MSGTXTSTARTUP() override {}
    void STARTNEWMSG() override {}
    void SETMAILTYPE(TMsgMailType) override {}
    std::uint16_t GETSUBAREA() override { return 0; }
    void REWRITEHDR() override {}
    void DELETEMSG() override {}
    std::int32_t NUMBEROFMSGS() override { return 0; }
    std::int32_t GETLASTREAD() override { return 0; }
    void SETLASTREAD(std::int32_t) override {}

    std::vector<std::string> lines;
};

struct Line {
    std::string text;
    bool wrapped;
};

// The guard of 50 calls stops the loop even if GETSTRING never sets EOM.
std::vector<Line> read_lines(MemoryBase& b) {
    std::vector<Line> out;
    for (int guard = 0; guard < 50 && !b.EOM; ++guard) {
        std::string s = b.GETSTRING();
        out.push_back({s, b.WRAPPED});
    }
    return out;
}

TEST(GetString, SplitsTextIntoDisplayLines) {
    const std::string x80(80, 'x'), y100(100, 'y');
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, bool>> lines;  // text, WRAPPED after it
    };
    // 70 a's, a space, five b's and a space make 77 characters; the c's would pass 80, so the line
    // breaks after the second space.
    const std::string words = std::string(70, 'a') + " bbbbb cccccccccc dd\r";
    const Case cases[] = {
        // exactly MAXLEN characters and a CR: soft first, then an empty hard line
        {"80+CR", x80 + "\r", {{x80, true}, {"", false}}},
        // 100 characters without a space: 80, then the remaining 20 at EOM
        {"100", y100, {{std::string(80, 'y'), true}, {std::string(20, 'y'), true}}},
        // a long line breaks after its last space; the leading space of the
        // continuation is dropped once
        {"words", words,
         {{std::string(70, 'a') + " bbbbb ", true}, {"cccccccccc dd", false}}},
        // NUL, LF and soft CR are skipped; CR ends the line
        {"skips", std::string("a\0b\nc\x8d" "d\re\r", 10), {{"abcd", false}, {"e", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryBase b;
        b.text = c.text;
        std::vector<Line> got = read_lines(b);
        // Reading past the end adds one empty line at EOM for texts ending in CR.
        while (got.size() > c.lines.size() && got.back().text.empty()) got.pop_back();
        ASSERT_EQ(got.size(), c.lines.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.lines[i].first) << "line " << i;
            EXPECT_EQ(got[i].wrapped, c.lines[i].second) << "line " << i;
        }
    }
}

TEST(GetString, OnlyOneLeadingSpaceIsDropped) {
    MemoryBase b;
    // 79 a's and the first space fill 80 characters. Of the two spaces left, only one is dropped,
    // leaving " b".
    b.text = std::string(79, 'a') + "   b\r";
    EXPECT_EQ(b.GETSTRING(), std::string(79, 'a') + " ");
    EXPECT_TRUE(b.WRAPPED);
    EXPECT_EQ(b.GETSTRING(), " b");  // the first of the two spaces is dropped
}

TEST(GetString, AtEndOfMessageChangesNothing) {
    MemoryBase b;
    b.text = "abc\r";
    // With EOM already set, GETSTRING returns "" without reading a character or changing WRAPPED.
    b.EOM = true;
    b.WRAPPED = true;
    EXPECT_EQ(b.GETSTRING(), "");
    EXPECT_EQ(b.pos, 0);
    EXPECT_TRUE(b.WRAPPED);
}

TEST(ActiveNumbers, HighAndLowOfTheExistingMessages) {
    MemoryBase b;
    // An empty area gives high 0 and low 1, so low is above high.
    EXPECT_EQ(b.GETHIGHACTIVEMSGNUM(), 0);  // empty area
    EXPECT_EQ(b.GETLOWACTIVEMSGNUM(), 1);
    b.numbers = {3, 9, 12};
    EXPECT_EQ(b.GETHIGHACTIVEMSGNUM(), 12);
    EXPECT_EQ(b.GETLOWACTIVEMSGNUM(), 3);
}

TEST(MsgBaseDefaults, KludgeLineAndAddressText) {
    MemoryBase b;
    b.DOKLUDGELN("\x01PID: x");
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(b.lines[0], "\x01PID: x");
    // By default the displayed number is the message number itself.
    EXPECT_EQ(b.GETMSGDISPLAYNUM(), b.GETMSGNUM());
    EXPECT_EQ(MAXLEN, 80);
    TMsgAddr a;
    a.ZONE = 2, a.NET = 250, a.NODE = 0, a.POINT = 7, a.DOMAIN = "fidonet";
    // The point and the domain are left out of the text.
    EXPECT_EQ(POINTLESSADDRSTR(a), "2:250/0");
    a.ZONE = 65535, a.NET = 65535, a.NODE = 65535;
    // The largest 16-bit values are written in full, without truncation.
    EXPECT_EQ(POINTLESSADDRSTR(a), "65535:65535/65535");
}

}  // namespace
}  // namespace quilt
