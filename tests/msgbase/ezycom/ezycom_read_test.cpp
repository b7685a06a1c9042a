// Ezycom back end, read side: what the write side stored reads back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "msgbase/ezycom/ezycom.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::TempDir;

// Each test gets a fresh temporary directory. SetUp makes its AREA1 subdirectory because opening
// an area whose subdirectory is missing fails instead of creating it.
class EzycomRead : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir(td.file("AREA1").c_str(), 0777), 0); }

    // Opens area 5 under the temporary directory: the first four characters of the setting are the
    // area number, and the rest is the base directory. Returns null when OPENMSGBASE fails, so
    // callers can ASSERT_TRUE on it. A failing INIT only records a test failure.
    std::unique_ptr<TEzyMsgBase> open() const {
        auto mb = std::make_unique<TEzyMsgBase>();
        EXPECT_TRUE(mb->INIT());
        mb->SETMSGPATH("0005" + td.path() + "/");
        if (mb->OPENMSGBASE() != 0) return nullptr;
        // Netmail type matters because written netmail gets the waiting-for-export bit, which
        // ISECHOED reads back later.
        mb->SETMAILTYPE(MMTNETMAIL);
        return mb;
    }

    // Writes one message the way the netmail frame does, with a fresh object.
    void write(int n, bool crash, const std::vector<std::string>& lines) const {
        // Each message goes through its own object, closed at the end, so later reads through a
        // fresh open see only what reached the files.
        auto mb = open();
        ASSERT_TRUE(mb);
        mb->STARTNEWMSG();
        mb->SETFROM("Quillet/2 0.9beta6");
        mb->SETORIG({2, 240, 5, 1, {}});
        mb->SETTO("Coordinator");
        // The node number is n, so message 1 goes to 1:105/1.3, as checked below.
        mb->SETDEST({1, 105, static_cast<std::uint16_t>(n), 3, {}});
        mb->SETSUBJ("message " + std::to_string(n));
        mb->SETLOCAL(true);
        mb->SETCRASH(crash);
        mb->SETKILLSENT(true);
        mb->SETDATE("02-01-01");
        mb->SETTIME("09:05");
        for (const auto& l : lines) mb->DOSTRINGLN(l);
        ASSERT_EQ(mb->WRITEMSG(), 0);
        // Callers must write messages 1, 2, 3 in order into an empty area, since the number given
        // here must equal n.
        EXPECT_EQ(mb->GETMSGNUM(), n);
        EXPECT_EQ(mb->CLOSEMSGBASE(), 0);
    }

    TempDir td;
};

TEST_F(EzycomRead, EverythingWrittenReadsBack) {
    // The kludge line starting with \x01 is stored and read back like any other line.
    write(1, true, {"\x01MSGID: 2:240/5.1 0000001a", "first line", "second line"});
    // An empty text is stored as a single NUL, which the second message below reads back.
    write(2, false, {});
    auto mb = open();
    ASSERT_TRUE(mb);
    EXPECT_EQ(mb->GETHIGHMSGNUM(), 2);
    EXPECT_EQ(mb->NUMBEROFMSGS(), 2);
    // GETSUBAREA gives the area number from the setting, 5 here.
    EXPECT_EQ(mb->GETSUBAREA(), 5);

    mb->SEEKFIRST(1);
    ASSERT_TRUE(mb->SEEKFOUND());
    EXPECT_EQ(mb->GETMSGNUM(), 1);
    EXPECT_EQ(mb->GETFROM(), "Quillet/2 0.9beta6");
    EXPECT_EQ(mb->GETTO(), "Coordinator");
    EXPECT_EQ(mb->GETSUBJ(), "message 1");
    EXPECT_EQ(mb->GETDATE(), "02-01-01");
    EXPECT_EQ(mb->GETTIME(), "09:05");
    TMsgAddr orig, dest;
    mb->GETORIG(orig);
    mb->GETDEST(dest);
    // POINTLESSADDRSTR leaves out the point, so the point is appended to compare all four parts.
    EXPECT_EQ(POINTLESSADDRSTR(orig) + "." + std::to_string(orig.POINT), "2:240/5.1");
    EXPECT_EQ(POINTLESSADDRSTR(dest) + "." + std::to_string(dest.POINT), "1:105/1.3");
    EXPECT_TRUE(mb->ISLOCAL());
    EXPECT_TRUE(mb->ISCRASH());
    EXPECT_TRUE(mb->ISKILLSENT());
    EXPECT_FALSE(mb->ISFATTACH());
    EXPECT_FALSE(mb->ISRCVD());
    EXPECT_FALSE(mb->ISREAD());
    EXPECT_FALSE(mb->ISDELETED());
    EXPECT_TRUE(mb->ISECHOED());  // netmail we write waits for export

    // MSGTXTSTARTUP puts the text position at the start of the current message's text. Each
    // GETSTRING then reads up to the next carriage return.
    mb->MSGTXTSTARTUP();
    EXPECT_EQ(mb->GETSTRING(), "\x01MSGID: 2:240/5.1 0000001a");
    EXPECT_EQ(mb->GETSTRING(), "first line");
    EXPECT_EQ(mb->GETSTRING(), "second line");
    // The writer closes every text with CR and NUL. The NUL reads back as one empty string and
    // sets EOM.
    EXPECT_EQ(mb->GETSTRING(), "");  // the closing NUL
    EXPECT_TRUE(mb->EOM);

    mb->SEEKNEXT();
    ASSERT_TRUE(mb->SEEKFOUND());
    EXPECT_EQ(mb->GETMSGNUM(), 2);
    EXPECT_EQ(mb->GETSUBJ(), "message 2");
    EXPECT_FALSE(mb->ISCRASH());
    mb->MSGTXTSTARTUP();
    EXPECT_EQ(mb->GETCHAR(), '\0');  // a text of one NUL
    EXPECT_TRUE(mb->EOM);

    mb->SEEKNEXT();
    EXPECT_FALSE(mb->SEEKFOUND());
}

TEST_F(EzycomRead, DeletedAndReadMarksAreKeptAndSkipped) {
    for (int n = 1; n <= 3; ++n) write(n, false, {"text " + std::to_string(n)});
    {
        auto mb = open();
        ASSERT_TRUE(mb);
        mb->SEEKFIRST(3);
        ASSERT_TRUE(mb->SEEKFOUND());
        // The deleted record stays in the header file, as SETMSGLOC(3) and its text show at the
        // end.
        mb->DELETEMSG();
        mb->SEEKFIRST(2);
        // SETREAD reports whether the flag changed, so repeating the same value gives false.
        EXPECT_TRUE(mb->SETREAD(true));
        EXPECT_FALSE(mb->SETREAD(true));  // nothing changed
        mb->CLOSEMSGBASE();
    }
    auto mb = open();
    ASSERT_TRUE(mb);
    // Active numbers skip deleted messages: of 1 to 3 with 3 deleted, the highest active number is
    // 2.
    EXPECT_EQ(mb->GETHIGHACTIVEMSGNUM(), 2);  // 3 is deleted
    EXPECT_EQ(mb->GETLOWACTIVEMSGNUM(), 1);
    mb->SEEKFIRST(2);
    EXPECT_TRUE(mb->ISREAD());
    mb->SEEKNEXT();
    EXPECT_FALSE(mb->SEEKFOUND());  // skips the deleted one
    mb->SEEKFIRST(10);
    EXPECT_FALSE(mb->SEEKFOUND());
    // Seeking past the end finds nothing, yet SEEKPRIOR from there walks back to the highest
    // active message.
    mb->SEEKPRIOR();
    ASSERT_TRUE(mb->SEEKFOUND());
    EXPECT_EQ(mb->GETMSGNUM(), 2);
    // SETMSGLOC reaches record 3 directly, deleted or not, unlike the seeks.
    mb->SETMSGLOC(3);
    EXPECT_TRUE(mb->ISDELETED());
    mb->MSGTXTSTARTUP();
    EXPECT_EQ(mb->GETSTRING(), "text 3");  // deleted texts stay
}

TEST_F(EzycomRead, EmptyAreaHasNoActiveMessages) {
    auto mb = open();
    ASSERT_TRUE(mb);
    EXPECT_EQ(mb->GETHIGHMSGNUM(), 0);
    EXPECT_EQ(mb->GETHIGHACTIVEMSGNUM(), 0);
    // With no messages, low 1 above high 0 makes a loop from low to high run zero times.
    EXPECT_EQ(mb->GETLOWACTIVEMSGNUM(), 1);
    mb->SEEKFIRST(1);
    EXPECT_FALSE(mb->SEEKFOUND());
}

TEST_F(EzycomRead, TextPositionCanBeSetBack) {
    write(1, false, {"abc", "def"});
    auto mb = open();
    ASSERT_TRUE(mb);
    mb->SEEKFIRST(1);
    mb->MSGTXTSTARTUP();
    EXPECT_EQ(mb->GETSTRING(), "abc");
    // The text position counts bytes from the text start: "abc" and its CR fill 0 to 3, so 4
    // follows. SETTXTPOS(1) resumes inside the first line.
    EXPECT_EQ(mb->GETTXTPOS(), 4);
    mb->SETTXTPOS(1);
    EXPECT_EQ(mb->GETSTRING(), "bc");
    EXPECT_EQ(mb->GETSTRING(), "def");
}

}  // namespace
}  // namespace quilt

namespace quilt {
namespace {

// A damaged header may claim a text of any length: no more is read than the
// text file holds, and nothing that large is ever set aside for it.
TEST_F(EzycomRead, TextLengthBeyondTheTextFileIsCut) {
    // TXTLEN sits at offset 8, after REPLYTO and SEEALSO of two bytes each and TXTSTART of four,
    // as the write test's header layout shows.
    write(1, false, {"only line"});
    // TXTLEN of record 1 (offset 8, four bytes) claims 2 GiB.
    const std::string hdr = td.file("AREA1/MSGH005.BBS");
    const int fd = ::open(hdr.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char huge[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    // Only those four bytes change in place; the rest of the record stays as written.
    ASSERT_EQ(::pwrite(fd, huge, 4, 8), 4);
    ::close(fd);
    auto mb = open();
    ASSERT_TRUE(mb);
    mb->SEEKFIRST(1);
    ASSERT_TRUE(mb->SEEKFOUND());
    mb->MSGTXTSTARTUP();
    EXPECT_EQ(mb->GETSTRING(), "only line");
    // Reading stops at the end of the text file, so the NUL closing the stored text is the last
    // thing read.
    EXPECT_EQ(mb->GETSTRING(), "");  // the closing NUL, the end of the file
    EXPECT_TRUE(mb->EOM);
}

}  // namespace
}  // namespace quilt
