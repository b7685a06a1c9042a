// The netmail area and the common message frame, written into a *.msg
// directory and read back through the back end's read side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/netmail.h"
#include "app/quilt.h"
#include "msgbase/fido/fidomsg.h"
#include "support/fidoread.h"
#include "support/tempdir.h"
#include "util/generalp.h"

namespace quilt {
namespace {

using testing::TempDir;

class NetmailTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.file("netmail"));
        CFG = std::make_unique<TCfg>();
        CFG->NETMAIL = "F" + dir_.file("netmail") + "/";
        CFG->MASTERDIR = dir_.path() + "/";
        STR2ADDR("2:240/5", CFG->OWNADDR);
        unsetenv("MSGID");
        set_clock([] {
            TDateTimeRec t;
            t.YEAR = 2001; t.MONTH = 2; t.DAY = 1; t.DAYOFWEEK = 4;
            t.HOUR = 9; t.MIN = 5; t.SEC = 7;
            return t;
        });
        LH = 0;
    }
    void TearDown() override {
        set_clock({});
        NM.reset();
        CFG.reset();
        unsetenv("MSGID");
    }

    // Writes one message through the frame; the body lines follow the kludges.
    void send(const std::string& dest, std::uint8_t flags, bool fattach = false,
              const std::vector<std::string>& body = {}) {
        TNetAddr d;
        STR2ADDR(dest, d);
        ASSERT_TRUE(OPENNM());
        start_frame(d, "subject", flags, fattach);
        for (const auto& line : body) NM->DOSTRINGLN(line);
        finish_frame();
        EXPECT_FALSE(NM);
    }

    // The text lines of message n, read through the Fido read side.
    std::vector<std::string> read_lines(int n, TFidoMsgBase& base) {
        base.SEEKFIRST(n);
        EXPECT_TRUE(base.SEEKFOUND());
        EXPECT_EQ(base.GETMSGNUM(), n);
        base.INITMSGHDR();
        base.MSGTXTSTARTUP();
        std::vector<std::string> lines;
        std::string cur;
        while (true) {
            char c = base.GETCHAR();
            if (base.EOM) break;
            if (c == '\r') {
                lines.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        if (!cur.empty()) lines.push_back(cur);
        return lines;
    }

    std::unique_ptr<TFidoMsgBase> open_base() {
        auto base = std::make_unique<TFidoMsgBase>();
        EXPECT_TRUE(base->INIT());
        base->SETMSGPATH(dir_.file("netmail"));
        EXPECT_EQ(base->OPENMSGBASE(), 0);
        base->SETMAILTYPE(MMTNETMAIL);
        return base;
    }

    TempDir dir_;
};

TEST_F(NetmailTest, HeaderAttributesAndKludgesReadBack) {
    send("2:240/100", FLAG_CRASH | FLAG_KILLSENT, true, {"hello"});
    auto base = open_base();
    auto lines = read_lines(1, *base);
    EXPECT_EQ(lines, (std::vector<std::string>{"\x01MSGID: 2:240/5 00000001",
                                                 "\x01PID: Quillet/2 0.9beta6", "hello"}));
    EXPECT_EQ(base->GETFROM(), "Quillet/2 0.9beta6");
    EXPECT_EQ(base->GETTO(), "Coordinator");
    EXPECT_EQ(base->GETSUBJ(), "subject");
    EXPECT_EQ(base->GETDATE(), "02-01-01");
    EXPECT_EQ(base->GETTIME(), "09:05");
    EXPECT_TRUE(base->ISLOCAL());
    EXPECT_TRUE(base->ISCRASH());
    EXPECT_TRUE(base->ISKILLSENT());
    EXPECT_TRUE(base->ISFATTACH());
    EXPECT_FALSE(base->ISPRIV());
    TMsgAddr dest;
    base->GETDEST(dest);
    EXPECT_EQ(dest.NET, 240);
    EXPECT_EQ(dest.NODE, 100);
}

TEST_F(NetmailTest, KludgeLinesByAddresses) {
    struct Case {
        const char* own;
        const char* dest;
        std::uint8_t flags;
        std::vector<std::string> kludges;
    } cases[] = {
        // own point, destination a node in the own zone: FMPT (back end's, then the frame's)
        {"2:240/5.1", "2:240/0", 0,
         {"FMPT 1", "FMPT 1", "MSGID: 2:240/5.1 00000001", "PID: Quillet/2 0.9beta6"}},
        // both points, other zone: the back end's TOPT/FMPT first, then the frame's lines
        {"2:240/5.1", "1:105/7.3", 0,
         {"FMPT 1", "TOPT 3", "FMPT 1", "TOPT 3", "INTL 1:105/7 2:240/5",
          "MSGID: 2:240/5.1 00000001", "PID: Quillet/2 0.9beta6"}},
        // same zone with the INTL flag
        {"2:240/5", "2:240/9", FLAG_INTL,
         {"INTL 2:240/9 2:240/5", "MSGID: 2:240/5 00000001", "PID: Quillet/2 0.9beta6"}},
        // a domain shows in the MSGID only
        {"2:240/5@fidonet", "2:240/9", 0,
         {"MSGID: 2:240/5@FIDONET 00000001", "PID: Quillet/2 0.9beta6"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_.file("netmail"));
        std::filesystem::create_directories(dir_.file("netmail"));
        std::filesystem::remove(dir_.file("msgid.dat"));
        STR2ADDR(c.own, CFG->OWNADDR);
        send(c.dest, c.flags);
        testing::RawFidoMsg m;
        ASSERT_TRUE(testing::read_raw_fido(dir_.file("netmail/1.msg"), m));
        std::vector<std::string> kludges;
        for (const auto& l : m.lines) kludges.push_back(l.substr(1));
        EXPECT_EQ(kludges, c.kludges) << c.own << " -> " << c.dest;
    }
}

TEST_F(NetmailTest, MsgidSerialsFromTheFileOrTheEnvironment) {
    // From msgid.dat in the master directory.
    testing::write_file(dir_.file("msgid.dat"), "255\r\n");
    EXPECT_EQ(GETMSGID(), "000000ff");
    EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "256\r\n");
    // Unreadable contents restart at 1.
    for (const char* bad : {"", "abc\r\n", "0\r\n", "99999999999\r\n"}) {
        testing::write_file(dir_.file("msgid.dat"), bad);
        EXPECT_EQ(GETMSGID(), "00000001") << bad;
        EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "2\r\n");
    }
    // The serial wraps.
    testing::write_file(dir_.file("msgid.dat"), " 4294967295 \r\n");
    EXPECT_EQ(GETMSGID(), "ffffffff");
    EXPECT_EQ(testing::read_file(dir_.file("msgid.dat")), "0\r\n");
    // MSGID names another directory, without a trailing slash.
    std::filesystem::create_directories(dir_.file("ids"));
    setenv("MSGID", dir_.file("ids").c_str(), 1);
    EXPECT_EQ(GETMSGID(), "00000001");
    EXPECT_EQ(GETMSGID(), "00000002");
    EXPECT_EQ(testing::read_file(dir_.file("ids/msgid.dat")), "3\r\n");
}

TEST_F(NetmailTest, UnwritableMsgidDirectoryGivesSerialOneWithoutAdvancing) {
    setenv("MSGID", dir_.file("no/such/dir").c_str(), 1);
    EXPECT_EQ(GETMSGID(), "00000001");
    EXPECT_EQ(GETMSGID(), "00000001");
    EXPECT_FALSE(testing::exists(dir_.file("no")));
}

TEST_F(NetmailTest, NumberingFollowsExistingMessages) {
    testing::write_file(dir_.file("netmail/1.msg"), std::string(191, '\0'));
    testing::write_file(dir_.file("netmail/7.msg"), std::string(191, '\0'));
    send("2:240/9", 0);
    send("2:240/9", 0);
    EXPECT_EQ(testing::fido_numbers(dir_.file("netmail")), (std::vector<int>{1, 7, 8, 9}));
}

TEST_F(NetmailTest, OpeningFailures) {
    struct Case {
        std::string netmail;
        const char* log;
    } cases[] = {
        {"J/some/where/", "Invalid type for netmail area!"},
        {"", "Invalid type for netmail area!"},
        {"F" + dir_.file("missing") + "/", "Couldn't open netmail area!"},
    };
    for (const auto& c : cases) {
        CFG->NETMAIL = c.netmail;
        LH = 0;
        EXPECT_FALSE(OPENNM()) << c.netmail;
        EXPECT_FALSE(NM);
    }
    // Lower-case kind letters work like upper-case ones.
    CFG->NETMAIL = "f" + dir_.file("netmail") + "/";
    ASSERT_TRUE(OPENNM());
    CLOSENM();
    EXPECT_FALSE(NM);
}

TEST_F(NetmailTest, AMessageStartedTwiceLeavesNoTemporaryFile) {
    ASSERT_TRUE(OPENNM());
    TNetAddr d;
    STR2ADDR("2:240/9", d);
    start_frame(d, "first", 0, false);
    start_frame(d, "second", 0, false);
    finish_frame();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("netmail"))) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"1.msg"}));
    testing::RawFidoMsg m;
    ASSERT_TRUE(testing::read_raw_fido(dir_.file("netmail/1.msg"), m));
    EXPECT_EQ(m.subject, "second");
}

}  // namespace
TEST(Netmail, ConvertsToMessageBaseAddress) {
    TNetAddr a;
    STR2ADDR("2:240/5.1@fidonet", a);
    TMsgAddr m;
    m.DOMAIN = "STALE";
    TNETADDR2MSGADDR(a, m);
    EXPECT_EQ(m.ZONE, 2);
    EXPECT_EQ(m.NET, 240);
    EXPECT_EQ(m.NODE, 5);
    EXPECT_EQ(m.POINT, 1);
    EXPECT_EQ(m.DOMAIN.str(), "FIDONET");
    EXPECT_EQ(POINTLESSADDRSTR(m), "2:240/5");

    // A full 12-character domain fits the message base record unchanged.
    STR2ADDR("1:2/3@abcdefghijklmnop", a);
    TNETADDR2MSGADDR(a, m);
    EXPECT_EQ(m.DOMAIN.str(), "ABCDEFGHIJKL");
}

}  // namespace quilt
