// JAM back end, reading: a base another program wrote (numbers from a
// BaseMsgNum above 1, a deleted message, subfields of every kind), the seeks
// of the interface over it, and changes to a stored message.
#include <gtest/gtest.h>

#include "support/jamcheck.h"
#include "jamtest.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::JamBase;
using testing::TempDir;
namespace jc = testing::jamcheck;

// Three messages numbered 10 to 12; 11 is deleted.
void build_three(const std::string& stem) {
    // The three messages are a (10), a netmail with attach, crash and local bits and two reply
    // links; b (11), which is deleted; and c (12), an echomail.
    jc::BuildMsg a;
    a.date_written = 0x65920080;  // 2024-01-01 00:00
    a.attribute = 0x02000000 | 0x00002000 | 0x00000100 | 0x00000001;  // net, attach, crash, local
    a.reply_to = 3;
    a.reply_1st = 12;
    a.cost = 25;
    // LoIDs 2, 3 and 6 are the names and subject, 0 and 1 the addresses, 4 the MSGID, 2003 FLAGS,
    // 2004 the zone and 2000 a kludge. Subfield 11 is built with an explicit length of 15 so that
    // its embedded NUL survives.
    a.subs = {{2, "Alice"},
              {3, "Bob"},
              {6, "/tmp/a.zip"},
              {0, "2:250/1.4@fidonet"},
              {1, "1:105/7"},
              {4, "2:250/1.4 12345678"},
              {5, "1:105/7 00000001"},
              {7, "GoldED+ 1.1.5"},
              {9, "/tmp/a.zip"},
              {11, std::string("NODELIST\0secret", 15)},
              {2003, "HUB"},
              {2004, "-0300"},
              {2000, "CHRS: CP866 2"}};
    a.body = "Body of ten\r";
    jc::BuildMsg b;
    b.subs = {{2, "Carol"}, {3, "Dave"}, {6, "gone"}};
    b.body = "deleted\r";
    b.deleted = true;
    jc::BuildMsg c;
    // 13 h 7 min after message a, which GETTIME must show as "13:07".
    c.date_written = 0x65920080 + 3600 * 13 + 60 * 7;
    c.attribute = 0x01000000;  // echomail
    c.subs = {{2, "Eve"}, {3, "All"}, {6, "Echo"}, {2001, "250/1 2"}, {2002, "250/1"}};
    c.body = "Echo text\r";
    // BaseMsgNum 10 numbers the three messages 10 to 12, and ModCounter starts at 5.
    jc::build_base(stem, 10, 5, 0xFFFFFFFF, "", {a, b, c});
}

// whole_text gathers body characters until EOM. The 10000 cap ends the loop if EOM is never set.
std::string whole_text(TJamMsgBase& mb) {
    mb.MSGTXTSTARTUP();
    std::string text;
    for (int n = 0; !mb.EOM && n < 10000; ++n) text += mb.GETCHAR();
    return text;
}

TEST(JamRead, MessagesOfAForeignBaseReadFieldByField) {
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    build_three(stem);
    JamBase b(stem);
    ASSERT_EQ(b.open_status, 0);
    TJamMsgBase& mb = b.mb;
    mb.SEEKFIRST(1);  // below BaseMsgNum: the first message
    ASSERT_TRUE(mb.SEEKFOUND());
    EXPECT_EQ(mb.GETMSGNUM(), 10);
    EXPECT_EQ(mb.GETFROM(), "Alice");
    EXPECT_EQ(mb.GETTO(), "Bob");
    EXPECT_EQ(mb.GETSUBJ(), "/tmp/a.zip");
    EXPECT_EQ(mb.GETDATE(), "01-01-24");
    EXPECT_EQ(mb.GETTIME(), "00:00");
    // reply_to and reply_1st are returned as GETREFER and GETSEEALSO.
    EXPECT_EQ(mb.GETREFER(), 3);
    EXPECT_EQ(mb.GETSEEALSO(), 12);
    EXPECT_EQ(mb.GETCOST(), 25);
    EXPECT_TRUE(mb.ISFATTACH());
    EXPECT_TRUE(mb.ISCRASH());
    EXPECT_TRUE(mb.ISLOCAL());
    EXPECT_FALSE(mb.ISPRIV());
    EXPECT_FALSE(mb.ISDELETED());
    TMsgAddr o, d;
    mb.GETORIG(o);
    mb.GETDEST(d);
    EXPECT_EQ(o.ZONE, 2);
    EXPECT_EQ(o.NET, 250);
    EXPECT_EQ(o.NODE, 1);
    EXPECT_EQ(o.POINT, 4);
    EXPECT_EQ(jam::address_text(d), "1:105/7");
    // "2:250/1.4@fidonet" yields INTL "2:250/1" without the domain, plus FMPT 4. There is no TOPT
    // because the destination has no point. Subfields 9 and 11 produce no control line.
    EXPECT_EQ(whole_text(mb),
              "\x01INTL 1:105/7 2:250/1\r"
              "\x01" "FMPT 4\r"
              "\x01MSGID: 2:250/1.4 12345678\r"
              "\x01REPLY: 1:105/7 00000001\r"
              "\x01PID: GoldED+ 1.1.5\r"
              "\x01" "FLAGS HUB\r"
              "\x01TZUTC: -0300\r"
              "\x01" "CHRS: CP866 2\r"
              "Body of ten\r");

    // The deleted message 11 is skipped both ways.
    mb.SEEKNEXT();
    ASSERT_TRUE(mb.SEEKFOUND());
    EXPECT_EQ(mb.GETMSGNUM(), 12);
    EXPECT_EQ(mb.GETTIME(), "13:07");
    EXPECT_TRUE(mb.ISECHOED());
    EXPECT_EQ(whole_text(mb), "Echo text\rSEEN-BY: 250/1 2\r\x01PATH: 250/1\r");
    mb.SEEKPRIOR();
    ASSERT_TRUE(mb.SEEKFOUND());
    EXPECT_EQ(mb.GETMSGNUM(), 10);
    mb.SEEKPRIOR();
    EXPECT_FALSE(mb.SEEKFOUND());
    // Seeking the deleted 11 lands on the next live message, 12, and a number past the end finds
    // nothing.
    mb.SEEKFIRST(11);
    EXPECT_EQ(mb.GETMSGNUM(), 12);
    mb.SEEKFIRST(13);
    EXPECT_FALSE(mb.SEEKFOUND());

    // GETHIGHMSGNUM counts every stored number, while NUMBEROFMSGS counts only live messages: 2 of
    // the 3.
    EXPECT_EQ(mb.GETHIGHMSGNUM(), 12);
    EXPECT_EQ(mb.NUMBEROFMSGS(), 2);
    EXPECT_EQ(mb.GETHIGHACTIVEMSGNUM(), 12);
    EXPECT_EQ(mb.GETLOWACTIVEMSGNUM(), 10);
}

// An empty base reports a high active number of 0 and a low one of 1. In the tail base, messages
// 10 and 12 are deleted, so the high number is 12 while both active bounds are 11.
TEST(JamRead, ActiveNumbersOfAnEmptyBaseAndOfOneEndingInADeletedMessage) {
    TempDir tmp;
    {
        JamBase b(tmp.file("empty"));
        EXPECT_EQ(b.mb.GETHIGHACTIVEMSGNUM(), 0);
        EXPECT_EQ(b.mb.GETLOWACTIVEMSGNUM(), 1);
        EXPECT_EQ(b.mb.NUMBEROFMSGS(), 0);
    }
    jc::BuildMsg live, gone;
    live.subs = {{3, "A"}};
    gone.subs = {{3, "B"}};
    gone.deleted = true;
    jc::build_base(tmp.file("tail"), 10, 1, 0xFFFFFFFF, "", {gone, live, gone});
    JamBase b(tmp.file("tail"));
    EXPECT_EQ(b.mb.GETHIGHMSGNUM(), 12);
    EXPECT_EQ(b.mb.GETHIGHACTIVEMSGNUM(), 11);
    EXPECT_EQ(b.mb.GETLOWACTIVEMSGNUM(), 11);
}

TEST(JamRead, ChangesToAStoredMessageKeepTheBaseConsistent) {
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    build_three(stem);
    {
        JamBase b(stem);
        TJamMsgBase& mb = b.mb;
        mb.SEEKFIRST(10);
        ASSERT_TRUE(mb.SEEKFOUND());
        // SETREAD returns true only when it actually changes the stored bit.
        EXPECT_TRUE(mb.SETREAD(true));
        EXPECT_FALSE(mb.SETREAD(true));  // nothing left to change
        mb.SEEKFIRST(12);
        mb.DELETEMSG();
        EXPECT_EQ(b.mb.state()->change_status, 0);
        mb.SEEKFIRST(12);
        EXPECT_FALSE(mb.SEEKFOUND());
    }
    const jc::Base base = jc::read_base(stem, false);
    for (const std::string& p : base.problems) ADD_FAILURE() << p;
    // read_base lists only messages that are not deleted: 11 already was and 12 now is.
    ASSERT_EQ(base.msgs.size(), 1u);
    EXPECT_EQ(base.msgs[0].attribute & jam::k_attr_read, jam::k_attr_read);
    EXPECT_EQ(base.active_msgs, 1u);
    EXPECT_EQ(base.mod_counter, 7u);  // 5, +1 read, +1 deleted
    EXPECT_EQ(base.msgs[0].subs.size(), 13u);  // the subfields stay as they were
}

}  // namespace
}  // namespace quilt
