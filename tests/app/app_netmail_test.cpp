// The netmail area and the common message frame. The frame's calls are
// checked on a recording message base; numbering and temporary files on the
// real *.msg back end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/netmail.h"
#include "app/quilt.h"
#include "msgbase/fido/fidomsg.h"
#include "log/log.h"
#include "support/fidoread.h"
#include "support/msgrecorder.h"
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
        set_msgbase_maker({});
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

    TempDir dir_;
};

// Installs a recorder as the back end of every kind; returns its record.
testing::TRecording& record_calls() {
    static testing::TRecording rec;
    rec = testing::TRecording{};
    set_msgbase_maker([](char) { return std::make_unique<testing::TMsgRecorder>(rec); });
    return rec;
}

TEST_F(NetmailTest, FrameCallsInOrder) {
    testing::TRecording& rec = record_calls();
    send("2:240/100", FLAG_CRASH | FLAG_KILLSENT, true, {"hello"});
    EXPECT_EQ(rec.path, dir_.file("netmail") + "/");
    EXPECT_EQ(rec.last_message(), (std::vector<std::string>{
                                      "SETFROM Quillet/2 0.9beta6",
                                      "SETORIG 2:240/5.0",
                                      "SETTO Coordinator",
                                      "SETDEST 2:240/100.0",
                                      "SETSUBJ subject",
                                      "SETLOCAL 1",
                                      "SETFATTACH 1",
                                      "SETCRASH 1",
                                      "SETKILLSENT 1",
                                      "SETDATE 02-01-01",
                                      "SETTIME 09:05",
                                      "DOKLUDGELN \x01MSGID: 2:240/5 00000001",
                                      "DOKLUDGELN \x01PID: Quillet/2 0.9beta6",
                                      "DOSTRINGLN hello",
                                  }));
    EXPECT_EQ(rec.messages_written, 1);
    EXPECT_EQ(rec.calls.back(), "CLOSEMSGBASE");
    EXPECT_FALSE(NM);
}

TEST_F(NetmailTest, KludgeLinesByAddresses) {
    struct Case {
        const char* own;
        const char* dest;
        std::uint8_t flags;
        std::vector<std::string> kludges;
    } cases[] = {
        // own point, destination a node in the own zone: FMPT
        {"2:240/5.1", "2:240/0", 0, {"FMPT 1", "MSGID: 2:240/5.1 00000001", "PID: Quillet/2 0.9beta6"}},
        // both points, other zone: FMPT, TOPT and INTL with the nodes only
        {"2:240/5.1", "1:105/7.3", 0,
         {"FMPT 1", "TOPT 3", "INTL 1:105/7 2:240/5", "MSGID: 2:240/5.1 00000001",
          "PID: Quillet/2 0.9beta6"}},
        // same zone with the INTL flag
        {"2:240/5", "2:240/9", FLAG_INTL,
         {"INTL 2:240/9 2:240/5", "MSGID: 2:240/5 00000001", "PID: Quillet/2 0.9beta6"}},
        // a domain shows in the MSGID only
        {"2:240/5@fidonet", "2:240/9", 0, {"MSGID: 2:240/5@FIDONET 00000001", "PID: Quillet/2 0.9beta6"}},
    };
    for (const auto& c : cases) {
        testing::TRecording& rec = record_calls();
        std::filesystem::remove(dir_.file("msgid.dat"));
        STR2ADDR(c.own, CFG->OWNADDR);
        send(c.dest, c.flags);
        std::vector<std::string> kludges;
        for (const auto& call : rec.last_message()) {
            const std::string prefix = "DOKLUDGELN \x01";
            if (call.rfind(prefix, 0) == 0) kludges.push_back(call.substr(prefix.size()));
        }
        EXPECT_EQ(kludges, c.kludges) << c.own << " -> " << c.dest;
    }
}

TEST_F(NetmailTest, FailedWriteIsLoggedWithItsStatus) {
    testing::TRecording& rec = record_calls();
    rec.write_status = MSGST_NO_SPACE;
    LH = OPENLOG(1, dir_.file("q.log"), "QUILT", "B");
    send("2:240/9", 0);
    CLOSELOG(LH);
    LH = 0;
    const std::string log = testing::read_file(dir_.file("q.log"));
    EXPECT_NE(log.find("! 01 Feb 09:05:07 QUILT Couldn't write to netmail area!\r\n"
                       "  01 Feb 09:05:07 QUILT message base status 39\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(rec.messages_written, 0);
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
        {"X/some/where/", "Invalid type for netmail area!"},
        {"", "Invalid type for netmail area!"},
        {"F" + dir_.file("missing") + "/", "Couldn't open netmail area!"},
    };
    for (const auto& c : cases) {
        CFG->NETMAIL = c.netmail;
        std::filesystem::remove(dir_.file("q.log"));
        LH = OPENLOG(1, dir_.file("q.log"), "QUILT", "B");
        EXPECT_FALSE(OPENNM()) << c.netmail;
        EXPECT_FALSE(NM);
        CLOSELOG(LH);
        LH = 0;
        const std::string log = testing::read_file(dir_.file("q.log"));
        EXPECT_NE(log.find(std::string("! 01 Feb 09:05:07 QUILT ") + c.log + "\r\n"), std::string::npos)
            << c.netmail << "\n" << log;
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
