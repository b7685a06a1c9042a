// JAM back end against the one-message base of the format description: the
// writer must produce its bytes from the same message and clock, and the
// read side must read it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <initializer_list>
#include <map>

#include "support/jamcheck.h"
#include "jamtest.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::FastLocks;
using testing::JamBase;
using testing::PinnedClock;
using testing::TempDir;
using testing::moment;
using testing::read_file;
using testing::write_file;
namespace jc = testing::jamcheck;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// The one-message base of the format description: "John Doe" 2:250/1 to
// "Sysop" 2:250/0, written 2024-01-01 00:00 local time at UTC+1.
std::string fixture_jhr() {
    std::string b;
    b += bytes({0x4a, 0x41, 0x4d, 0x00});  // signature "JAM\0"
    b += bytes({0x80, 0x00, 0x92, 0x65});  // DateCreated 0x65920080
    b += bytes({0x02, 0x00, 0x00, 0x00});  // ModCounter 2 (created 1, one append)
    b += bytes({0x01, 0x00, 0x00, 0x00});  // ActiveMsgs 1
    b += bytes({0xff, 0xff, 0xff, 0xff});  // PasswordCRC none
    b += bytes({0x01, 0x00, 0x00, 0x00});  // BaseMsgNum 1
    b += std::string(1000, '\0');          // reserved
    // Message header at 0x400.
    b += bytes({0x4a, 0x41, 0x4d, 0x00});  // signature
    b += bytes({0x01, 0x00});              // Revision 1
    b += bytes({0x00, 0x00});              // ReservedWord
    b += bytes({0x80, 0x00, 0x00, 0x00});  // SubfieldLen 0x80
    b += bytes({0x00, 0x00, 0x00, 0x00});  // TimesRead
    b += bytes({0x92, 0x0c, 0x5c, 0x3e});  // MSGIDcrc = CRC("2:250/1 65920080")
    b += bytes({0xff, 0xff, 0xff, 0xff});  // REPLYcrc none
    b += bytes({0x00, 0x00, 0x00, 0x00});  // ReplyTo
    b += bytes({0x00, 0x00, 0x00, 0x00});  // Reply1st
    b += bytes({0x00, 0x00, 0x00, 0x00});  // ReplyNext
    b += bytes({0x80, 0x00, 0x92, 0x65});  // DateWritten 2024-01-01 00:00:00
    b += bytes({0x00, 0x00, 0x00, 0x00});  // DateReceived
    b += bytes({0x80, 0x00, 0x92, 0x65});  // DateProcessed
    b += bytes({0x01, 0x00, 0x00, 0x00});  // MessageNumber 1
    b += bytes({0x05, 0x00, 0x00, 0x02});  // Attribute LOCAL|PRIVATE|TYPENET
    b += bytes({0x00, 0x00, 0x00, 0x00});  // Attribute2
    b += bytes({0x00, 0x00, 0x00, 0x00});  // TxtOffset 0
    b += bytes({0x1b, 0x00, 0x00, 0x00});  // TxtLen 27
    b += bytes({0xff, 0xff, 0xff, 0xff});  // PasswordCRC none
    b += bytes({0x00, 0x00, 0x00, 0x00});  // Cost
    // Subfields: LoID, HiID, DatLen, data.
    b += bytes({0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}) + "John Doe";  // SENDERNAME
    b += bytes({0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}) + "Sysop";     // RECEIVERNAME
    b += bytes({0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}) + "Test";      // SUBJECT
    b += bytes({0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}) + "2:250/1";   // OADDRESS
    b += bytes({0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}) + "2:250/0";   // DADDRESS
    b += bytes({0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}) + "2:250/1 65920080";  // MSGID
    b += bytes({0xd4, 0x07, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}) + "0100";      // TZUTCINFO
    b += bytes({0xd0, 0x07, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00}) + "CHRS: CP437 2";  // FTSKLUDGE
    return b;
}

const std::string k_fixture_jdt = "Hi Sysop,\r\rThis is a test.\r";  // 27 bytes, CR line ends
const std::string k_fixture_jdx = bytes({
    0xb6, 0xad, 0x4f, 0x75,  // UserCRC = CRC("Sysop")
    0x00, 0x04, 0x00, 0x00,  // HdrOffset 0x400
});

TEST(JamFixture, WriterReproducesTheOneMessageBase) {
    TempDir tmp;
    PinnedClock clock(moment(2024, 1, 1, 0, 0, 0), "CET-1");
    const std::string stem = tmp.file("netmail");
    {
        JamBase b(stem);
        ASSERT_EQ(b.open_status, 0);
        TJamMsgBase& mb = b.mb;
        mb.STARTNEWMSG();
        mb.SETFROM("John Doe");
        mb.SETORIG(TMsgAddr{2, 250, 1, 0, {}});
        mb.SETTO("Sysop");
        mb.SETDEST(TMsgAddr{2, 250, 0, 0, {}});
        mb.SETSUBJ("Test");
        mb.SETLOCAL(true);
        mb.SETDATE("01-01-24");
        mb.SETTIME("00:00");
        mb.DOSTRINGLN("\x01MSGID: 2:250/1 65920080");
        mb.DOSTRINGLN("\x01" "CHRS: CP437 2");
        mb.DOSTRINGLN("Hi Sysop,");
        mb.DOSTRINGLN("");
        mb.DOSTRINGLN("This is a test.");
        ASSERT_EQ(mb.WRITEMSG(), 0);
        EXPECT_EQ(mb.GETMSGNUM(), 1);
    }
    EXPECT_EQ(read_file(stem + ".jhr"), fixture_jhr());
    EXPECT_EQ(read_file(stem + ".jdt"), k_fixture_jdt);
    EXPECT_EQ(read_file(stem + ".jdx"), k_fixture_jdx);
    EXPECT_EQ(read_file(stem + ".jlr"), "");
}

TEST(JamFixture, BackEndReadsTheOneMessageBase) {
    TempDir tmp;
    const std::string stem = tmp.file("netmail");
    write_file(stem + ".jhr", fixture_jhr());
    write_file(stem + ".jdt", k_fixture_jdt);
    write_file(stem + ".jdx", k_fixture_jdx);
    write_file(stem + ".jlr", "");
    const jc::Base check = jc::read_base(stem, true);
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();

    JamBase b(stem);
    ASSERT_EQ(b.open_status, 0);
    TJamMsgBase& mb = b.mb;
    mb.SEEKFIRST(1);
    ASSERT_TRUE(mb.SEEKFOUND());
    EXPECT_EQ(mb.GETMSGNUM(), 1);
    EXPECT_EQ(mb.GETFROM(), "John Doe");
    EXPECT_EQ(mb.GETTO(), "Sysop");
    EXPECT_EQ(mb.GETSUBJ(), "Test");
    EXPECT_EQ(mb.GETDATE(), "01-01-24");
    EXPECT_EQ(mb.GETTIME(), "00:00");
    TMsgAddr o, d;
    mb.GETORIG(o);
    mb.GETDEST(d);
    EXPECT_EQ(jam::address_text(o), "2:250/1");
    EXPECT_EQ(jam::address_text(d), "2:250/0");
    EXPECT_TRUE(mb.ISLOCAL());
    EXPECT_TRUE(mb.ISPRIV());
    EXPECT_FALSE(mb.ISFATTACH());
    mb.MSGTXTSTARTUP();
    std::string text;
    while (!mb.EOM) text += mb.GETCHAR();
    EXPECT_EQ(text,
              "\x01INTL 2:250/0 2:250/1\r"
              "\x01MSGID: 2:250/1 65920080\r"
              "\x01TZUTC: 0100\r"
              "\x01" "CHRS: CP437 2\r"
              "Hi Sysop,\r\rThis is a test.\r");
    EXPECT_EQ(mb.GETHIGHMSGNUM(), 1);
    EXPECT_EQ(mb.NUMBEROFMSGS(), 1);
}

}  // namespace
}  // namespace quilt
