// Ezycom back end, write side: file names, opening and creating an area, the
// bytes of header, text and the three tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "msgbase/ezycom/ezycom.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.push_back(e.path().string().substr(dir.size()));
    std::sort(out.begin(), out.end());
    return out;
}

// A length byte, the characters and zero filler up to `cap`.
std::string pstr(std::string_view s, std::size_t cap) {
    std::string out(1, static_cast<char>(s.size()));
    out += s;
    out.resize(1 + cap, '\0');
    return out;
}

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

class EzycomWrite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir(td.file("AREA1").c_str(), 0777), 0); }

    std::string setting(std::string_view area) const { return std::string(area) + td.path() + "/"; }

    // Created, path set; not opened.
    std::unique_ptr<TEzyMsgBase> make(std::string_view area = "0005") const {
        auto mb = std::make_unique<TEzyMsgBase>();
        EXPECT_TRUE(mb->INIT());
        mb->SETMSGPATH(setting(area));
        return mb;
    }

    // Opened as the netmail frame opens it; null when the open fails.
    std::unique_ptr<TEzyMsgBase> open(std::string_view area = "0005") const {
        auto mb = make(area);
        if (mb->OPENMSGBASE() != 0) return nullptr;
        mb->SETMAILTYPE(MMTNETMAIL);
        return mb;
    }

    // One message with the given addressee and text lines.
    static std::uint16_t write(TEzyMsgBase& mb, std::string_view to,
                               const std::vector<std::string>& lines) {
        mb.STARTNEWMSG();
        mb.SETTO(to);
        mb.SETDATE("06-15-26");
        mb.SETTIME("12:00");
        for (const auto& l : lines) mb.DOSTRINGLN(l);
        return mb.WRITEMSG();
    }

    std::string hdr_file(int n = 5) const { return td.file("AREA1/MsgH00" + std::to_string(n) + ".bbs"); }
    std::string txt_file(int n = 5) const { return td.file("AREA1/MsgT00" + std::to_string(n) + ".bbs"); }
    // Header record `num` (from 1) of area 5.
    std::string record(int num) const {
        return read_file(hdr_file()).substr((num - 1) * EZY_HDR_SIZE, EZY_HDR_SIZE);
    }
    // The stored text of message `num` of area 5.
    std::string stored_text(int num) const {
        TEzyMsgHdr h = decode_ezy_hdr(reinterpret_cast<const std::uint8_t*>(record(num).data()));
        return read_file(txt_file()).substr(h.TXTSTART, h.TXTLEN);
    }

    TempDir td;
};

TEST_F(EzycomWrite, FirstMessageInEmptyAreaIsStoredByteForByte) {
    ASSERT_EQ(make()->CREATEMSGBASE(0, 0), 0);
    auto mb = open();
    ASSERT_TRUE(mb);
    mb->STARTNEWMSG();
    mb->SETFROM("Quillet/2 0.9beta6");
    mb->SETORIG({2, 240, 5, 1, "fidonet"});
    mb->SETTO("SYSOP");
    mb->SETDEST({1, 105, 7, 3, {}});
    mb->SETSUBJ("NET123.UPD received: No errors");
    mb->SETLOCAL(true);
    mb->SETCRASH(true);
    mb->SETKILLSENT(true);
    mb->SETDATE("12-31-99");
    mb->SETTIME("23:59");
    mb->DOSTRINGLN("a");
    mb->DOSTRINGLN("b");
    ASSERT_EQ(mb->WRITEMSG(), 0);
    EXPECT_EQ(mb->GETMSGNUM(), 1);
    EXPECT_EQ(mb->CLOSEMSGBASE(), 0);

    const std::string want_hdr = le16(0)                 // REPLYTO
                                 + le16(0)               // SEEALSO
                                 + le32(0)               // TXTSTART
                                 + le32(5)               // TXTLEN: a CR b CR NUL
                                 + le16(1) + le16(105) + le16(7) + le16(3)  // DESTADDR
                                 + le16(2) + le16(240) + le16(5) + le16(1)  // ORIGADDR
                                 + le16(0)               // COST
                                 + "\x40"                // MSGATTR: local
                                 + "\x09"                // NETATTR: kill/sent 1 + crash 8
                                 + std::string(1, '\0')  // EXTRAATTR
                                 + le16(0xBF60) + le16(0x279F)  // DATE 1999-12-31 23:59:00
                                 + le16(0xBF60) + le16(0x279F)  // RCVDDATE, the same
                                 + pstr("SYSOP", 35)            // MSGTO
                                 + pstr("Quillet/2 0.9beta6", 35)  // MSGFROM
                                 + pstr("NET123.UPD received: No errors", 72);  // SUBJ
    ASSERT_EQ(want_hdr.size(), EZY_HDR_SIZE);
    EXPECT_EQ(read_file(hdr_file()), want_hdr);
    EXPECT_EQ(read_file(txt_file()), std::string("a\rb\r\0", 5));

    const std::string want_fast = le32(0x821B6F06)  // CRCTO of SYSOP
                                  + le16(5)         // AREA
                                  + le16(1);        // MSGNUM
    EXPECT_EQ(read_file(td.file("MsgFast.Bbs")), want_fast);
    std::string want_count(EZY_COUNT_SIZE, '\0');
    want_count[2 * 4] = 1;  // counter of area 5 (entry 4) = 1
    EXPECT_EQ(read_file(td.file("MsgCount.Bbs")), want_count);
    EXPECT_EQ(read_file(td.file("MsgExprt.Bbs")), std::string(EZY_EXPORT_SIZE, '\0'));
}

TEST_F(EzycomWrite, NextMessagesFollowAndEmptyTextIsOneNul) {
    auto mb = open();
    ASSERT_TRUE(mb);
    ASSERT_EQ(write(*mb, "Coordinator", {"a", "b"}), 0);
    ASSERT_EQ(write(*mb, "Coordinator", {}), 0);
    EXPECT_EQ(mb->GETMSGNUM(), 2);
    mb->CLOSEMSGBASE();
    auto again = open();  // a fresh object, as the program uses per message
    ASSERT_TRUE(again);
    ASSERT_EQ(write(*again, "Coordinator", {"c"}), 0);
    EXPECT_EQ(again->GETMSGNUM(), 3);

    EXPECT_EQ(read_file(hdr_file()).size(), 3 * EZY_HDR_SIZE);
    EXPECT_EQ(read_file(txt_file()), std::string("a\rb\r\0" "\0" "c\r\0", 9));
    EXPECT_EQ(record(2).substr(4, 8), le32(5) + le32(1));  // TXTSTART 5, TXTLEN 1
    EXPECT_EQ(record(3).substr(4, 8), le32(6) + le32(3));  // TXTSTART 6, TXTLEN 3
    EXPECT_EQ(read_file(td.file("MsgCount.Bbs")).substr(8, 2), le16(3));
    const std::string fast = read_file(td.file("MsgFast.Bbs"));
    ASSERT_EQ(fast.size(), 3 * EZY_FAST_SIZE);
    EXPECT_EQ(fast.substr(16, 8), le32(0x6702637D) + le16(5) + le16(3));  // COORDINATOR, area 5, #3
}

TEST_F(EzycomWrite, TextIsClosedWithCarriageReturnAndNul) {
    struct Case {
        std::string text;  // given through DOSTRING
        std::string stored;
    } cases[] = {
        {"abc", std::string("abc\r\0", 5)},       // a carriage return is added
        {"a\r\n", std::string("a\r\n\0", 4)},     // a line feed after CR does not count
        {"a\n", std::string("a\n\r\0", 4)},       // a line feed alone ends no line
        {"", std::string("\0", 1)},               // no text: a single NUL
        {std::string(16000, 'x'), std::string(16000, 'x') + "\r"},  // full: NUL is lost
        {std::string(16005, 'y'), std::string(16001, 'y')},         // cut at 16001
    };
    auto mb = open();
    ASSERT_TRUE(mb);
    int num = 0;
    for (const auto& c : cases) {
        mb->STARTNEWMSG();
        mb->DOSTRING(c.text);
        ASSERT_EQ(mb->WRITEMSG(), 0);
        EXPECT_EQ(stored_text(++num), c.stored) << "text of " << c.text.size() << " bytes";
    }
}

TEST_F(EzycomWrite, FastIndexCrcIgnoresCaseAndReceivedMailHasNoRecord) {
    EXPECT_EQ(ezy_name_crc("SYSOP"), 0x821B6F06u);
    EXPECT_EQ(ezy_name_crc("Sysop"), ezy_name_crc("SYSOP"));
    EXPECT_EQ(ezy_name_crc("sysop"), ezy_name_crc("SYSOP"));
    EXPECT_NE(ezy_name_crc("SYSOP1"), ezy_name_crc("SYSOP"));

    auto mb = open();
    ASSERT_TRUE(mb);
    mb->STARTNEWMSG();
    mb->SETTO("Sysop");
    mb->SETRCVD(true);
    ASSERT_EQ(mb->WRITEMSG(), 0);
    EXPECT_EQ(read_file(td.file("MsgFast.Bbs")), "");
    EXPECT_EQ(read_file(td.file("MsgCount.Bbs")).substr(8, 2), le16(1));  // still counted
    ASSERT_EQ(write(*mb, "Sysop", {"x"}), 0);
    EXPECT_EQ(read_file(td.file("MsgFast.Bbs")), le32(0x821B6F06) + le16(5) + le16(2));
}

TEST_F(EzycomWrite, DateAndTimeBecomeDosStamp) {
    struct Case {
        const char* date;
        const char* time;
        std::uint32_t stamp;
    } cases[] = {
        {"12-31-99", "23:59", 0x279FBF60},  // 1999-12-31 23:59:00
        {"01-01-05", "00:00", 0x32210000},  // year 05 is 2005
        {"06-15-80", "07:30", 0x00CF3BC0},  // year 80 is 1980
        {"02-29-79", "13:01", 0xC65D6820},  // year 79 is 2079
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ezy_stamp(c.date, c.time), c.stamp) << c.date << " " << c.time;
        EXPECT_EQ(ezy_stamp_date(c.stamp), c.date);
        EXPECT_EQ(ezy_stamp_time(c.stamp), c.time);
    }
    EXPECT_EQ(ezy_stamp("1", ""), ezy_stamp("01-00-00", "00:00"));  // short texts read as far as they go
}

TEST_F(EzycomWrite, AttributeSettersSetAndClearTheirBits) {
    struct Case {
        void (TEzyMsgBase::*set)(bool);
        int offset;  // 30 MSGATTR, 31 NETATTR
        int bit;
    } cases[] = {
        {&TEzyMsgBase::SETLOCAL, 30, 64},    {&TEzyMsgBase::SETPRIV, 30, 8},
        {&TEzyMsgBase::SETRCVD, 30, 16},     {&TEzyMsgBase::SETKILLSENT, 31, 1},
        {&TEzyMsgBase::SETSENT, 31, 2},      {&TEzyMsgBase::SETFATTACH, 31, 4},
        {&TEzyMsgBase::SETCRASH, 31, 8},     {&TEzyMsgBase::SETFILEREQ, 31, 16},
        {&TEzyMsgBase::SETREQRCT, 31, 32},   {&TEzyMsgBase::SETRETRCT, 31, 128},
        {&TEzyMsgBase::SETREQAUD, 30, 0},    // no bit
    };
    auto mb = open();
    ASSERT_TRUE(mb);
    int num = 0;
    for (const auto& c : cases) {
        mb->STARTNEWMSG();
        (mb.get()->*c.set)(true);
        ASSERT_EQ(mb->WRITEMSG(), 0);
        std::string r = record(++num);
        EXPECT_EQ(static_cast<unsigned char>(r[c.offset]), c.bit) << "case " << num;
        EXPECT_EQ(r[c.offset == 30 ? 31 : 30], 0) << "case " << num;
        mb->STARTNEWMSG();
        (mb.get()->*c.set)(true);
        (mb.get()->*c.set)(false);
        ASSERT_EQ(mb->WRITEMSG(), 0);
        r = record(++num);
        EXPECT_EQ(r[30], 0);
        EXPECT_EQ(r[31], 0);
    }
}

TEST_F(EzycomWrite, ExportMarkFollowsMailType) {
    struct Case {
        TMsgMailType type;
        int msgattr;  // after SETECHO(true)
        char mark;    // export table byte of area 5
    } cases[] = {
        {MMTNETMAIL, 2, 1},    // netmail waiting
        {MMTECHOMAIL, 32, 1},  // echomail waiting
        {MMTNORMAL, 0, 0},     // never exported
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_EQ(::mkdir((dir.path() + "/AREA1").c_str(), 0777), 0);
        TEzyMsgBase mb;
        ASSERT_TRUE(mb.INIT());
        mb.SETMSGPATH("0005" + dir.path());
        ASSERT_EQ(mb.OPENMSGBASE(), 0);
        mb.SETMAILTYPE(c.type);
        mb.STARTNEWMSG();
        mb.SETECHO(true);
        ASSERT_EQ(mb.WRITEMSG(), 0);
        EXPECT_EQ(read_file(dir.path() + "/AREA1/MsgH005.bbs")[30], c.msgattr);
        const std::string exp = read_file(dir.path() + "/MsgExprt.Bbs");
        ASSERT_EQ(exp.size(), EZY_EXPORT_SIZE);
        EXPECT_EQ(exp[4], c.mark);
        EXPECT_EQ(exp.find('\1'), c.mark ? 4u : std::string::npos);
    }
}

TEST_F(EzycomWrite, FileNamesFromTheSetting) {
    struct Case {
        const char* area;  // first four characters of the setting
        const char* hdr;   // header file below the base directory
    } cases[] = {
        {"0005", "AREA1/MsgH005.bbs"},   {"0100", "AREA1/MsgH100.bbs"},
        {"0101", "AREA2/MsgH101.bbs"},   {"0250", "AREA3/MsgH250.bbs"},
        {"1234", "AREA13/MsgH123.bbs"},  // four digits keep their first three
        {"1536", "AREA16/MsgH153.bbs"},  // the last area
        {" 42 ", "AREA1/MsgH042.bbs"},   // blanks around the number
        {"$010", "AREA1/MsgH016.bbs"},   // hexadecimal
    };
    for (const auto& c : cases) {
        auto mb = make(c.area);
        std::string hdr = c.hdr;
        EXPECT_EQ(mb->hdr_path(), td.path() + "/" + hdr);
        hdr[hdr.find("MsgH") + 3] = 'T';
        EXPECT_EQ(mb->txt_path(), td.path() + "/" + hdr);
        EXPECT_EQ(mb->GETID(), 5);
    }
    auto mb = make("0250");
    EXPECT_EQ(mb->fast_path(), td.file("MsgFast.Bbs"));
    EXPECT_EQ(mb->export_path(), td.file("MsgExprt.Bbs"));
    EXPECT_EQ(mb->count_path(), td.file("MsgCount.Bbs"));
    // Without a base directory separator one is added.
    mb->SETMSGPATH("0250" + td.path());
    EXPECT_EQ(mb->hdr_path(), td.file("AREA3/MsgH250.bbs"));
}

TEST_F(EzycomWrite, AreaNumbersOutsideTheBaseAreRefused) {
    const char* refused[] = {
        "0000",  // zero
        "1537",  // one past the last
        "9999",  // far past
        "-001",  // negative
        "abcd",  // not a number
        "",      // nothing
    };
    const auto before = tree(td.path());
    for (const char* area : refused) {
        auto mb = make(area);
        EXPECT_EQ(mb->OPENMSGBASE(), EZY_ERR_BADAREA) << area;
        EXPECT_EQ(mb->CREATEMSGBASE(0, 0), EZY_ERR_BADAREA) << area;
        EXPECT_FALSE(mb->MSGBASEEXISTS()) << area;
        mb->STARTNEWMSG();
        EXPECT_NE(mb->WRITEMSG(), 0) << area;
    }
    EXPECT_EQ(tree(td.path()), before);
}

TEST_F(EzycomWrite, OpenCreatesMissingFilesButNeverEmptiesThem) {
    auto mb = make();
    EXPECT_FALSE(mb->MSGBASEEXISTS());
    write_file(txt_file(), "old");  // a text file without its header file
    ASSERT_EQ(mb->OPENMSGBASE(), 0);
    EXPECT_TRUE(mb->MSGBASEEXISTS());
    EXPECT_EQ(read_file(hdr_file()), "");
    EXPECT_EQ(read_file(td.file("MsgFast.Bbs")), "");
    EXPECT_EQ(read_file(td.file("MsgExprt.Bbs")), std::string(EZY_EXPORT_SIZE, '\0'));
    EXPECT_EQ(read_file(td.file("MsgCount.Bbs")), std::string(EZY_COUNT_SIZE, '\0'));
    ASSERT_EQ(write(*mb, "Sysop", {"new"}), 0);
    EXPECT_EQ(read_file(txt_file()), std::string("oldnew\r\0", 8));
    EXPECT_EQ(record(1).substr(4, 4), le32(3));  // TXTSTART after the old bytes
    mb->CLOSEMSGBASE();

    // CREATEMSGBASE itself empties the area's files and keeps the tables.
    ASSERT_EQ(make()->CREATEMSGBASE(100, 30), 0);
    EXPECT_EQ(read_file(hdr_file()), "");
    EXPECT_EQ(read_file(txt_file()), "");
    EXPECT_EQ(read_file(td.file("MsgCount.Bbs")).substr(8, 2), le16(1));
    EXPECT_EQ(read_file(td.file("MsgFast.Bbs")).size(), EZY_FAST_SIZE);
}

TEST_F(EzycomWrite, MissingSubdirectoryFailsOpenAndLeavesNothing) {
    const auto before = tree(td.path());
    auto mb = make("0250");  // AREA3 does not exist
    EXPECT_EQ(mb->OPENMSGBASE(), share::ERR_NOT_FOUND);
    mb.reset();
    EXPECT_EQ(tree(td.path()), before);
    EXPECT_FALSE(testing::exists(td.file("AREA3")));
}

TEST_F(EzycomWrite, FilesAreFoundInAnyCase) {
    ASSERT_EQ(::rmdir(td.file("AREA1").c_str()), 0);
    ASSERT_EQ(::mkdir(td.file("area1").c_str(), 0777), 0);
    write_file(td.file("area1/msgh005.BBS"), "");
    write_file(td.file("area1/MSGT005.bbs"), "xy");
    write_file(td.file("MSGFAST.BBS"), "");
    write_file(td.file("msgcount.bbs"), std::string(EZY_COUNT_SIZE, '\0'));
    auto mb = open();
    ASSERT_TRUE(mb);
    ASSERT_EQ(write(*mb, "Sysop", {"z"}), 0);
    mb->CLOSEMSGBASE();
    EXPECT_EQ(read_file(td.file("area1/MSGT005.bbs")), std::string("xyz\r\0", 5));
    EXPECT_EQ(read_file(td.file("area1/msgh005.BBS")).size(), EZY_HDR_SIZE);
    EXPECT_EQ(read_file(td.file("MSGFAST.BBS")).size(), EZY_FAST_SIZE);
    EXPECT_EQ(read_file(td.file("msgcount.bbs")).substr(8, 2), le16(1));
    // Nothing was created under the spelled names beside them.
    EXPECT_EQ(tree(td.path()),
              (std::vector<std::string>{"/MSGFAST.BBS", "/area1", "/area1/MSGT005.bbs",
                                        "/area1/msgh005.BBS", "/msgcount.bbs"}));
}

}  // namespace
}  // namespace quilt
