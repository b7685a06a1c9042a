// Hudson back end: composing and writing messages, the text blocks, the
// header setters, and reading back what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hudson_fixture.h"
#include "msgbase/hudson/hudson.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using hudson_test::bytes;

// Reads the info record of the base in `tmp` through the fixture helper; the tests call it only
// after the writing `Base` has gone out of scope, so the counters checked are the ones left on
// disk.
THudsonMsgInfo info_of(const TempDir& tmp) {
    return hudson_test::info_of(tmp.path());
}

// Decodes the header records of msghdr.bbs in file order, for checking fields as stored rather
// than as the writing object holds them.
std::vector<THudsonMsgHdr> headers_of(const TempDir& tmp) {
    const std::string data = read_file(tmp.file("msghdr.bbs"));
    std::vector<THudsonMsgHdr> out;
    // The bound `at + k_hdr_size <= size` stops before a partial record, so two whole records
    // followed by 10 stray bytes still yield exactly two headers.
    for (std::size_t at = 0; at + hudson::k_hdr_size <= data.size(); at += hudson::k_hdr_size)
        out.push_back(hudson::decode_hdr(bytes(data) + at));
    return out;
}

// The length bytes of the text blocks of a header.
std::vector<int> block_lengths(const TempDir& tmp, const THudsonMsgHdr& h) {
    // Each text block is 256 bytes with a length byte first, and block b of a message sits at
    // `(STARTREC + b) * 256`; a header with STARTREC 1 and NUMRECS 2 yields the bytes at 256 and
    // 512.
    const std::string txt = read_file(tmp.file("msgtxt.bbs"));
    std::vector<int> out;
    for (int b = 0; b < h.NUMRECS; ++b)
        out.push_back(static_cast<unsigned char>(txt[(h.STARTREC + b) * 256]));
    return out;
}

// Opens the base for one setting and sets the mail type; the tests wrap it in inner braces so the
// destructor closes the base before the files are read back.
struct Base {
    THudsonMsgBase mb;
    explicit Base(const std::string& setting, TMsgMailType mt = MMTNETMAIL) {
        EXPECT_TRUE(mb.INIT());
        mb.SETMSGPATH(setting);
        EXPECT_EQ(mb.OPENMSGBASE(), 0);
        mb.SETMAILTYPE(mt);
    }
    // The status of CLOSEMSGBASE is ignored here, so a failing close shows up only in what the
    // files hold afterwards.
    ~Base() { mb.CLOSEMSGBASE(); }
};

// One netmail in board 5 with every header setter used, then checks the info counters, all four
// files byte for byte, and the decoded header.
TEST(HudsonWrite, FirstMessageInBoard5) {
    TempDir tmp;
    {
        Base b("005" + tmp.path());
        b.mb.STARTNEWMSG();
        b.mb.SETFROM("Quillet/2 0.9beta6");
        b.mb.SETORIG({2, 240, 5, 0, {}});
        b.mb.SETTO("Coordinator");
        b.mb.SETDEST({2, 240, 0, 0, {}});
        b.mb.SETSUBJ("NET240.UPD received: No errors");
        b.mb.SETLOCAL(true);
        b.mb.SETCRASH(true);
        b.mb.SETKILLSENT(true);
        b.mb.SETDATE("02-01-01");
        b.mb.SETTIME("09:05");
        b.mb.DOSTRINGLN("Hello");
        ASSERT_EQ(b.mb.WRITEMSG(), 0);
        EXPECT_EQ(b.mb.state()->MSGPOS, 0);
        EXPECT_EQ(b.mb.GETMSGNUM(), 1);
        // WRITEMSG releases its lock before returning; the full-text test checks the same after a
        // refused write.
        EXPECT_FALSE(b.mb.state()->LOCKED);
    }
    const THudsonMsgInfo info = info_of(tmp);
    EXPECT_EQ(info.LOWMSG, 1);
    EXPECT_EQ(info.HIGHMSG, 1);
    EXPECT_EQ(info.ACTIVE, 1);
    // AREAACTIVE is zero-based, so board n is at index n - 1; only board 5's counter may count the
    // message.
    for (int board = 1; board <= 200; ++board)
        EXPECT_EQ(info.AREAACTIVE[board - 1], board == 5 ? 1 : 0) << board;
    EXPECT_EQ(read_file(tmp.file("msghdr.bbs")).size(), 187u);
    // "Hello" plus the carriage return added by DOSTRINGLN fits in one block, so the text file is
    // a single 256-byte block.
    EXPECT_EQ(read_file(tmp.file("msgtxt.bbs")).size(), 256u);
    EXPECT_EQ(read_file(tmp.file("msgidx.bbs")),
              std::string("\x01\x00\x05", 3));  // number 1, board 5
    // To-index record: length 11, the name, zero filler to 36 bytes.
    EXPECT_EQ(read_file(tmp.file("msgtoidx.bbs")), "\013Coordinator" + std::string(24, '\0'));

    const auto hdrs = headers_of(tmp);
    ASSERT_EQ(hdrs.size(), 1u);
    const THudsonMsgHdr& h = hdrs[0];
    EXPECT_EQ(h.MSGNUM, 1);
    EXPECT_EQ(h.STARTREC, 0);
    EXPECT_EQ(h.NUMRECS, 1);
    EXPECT_EQ(h.AREA, 5);
    EXPECT_EQ(h.MSGATTR, 0x46);  // local, netmail, waiting for export
    EXPECT_EQ(h.NETATTR, 0x09);  // crash, kill/sent
    EXPECT_EQ(h.ORIGZONE, 2);
    EXPECT_EQ(h.ORIGNET, 240);
    EXPECT_EQ(h.ORIGNODE, 5);
    EXPECT_EQ(h.DESTNODE, 0);
    EXPECT_EQ(h.DATE, "02-01-01");
    EXPECT_EQ(h.TIME, "09:05");
    EXPECT_EQ(h.MSGFROM, "Quillet/2 0.9beta6");
    EXPECT_EQ(h.SUBJ, "NET240.UPD received: No errors");
    const std::string txt = read_file(tmp.file("msgtxt.bbs"));
    // The length byte 6 covers the five letters and the carriage return; the rest of the block is
    // zero.
    EXPECT_EQ(txt.substr(0, 7), std::string("\x06Hello\r"));  // length 6, text
    EXPECT_EQ(txt.substr(7), std::string(249, '\0'));         // zero filler
}

// Each 256-byte block carries at most 255 text characters after its length byte; 301 characters
// (300 'x' and a CR) take 255 + 46, and at most 64 blocks are written, so 64 × 255 = 16320
// characters are kept.
TEST(HudsonWrite, TextTakesBlocksOf255) {
    struct Case {
        const char* what;
        std::string text;  // given with DOSTRING
        std::vector<int> lengths;
        std::string tail;  // expected end of the text
    };
    const std::string x300(300, 'x'), x255(255, 'y'), huge(17000, 'z');
    const Case cases[] = {
        // 300 characters and a carriage return: 255 + 46
        {"300+CR", x300 + "\r", {255, 46}, "x\r"},
        // exactly 255 without a carriage return: one is added in a second block
        {"255", x255, {255, 1}, "y\r"},
        // no text: one block of length 0, no carriage return
        {"empty", "", {0}, ""},
        // a line feed after the carriage return needs no further one
        {"CR LF", "ab\r\n", {4}, "\r\n"},
        // a soft return after text does not end the text: a CR is added
        {"soft", std::string("ab\x8D"), {4}, "\x8D\r"},
        // longer than 64 blocks: cut at 16320 characters, no carriage return
        {"huge", huge, std::vector<int>(64, 255), "zz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        {
            Base b("001" + tmp.path());
            b.mb.STARTNEWMSG();
            b.mb.DOSTRING(c.text);
            ASSERT_EQ(b.mb.WRITEMSG(), 0);
        }
        const auto hdrs = headers_of(tmp);
        ASSERT_EQ(hdrs.size(), 1u);
        EXPECT_EQ(block_lengths(tmp, hdrs[0]), c.lengths);
        // The text file holds only this message's blocks, so its size is the block count times
        // 256.
        EXPECT_EQ(read_file(tmp.file("msgtxt.bbs")).size(), c.lengths.size() * 256);

        // A second object reopens the base, so the read goes through the files the first object
        // wrote and closed.
        Base r("001" + tmp.path());
        r.mb.SEEKFIRST(1);
        ASSERT_TRUE(r.mb.SEEKFOUND());
        r.mb.INITMSGHDR();
        r.mb.MSGTXTSTARTUP();
        std::string back;
        // The character returned by the GETCHAR call that sets EOM is not appended, so `back`
        // holds only the message text.
        for (char ch = r.mb.GETCHAR(); !r.mb.EOM; ch = r.mb.GETCHAR()) back += ch;
        // Text past 16320 characters is dropped, so only the kept prefix is compared; the tail
        // then checks the carriage return that was added, or for "huge" that none was.
        const std::size_t kept = std::min<std::size_t>(c.text.size(), 16320);
        EXPECT_EQ(back.substr(0, kept), c.text.substr(0, kept));
        ASSERT_GE(back.size(), c.tail.size());
        EXPECT_EQ(back.substr(back.size() - c.tail.size()), c.tail);
    }
}

// The first message leaves 55 filler bytes in block 0; the second message's block must be padded
// with zeros, not with anything left over from the first.
TEST(HudsonWrite, FillerOfAnEarlierMessageDoesNotLeak) {
    TempDir tmp;
    Base b("001" + tmp.path());
    b.mb.STARTNEWMSG();
    b.mb.DOSTRINGLN(std::string(200, 's'));
    ASSERT_EQ(b.mb.WRITEMSG(), 0);
    b.mb.STARTNEWMSG();
    b.mb.DOSTRINGLN("ok");
    ASSERT_EQ(b.mb.WRITEMSG(), 0);
    const std::string txt = read_file(tmp.file("msgtxt.bbs"));
    ASSERT_EQ(txt.size(), 512u);
    EXPECT_EQ(txt.substr(256, 4), "\x03ok\r");
    // 252 = 256 - 4: the length byte, "ok" and the carriage return take the first four bytes of
    // block 1.
    EXPECT_EQ(txt.substr(260), std::string(252, '\0'));
}

// Dates are padded on the left with '0' to 8 characters or cut to the first 8, then positions 2
// and 5 are set to '-'; "1-5-97" becomes "001-5-97", then "00--5-97". Times work the same with 5
// characters and ':' at position 2, so "123456" gives "12:45".
TEST(HudsonWrite, DateAndTimeForms) {
    struct Case {
        const char* date;
        const char* want_date;
        const char* time;
        const char* want_time;
    };
    const Case cases[] = {
        {"03-07-98", "03-07-98", "17:05", "17:05"},      // exact forms kept
        {"1-5-97", "00--5-97", "9:05", "09:05"},         // padded left, separators forced
        {"12345678901", "12-45-78", "123456", "12:45"},  // cut to 8 and 5, separators forced
    };
    // One open base serves every case: STARTNEWMSG resets the header each time, and nothing is
    // written.
    TempDir tmp;
    Base b("001" + tmp.path());
    for (const Case& c : cases) {
        b.mb.STARTNEWMSG();
        b.mb.SETDATE(c.date);
        b.mb.SETTIME(c.time);
        EXPECT_EQ(b.mb.state()->MSGHDR.DATE, c.want_date) << c.date;
        EXPECT_EQ(b.mb.state()->MSGHDR.TIME, c.want_time) << c.time;
    }
    // Without any setter, a new message gets these placeholder names and zero date and time.
    b.mb.STARTNEWMSG();  // defaults of a new message
    EXPECT_EQ(b.mb.state()->MSGHDR.DATE, "00-00-00");
    EXPECT_EQ(b.mb.state()->MSGHDR.TIME, "00:00");
    EXPECT_EQ(b.mb.state()->MSGHDR.MSGTO, "* Blank *");
    EXPECT_EQ(b.mb.state()->MSGHDR.MSGFROM, "* Blank *");
    EXPECT_EQ(b.mb.state()->MSGHDR.SUBJ, "* Blank *");
}

// Writes a netmail and then a normal message with the same over-long fields, and reads both back
// in number order.
TEST(HudsonWrite, AddressesPointLinesAndCuts) {
    TempDir tmp;
    for (TMsgMailType mt : {MMTNETMAIL, MMTNORMAL}) {
        Base b("001" + tmp.path(), mt);
        b.mb.STARTNEWMSG();
        b.mb.SETFROM(std::string(40, 'f'));
        b.mb.SETORIG({2, 240, 5, 3, {}});
        b.mb.SETTO(std::string(40, 't'));
        b.mb.SETDEST({300, 65535, 7, 7, {}});
        b.mb.SETSUBJ(std::string(80, 's'));
        b.mb.DOSTRINGLN("body");
        ASSERT_EQ(b.mb.WRITEMSG(), 0);
    }
    Base r("001" + tmp.path());
    // One expected text per message in write order: only the netmail gets the FMPT and TOPT lines
    // for points 3 and 7.
    const std::vector<std::string> want_text = {"\001FMPT 3\r\001TOPT 7\rbody\r", "body\r"};
    r.mb.SEEKFIRST(1);
    for (const std::string& want : want_text) {
        ASSERT_TRUE(r.mb.SEEKFOUND());
        r.mb.INITMSGHDR();
        const THudsonMsgHdr& h = r.mb.state()->MSGHDR;
        // Zone 300 does not fit the one-byte field: 300 - 256 = 44. Names are cut to 35 characters
        // and the subject to 72.
        EXPECT_EQ(h.DESTZONE, 44);  // 300, low 8 bits
        EXPECT_EQ(h.DESTNET, -1);   // 65535 as signed
        EXPECT_EQ(h.MSGFROM, std::string(35, 'f'));
        EXPECT_EQ(h.MSGTO, std::string(35, 't'));
        EXPECT_EQ(h.SUBJ, std::string(72, 's'));
        r.mb.MSGTXTSTARTUP();
        std::string text;
        for (char ch = r.mb.GETCHAR(); !r.mb.EOM; ch = r.mb.GETCHAR()) text += ch;
        EXPECT_EQ(text, want);
        r.mb.SEEKNEXT();
    }
    EXPECT_FALSE(r.mb.SEEKFOUND());
}

// Bits seen in MSGATTR: 0x40 local, 0x20 echomail waiting for export, 0x04 netmail, 0x02 netmail
// waiting for export; SETECHO(false) suppresses the export bit, and on a normal board
// SETECHO(true) does not set one.
TEST(HudsonWrite, AttributesByMailType) {
    struct Case {
        TMsgMailType mt;
        std::optional<bool> echo;  // given to SETECHO; none: not called
        std::uint8_t msgattr;
    };
    const Case cases[] = {
        {MMTNORMAL, std::nullopt, 0x40},    // local; a local board exports nothing
        {MMTNORMAL, true, 0x40},            // local, even when asked
        {MMTECHOMAIL, std::nullopt, 0x60},  // local, echomail waiting for export
        {MMTECHOMAIL, false, 0x40},         // local, not to be exported
        {MMTNETMAIL, std::nullopt, 0x46},   // local, netmail, netmail waiting for export
        {MMTNETMAIL, true, 0x46},           // the same when asked
        {MMTNETMAIL, false, 0x44},          // local, netmail, not to be exported
    };
    for (const Case& c : cases) {
        // -1 in the trace marks a case where SETECHO was not called.
        SCOPED_TRACE(::testing::Message() << int(c.mt) << " echo " << (c.echo ? int(*c.echo) : -1));
        TempDir tmp;
        {
            Base b("001" + tmp.path(), c.mt);
            b.mb.STARTNEWMSG();
            b.mb.SETLOCAL(true);
            if (c.echo) b.mb.SETECHO(*c.echo);
            b.mb.SETFATTACH(true);
            b.mb.SETFATTACH(false);  // a false clears the bit again
            b.mb.SETFILEREQ(true);
            ASSERT_EQ(b.mb.WRITEMSG(), 0);
        }
        const std::string hdr = read_file(tmp.file("msghdr.bbs"));
        ASSERT_EQ(hdr.size(), 187u);
        // Bytes 24 and 25 of the record are MSGATTR and NETATTR, following the 24 bytes of
        // numbers, addresses and cost.
        EXPECT_EQ(static_cast<std::uint8_t>(hdr[24]), c.msgattr);  // MSGATTR
        // Only the file request bit 0x80 remains, because the second SETFATTACH call cleared the
        // attach bit.
        EXPECT_EQ(static_cast<std::uint8_t>(hdr[25]), 0x80);       // NETATTR: file request
    }
}

TEST(HudsonWrite, MessagesOfTwoBoardsReadBack) {
    TempDir tmp;
    const std::string long_line(300, 'L');
    {
        // Two objects are open on the same directory at once and their writes alternate, so board
        // 5 gets numbers 1, 3, 5 and board 7 gets 2, 4, 6.
        Base b5("005" + tmp.path());
        Base b7("007" + tmp.path());
        for (int i = 1; i <= 3; ++i) {
            b5.mb.STARTNEWMSG();
            b5.mb.SETFROM("From " + std::to_string(i));
            b5.mb.SETTO("Coordinator");
            b5.mb.SETORIG({2, 240, 5, 0, {}});
            b5.mb.SETDEST({1, 105, 7, 0, {}});
            b5.mb.SETSUBJ("Subject " + std::to_string(i));
            b5.mb.SETLOCAL(true);
            b5.mb.SETDATE("02-01-01");
            b5.mb.SETTIME("09:0" + std::to_string(i));
            b5.mb.DOSTRINGLN("line one of " + std::to_string(i));
            b5.mb.DOSTRINGLN(long_line);
            ASSERT_EQ(b5.mb.WRITEMSG(), 0);
            b7.mb.STARTNEWMSG();
            b7.mb.SETTO("Other");
            b7.mb.DOSTRINGLN("board seven");
            ASSERT_EQ(b7.mb.WRITEMSG(), 0);
        }
    }
    const THudsonMsgInfo info = info_of(tmp);
    EXPECT_EQ(info.HIGHMSG, 6);
    EXPECT_EQ(info.ACTIVE, 6);
    EXPECT_EQ(info.AREAACTIVE[4], 3);
    EXPECT_EQ(info.AREAACTIVE[6], 3);

    Base r("005" + tmp.path());
    // NUMBEROFMSGS and the highest and lowest active numbers cover board 5 only, while
    // GETHIGHMSGNUM returns the info file's HIGHMSG of 6 over all boards.
    EXPECT_EQ(r.mb.NUMBEROFMSGS(), 3);
    EXPECT_EQ(r.mb.GETHIGHMSGNUM(), 6);
    EXPECT_EQ(r.mb.GETHIGHEST(), 5);
    EXPECT_EQ(r.mb.GETHIGHACTIVEMSGNUM(), 5);
    EXPECT_EQ(r.mb.GETLOWACTIVEMSGNUM(), 1);
    // With MAXLEN at 80, GETSTRING wraps the 300-character line into 80 + 80 + 80 + 60; one empty
    // string comes last before EOM ends the loop.
    MAXLEN = 80;
    int i = 0;
    for (r.mb.SEEKFIRST(1); r.mb.SEEKFOUND(); r.mb.SEEKNEXT()) {
        ++i;
        r.mb.INITMSGHDR();
        EXPECT_EQ(r.mb.GETMSGNUM(), 2 * i - 1);
        EXPECT_EQ(r.mb.GETSUBAREA(), 5);
        EXPECT_EQ(r.mb.GETFROM(), "From " + std::to_string(i));
        EXPECT_EQ(r.mb.GETTO(), "Coordinator");
        EXPECT_EQ(r.mb.GETSUBJ(), "Subject " + std::to_string(i));
        EXPECT_EQ(r.mb.GETDATE(), "02-01-01");
        EXPECT_EQ(r.mb.GETTIME(), "09:0" + std::to_string(i));
        EXPECT_TRUE(r.mb.ISLOCAL());
        EXPECT_FALSE(r.mb.ISCRASH());
        TMsgAddr orig, dest;
        r.mb.GETORIG(orig);
        r.mb.GETDEST(dest);
        EXPECT_EQ(POINTLESSADDRSTR(orig), "2:240/5");
        EXPECT_EQ(POINTLESSADDRSTR(dest), "1:105/7");
        r.mb.MSGTXTSTARTUP();
        std::vector<std::string> lines;
        while (!r.mb.EOM) lines.push_back(r.mb.GETSTRING());
        const std::vector<std::string> want = {"line one of " + std::to_string(i),
                                               std::string(80, 'L'),
                                               std::string(80, 'L'),
                                               std::string(80, 'L'),
                                               std::string(60, 'L'),
                                               ""};
        EXPECT_EQ(lines, want);
    }
    EXPECT_EQ(i, 3);
    // Backwards from the end.
    r.mb.SEEKFIRST(6);
    EXPECT_FALSE(r.mb.SEEKFOUND());
    r.mb.SEEKPRIOR();
    ASSERT_TRUE(r.mb.SEEKFOUND());
    r.mb.INITMSGHDR();
    EXPECT_EQ(r.mb.GETMSGNUM(), 5);
}

TEST(HudsonWrite, FullTextFileTakesNoMessage) {
    TempDir tmp;
    { Base create("001" + tmp.path()); }
    // 65 281 blocks: one more than a text file may hold (a sparse file).
    std::filesystem::resize_file(tmp.file("msgtxt.bbs"), 65281ull * 256);
    Base b("001" + tmp.path());
    b.mb.STARTNEWMSG();
    b.mb.DOSTRINGLN("too late");
    // The refusal writes no header, leaves HIGHMSG at 0 and leaves the base unlocked.
    EXPECT_EQ(b.mb.WRITEMSG(), hudson::k_st_full);
    EXPECT_FALSE(b.mb.state()->LOCKED);
    EXPECT_EQ(read_file(tmp.file("msghdr.bbs")), "");
    EXPECT_EQ(info_of(tmp).HIGHMSG, 0);
}

TEST(HudsonWrite, MessageNumbersDoNotWrap) {
    TempDir tmp;
    { Base create("001" + tmp.path()); }
    THudsonMsgInfo info;
    info.LOWMSG = 1;
    info.HIGHMSG = 65535;
    // 406 bytes is the size of the info record: three counters and 200 board counters of two bytes
    // each.
    std::string raw(406, '\0');
    hudson::encode_info(info, reinterpret_cast<std::uint8_t*>(raw.data()));
    write_file(tmp.file("msginfo.bbs"), raw);
    Base b("001" + tmp.path());
    b.mb.STARTNEWMSG();
    // With HIGHMSG at 65535 the next number would wrap, so the write is refused with k_st_full and
    // the info and index files stay unchanged.
    EXPECT_EQ(b.mb.WRITEMSG(), hudson::k_st_full);
    EXPECT_EQ(read_file(tmp.file("msginfo.bbs")), raw);
    EXPECT_EQ(read_file(tmp.file("msgidx.bbs")), "");
}

TEST(HudsonRead, DeleteRewriteAndLastRead) {
    TempDir tmp;
    Base b("004" + tmp.path());
    for (const char* to : {"One", "Two"}) {
        b.mb.STARTNEWMSG();
        b.mb.SETTO(to);
        ASSERT_EQ(b.mb.WRITEMSG(), 0);
    }
    b.mb.SEEKFIRST(2);
    ASSERT_TRUE(b.mb.SEEKFOUND());
    b.mb.INITMSGHDR();
    EXPECT_EQ(b.mb.GETTO(), "Two");
    // Deleting message 2 lowers NUMBEROFMSGS and the ACTIVE counter, and overwrites its to-index
    // name.
    b.mb.DELETEMSG();
    EXPECT_EQ(b.mb.NUMBEROFMSGS(), 1);
    EXPECT_EQ(info_of(tmp).ACTIVE, 1);
    // To-index records are 36 bytes, so message 2's record starts at byte 36; its name becomes "*
    // Deleted *" with length byte 11.
    EXPECT_EQ(read_file(tmp.file("msgtoidx.bbs")).substr(36, 12), "\x0B* Deleted *");
    b.mb.SEEKFIRST(1);
    b.mb.INITMSGHDR();
    EXPECT_FALSE(b.mb.ISDELETED());
    b.mb.SETRCVD(true);
    b.mb.REWRITEHDR();
    // SEEKNEXT still lands on the deleted message 2, which reads back as deleted.
    b.mb.SEEKNEXT();
    b.mb.INITMSGHDR();
    EXPECT_TRUE(b.mb.ISDELETED());
    b.mb.SEEKPRIOR();
    b.mb.INITMSGHDR();
    EXPECT_TRUE(b.mb.ISRCVD());
    // REWRITEHDR with the received flag set also changes the to-index name of message 1 to "*
    // Received *", length 12.
    EXPECT_EQ(read_file(tmp.file("msgtoidx.bbs")).substr(0, 13), "\x0C* Received *");

    EXPECT_EQ(b.mb.GETLASTREAD(), 0);
    b.mb.SETLASTREAD(0x0102);
    EXPECT_EQ(b.mb.GETLASTREAD(), 0x0102);
    const std::string lastread = read_file(tmp.file("lastread.bbs"));
    // lastread.bbs holds one 2-byte counter per board up to board 4 for the first user; board 4's
    // counter at bytes 6 and 7 stores 0x0102 low byte first.
    ASSERT_EQ(lastread.size(), 8u);  // boards 1..4 of the first user
    EXPECT_EQ(lastread.substr(6), "\x02\x01");
}

}  // namespace
}  // namespace quilt
