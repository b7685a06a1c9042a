/*
 * Tests reading the Fido message back end. A fixture writes two messages with one TFidoMsgBase,
 * then opens a second instance on the same directory for the tests to read. The tests seek by
 * number, read header fields, flags and text lines, change the read mark, delete a message and
 * keep the lastread value. A separate table test covers turning date text into date and time
 * strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "msgbase/fido/fidomsg.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using quilt::testing::read_file;
using quilt::testing::TempDir;
using quilt::testing::write_file;

// The point defaults to 0, so the second message's addresses have no point.
TMsgAddr addr(std::uint16_t zone, std::uint16_t net, std::uint16_t node, std::uint16_t point = 0) {
    TMsgAddr a;
    a.ZONE = zone, a.NET = net, a.NODE = node, a.POINT = point;
    return a;
}

// Two messages written the way the program writes them (2.msg and 3.msg),
// then read back.
class FidoRead : public ::testing::Test {
protected:
    void SetUp() override {
        TFidoMsgBase w;
        ASSERT_TRUE(w.INIT());
        w.SETMSGPATH(dir_.path());
        ASSERT_EQ(w.OPENMSGBASE(), 0);
        // The writer's default zone is 0 while the reader's is 2, so zones read back for the first
        // message come from the reader's setting.
        w.SETDEFAULTZONE(0);
        w.SETMAILTYPE(MMTNETMAIL);

        w.STARTNEWMSG();
        w.SETFROM("Quillet/2 0.9beta6");
        w.SETORIG(addr(2, 250, 10, 3));
        w.SETTO("Coordinator");
        w.SETDEST(addr(2, 250, 0, 7));
        w.SETSUBJ("net250.123");
        w.SETLOCAL(true);
        w.SETCRASH(true);
        w.SETKILLSENT(true);
        w.SETDATE("12-31-99");
        w.SETTIME("23:59");
        // The Ctrl-A kludge line goes in as ordinary text and comes back third, after the FMPT and
        // TOPT lines.
        w.DOSTRINGLN("\x01MSGID: 2:250/10.3 12345678");
        w.DOSTRINGLN("first line");
        // 85 characters come back as two lines, one of 80 and one of 5.
        w.DOSTRINGLN(std::string(85, 'w'));
        ASSERT_EQ(w.WRITEMSG(), 0);

        // Neither date nor time nor text is set for this message; the first test checks what the
        // reader reports for its date and time.
        w.STARTNEWMSG();
        w.SETDEST(addr(1, 100, 5));
        w.SETORIG(addr(2, 250, 10));  // zones known: INTL line
        w.SETFATTACH(true);
        ASSERT_EQ(w.WRITEMSG(), 0);

        // The reader is a separate instance, so it sees only what the writer put on disk.
        ASSERT_TRUE(r_.INIT());
        r_.SETMSGPATH(dir_.path());
        ASSERT_EQ(r_.OPENMSGBASE(), 0);
        r_.SETDEFAULTZONE(2);
    }

    TempDir dir_;
    TFidoMsgBase r_;
};

TEST_F(FidoRead, WhatWasWrittenComesBack) {
    r_.SEEKFIRST(1);
    ASSERT_TRUE(r_.SEEKFOUND());
    EXPECT_EQ(r_.GETMSGNUM(), 2);
    r_.INITMSGHDR();
    EXPECT_EQ(r_.GETFROM(), "Quillet/2 0.9beta6");
    EXPECT_EQ(r_.GETTO(), "Coordinator");
    EXPECT_EQ(r_.GETSUBJ(), "net250.123");
    EXPECT_EQ(r_.GETDATE(), "12-31-99");
    EXPECT_EQ(r_.GETTIME(), "23:59");
    TMsgAddr o, d;
    r_.GETORIG(o);
    r_.GETDEST(d);
    // No INTL line: zones are the default zone; points from FMPT and TOPT.
    EXPECT_EQ(POINTLESSADDRSTR(o) + "." + std::to_string(o.POINT), "2:250/10.3");
    EXPECT_EQ(POINTLESSADDRSTR(d) + "." + std::to_string(d.POINT), "2:250/0.7");
    EXPECT_TRUE(r_.ISLOCAL());
    EXPECT_TRUE(r_.ISCRASH());
    EXPECT_TRUE(r_.ISKILLSENT());
    EXPECT_FALSE(r_.ISFATTACH());
    EXPECT_FALSE(r_.ISPRIV());
    EXPECT_FALSE(r_.ISREAD());

    std::vector<std::string> lines;
    while (!r_.EOM) lines.push_back(r_.GETSTRING());
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "\x01" "FMPT 3");  // the back end's own lines come first
    EXPECT_EQ(lines[1], "\x01TOPT 7");
    EXPECT_EQ(lines[2], "\x01MSGID: 2:250/10.3 12345678");
    EXPECT_EQ(lines[3], "first line");
    EXPECT_EQ(lines[4], std::string(80, 'w'));
    EXPECT_EQ(lines[5], std::string(5, 'w'));

    r_.SEEKNEXT();
    EXPECT_EQ(r_.GETMSGNUM(), 3);
    r_.INITMSGHDR();
    r_.GETORIG(o);
    r_.GETDEST(d);
    EXPECT_EQ(POINTLESSADDRSTR(d), "1:100/5");  // zones from the INTL line
    EXPECT_EQ(POINTLESSADDRSTR(o), "2:250/10");
    EXPECT_TRUE(r_.ISFATTACH());
    EXPECT_EQ(r_.GETDATE(), "09-06-89");  // no date text
    EXPECT_EQ(r_.GETTIME(), "19:76");
    r_.SEEKNEXT();
    EXPECT_FALSE(r_.SEEKFOUND());
}

TEST_F(FidoRead, SeeksCountsAndMaintenance) {
    // A bare 190-byte zeroed header plus one text byte counts as a message once the area is
    // reopened, making three messages numbered 2, 3 and 5.
    write_file(dir_.file("5.msg"), std::string(190, '\0') + "x");
    r_.OPENMSGBASE();
    EXPECT_EQ(r_.NUMBEROFMSGS(), 3);
    EXPECT_EQ(r_.GETHIGHACTIVEMSGNUM(), 5);
    EXPECT_EQ(r_.GETLOWACTIVEMSGNUM(), 2);
    // No 4.msg exists, so the seek lands on 5, the third message in order.
    r_.SEEKFIRST(4);
    EXPECT_EQ(r_.GETMSGNUM(), 5);
    EXPECT_EQ(r_.GETREALMSGNUM(), 3);
    r_.SEEKPRIOR();
    EXPECT_EQ(r_.GETMSGNUM(), 3);

    // Mark read: the times-read word in the file changes.
    r_.INITMSGHDR();
    // SETREAD returns true only when it changes the mark, so a second call returns false.
    EXPECT_TRUE(r_.SETREAD(true));
    EXPECT_FALSE(r_.SETREAD(true));  // already read
    EXPECT_TRUE(r_.ISREAD());
    // The times-read word at offset 164 now holds 1, stored low byte first.
    EXPECT_EQ(read_file(dir_.file("3.msg")).substr(164, 2), std::string("\1\0", 2));

    r_.SEEKFIRST(5);
    r_.DELETEMSG();
    EXPECT_TRUE(r_.ISDELETED());
    EXPECT_FALSE(quilt::testing::exists(dir_.file("5.msg")));
    EXPECT_EQ(r_.NUMBEROFMSGS(), 2);

    // No message is numbered 9 or above, so the header read fails with k_st_msg_missing and must
    // not create 0.msg.
    r_.SEEKFIRST(9);
    r_.INITMSGHDR();
    EXPECT_EQ(r_.last_error(), fidomsg::k_st_msg_missing);
    EXPECT_FALSE(quilt::testing::exists(dir_.file("0.msg")));

    EXPECT_EQ(r_.GETLASTREAD(), 0);
    r_.SETLASTREAD(0x1234);
    // 0x1234 is stored low byte first as two bytes.
    EXPECT_EQ(read_file(dir_.file("lastread.bbs")), "\x34\x12");
    EXPECT_EQ(r_.GETLASTREAD(), 0x1234);
}

TEST(FidoDateText, Conversion) {
    struct Case {
        const char* text;
        const char *date, *time;  // nullptr: not readable
    };
    const Case cases[] = {
        {"31 Dec 99  23:59:00", "12-31-99", "23:59"},  // the standard form
        {" 4 Mar 01  05:06:00", "03-04-01", "05:06"},  // day with a blank
        {"04 XYZ 01  05:06:00", nullptr, nullptr},     // unknown month
        {"04 Mar 01", nullptr, nullptr},               // no time
        {"", nullptr, nullptr},                        // empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string date, time;
        bool ok = TFidoMsgBase::CVTDATE(c.text, date, time);
        // When the conversion fails, date and time are not checked.
        EXPECT_EQ(ok, c.date != nullptr);
        if (ok) {
            EXPECT_EQ(date, c.date);
            EXPECT_EQ(time, c.time);
        }
    }
}

}  // namespace
}  // namespace quilt
