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

    std::string hdr_file(int n = 5) const {
        return td.file("AREA1/MSGH00" + std::to_string(n) + ".BBS");
    }
    std::string txt_file(int n = 5) const {
        return td.file("AREA1/MSGT00" + std::to_string(n) + ".BBS");
    }
    // Header record `num` (from 1) of area 5.
    std::string record(int num) const {
        return read_file(hdr_file()).substr((num - 1) * k_ezy_hdr_size, k_ezy_hdr_size);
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

    const std::string want_hdr = le16(0)                                    // REPLYTO
                                 + le16(0)                                  // SEEALSO
                                 + le32(0)                                  // TXTSTART
                                 + le32(5)                                  // TXTLEN: a CR b CR NUL
                                 + le16(1) + le16(105) + le16(7) + le16(3)  // DESTADDR
                                 + le16(2) + le16(240) + le16(5) + le16(1)  // ORIGADDR
                                 + le16(0)                                  // COST
                                 + "\x42"  // MSGATTR: local 64 + netmail waiting for export 2
                                 + "\x09"  // NETATTR: kill/sent 1 + crash 8
                                 + std::string(1, '\0')            // EXTRAATTR
                                 + le16(0xBF60) + le16(0x279F)     // DATE 1999-12-31 23:59:00
                                 + le16(0xBF60) + le16(0x279F)     // RCVDDATE, the same
                                 + pstr("SYSOP", 35)               // MSGTO
                                 + pstr("Quillet/2 0.9beta6", 35)  // MSGFROM
                                 + pstr("NET123.UPD received: No errors", 72);  // SUBJ
    ASSERT_EQ(want_hdr.size(), k_ezy_hdr_size);
    EXPECT_EQ(read_file(hdr_file()), want_hdr);
    EXPECT_EQ(read_file(txt_file()), std::string("a\rb\r\0", 5));

    const std::string want_fast = le32(0x821B6F06)  // CRCTO of SYSOP
                                  + le16(5)         // AREA
                                  + le16(1);        // MSGNUM
    EXPECT_EQ(read_file(td.file("MSGFAST.BBS")), want_fast);
    std::string want_count(k_ezy_count_size, '\0');
    want_count[2 * 4] = 1;  // counter of area 5 (entry 4) = 1
    EXPECT_EQ(read_file(td.file("MSGCOUNT.BBS")), want_count);
    std::string want_export(k_ezy_export_size, '\0');
    want_export[4] = 1;  // export flag of area 5 (byte 4) = 1
    EXPECT_EQ(read_file(td.file("MSGEXPRT.BBS")), want_export);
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

    EXPECT_EQ(read_file(hdr_file()).size(), 3 * k_ezy_hdr_size);
    EXPECT_EQ(read_file(txt_file()), std::string("a\rb\r\0" "\0" "c\r\0", 9));
    EXPECT_EQ(record(2).substr(4, 8), le32(5) + le32(1));  // TXTSTART 5, TXTLEN 1
    EXPECT_EQ(record(3).substr(4, 8), le32(6) + le32(3));  // TXTSTART 6, TXTLEN 3
    EXPECT_EQ(read_file(td.file("MSGCOUNT.BBS")).substr(8, 2), le16(3));
    const std::string fast = read_file(td.file("MSGFAST.BBS"));
    ASSERT_EQ(fast.size(), 3 * k_ezy_fast_size);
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
    EXPECT_EQ(read_file(td.file("MSGFAST.BBS")), "");
    EXPECT_EQ(read_file(td.file("MSGCOUNT.BBS")).substr(8, 2), le16(1));  // still counted
    ASSERT_EQ(write(*mb, "Sysop", {"x"}), 0);
    EXPECT_EQ(read_file(td.file("MSGFAST.BBS")), le32(0x821B6F06) + le16(5) + le16(2));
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
    EXPECT_EQ(ezy_stamp("1", ""),
              ezy_stamp("01-00-00", "00:00"));  // short texts read as far as they go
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
    mb->SETMAILTYPE(MMTNORMAL);  // no export bit beside the one under test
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

TEST_F(EzycomWrite, EveryMessageIsMarkedForExport) {
    struct Case {
        TMsgMailType type;
        int echo;     // -1: SETECHO not called, else its argument
        int msgattr;  // MSGATTR as stored
    } cases[] = {
        {MMTNETMAIL, -1, 0x02},   // netmail waits for export by itself
        {MMTECHOMAIL, -1, 0x20},  // echomail alike
        {MMTNORMAL, -1, 0x00},    // a local area has no pending bit
        {MMTNETMAIL, 0, 0x00},    // cleared on request
        {MMTNETMAIL, 1, 0x02},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_EQ(::mkdir((dir.path() + "/AREA3").c_str(), 0777), 0);
        TEzyMsgBase mb;
        ASSERT_TRUE(mb.INIT());
        mb.SETMSGPATH("0250" + dir.path());
        ASSERT_EQ(mb.OPENMSGBASE(), 0);
        mb.SETMAILTYPE(c.type);
        mb.STARTNEWMSG();
        if (c.echo >= 0) mb.SETECHO(c.echo == 1);
        ASSERT_EQ(mb.WRITEMSG(), 0);
        EXPECT_EQ(read_file(dir.path() + "/AREA3/MSGH250.BBS")[30], c.msgattr)
            << int{c.type} << " " << c.echo;
        // The area's flag is set on every message, whatever the kind of area.
        std::string want(k_ezy_export_size, '\0');
        want[249] = 1;  // area 250: byte 249
        EXPECT_EQ(read_file(dir.path() + "/MSGEXPRT.BBS"), want) << int{c.type} << " " << c.echo;
    }
}

TEST_F(EzycomWrite, FileNamesFromTheSetting) {
    struct Case {
        const char* area;  // first four characters of the setting
        const char* hdr;   // header file below the base directory
    } cases[] = {
        {"0005", "AREA1/MSGH005.BBS"},   {"0100", "AREA1/MSGH100.BBS"},
        {"0101", "AREA2/MSGH101.BBS"},   {"0250", "AREA3/MSGH250.BBS"},
        {"1234", "AREA13/MSGH123.BBS"},  // four digits keep their first three
        {"1536", "AREA16/MSGH153.BBS"},  // the last area
        {" 42 ", "AREA1/MSGH042.BBS"},   // blanks around the number
        {"$010", "AREA1/MSGH016.BBS"},   // hexadecimal
    };
    for (const auto& c : cases) {
        auto mb = make(c.area);
        std::string hdr = c.hdr;
        EXPECT_EQ(mb->hdr_path(), td.path() + "/" + hdr);
        hdr[hdr.find("MSGH") + 3] = 'T';
        EXPECT_EQ(mb->txt_path(), td.path() + "/" + hdr);
        EXPECT_EQ(mb->GETID(), 5);
    }
    auto mb = make("0250");
    EXPECT_EQ(mb->fast_path(), td.file("MSGFAST.BBS"));
    EXPECT_EQ(mb->export_path(), td.file("MSGEXPRT.BBS"));
    EXPECT_EQ(mb->count_path(), td.file("MSGCOUNT.BBS"));
    // Without a base directory separator one is added.
    mb->SETMSGPATH("0250" + td.path());
    EXPECT_EQ(mb->hdr_path(), td.file("AREA3/MSGH250.BBS"));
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
        EXPECT_EQ(mb->OPENMSGBASE(), k_ezy_bad_area) << area;
        EXPECT_EQ(mb->CREATEMSGBASE(0, 0), k_ezy_bad_area) << area;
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
    EXPECT_EQ(read_file(td.file("MSGFAST.BBS")), "");
    EXPECT_EQ(read_file(td.file("MSGEXPRT.BBS")), std::string(k_ezy_export_size, '\0'));
    EXPECT_EQ(read_file(td.file("MSGCOUNT.BBS")), std::string(k_ezy_count_size, '\0'));
    ASSERT_EQ(write(*mb, "Sysop", {"new"}), 0);
    EXPECT_EQ(read_file(txt_file()), std::string("oldnew\r\0", 8));
    EXPECT_EQ(record(1).substr(4, 4), le32(3));  // TXTSTART after the old bytes
    mb->CLOSEMSGBASE();

    // CREATEMSGBASE itself empties the area's files and keeps the tables.
    ASSERT_EQ(make()->CREATEMSGBASE(100, 30), 0);
    EXPECT_EQ(read_file(hdr_file()), "");
    EXPECT_EQ(read_file(txt_file()), "");
    EXPECT_EQ(read_file(td.file("MSGCOUNT.BBS")).substr(8, 2), le16(1));
    EXPECT_EQ(read_file(td.file("MSGFAST.BBS")).size(), k_ezy_fast_size);
}

TEST_F(EzycomWrite, MissingSubdirectoryFailsOpenAndLeavesNothing) {
    const auto before = tree(td.path());
    auto mb = make("0250");  // AREA3 does not exist
    EXPECT_EQ(mb->OPENMSGBASE(), k_status_not_found);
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
    write_file(td.file("msgcount.bbs"), std::string(k_ezy_count_size, '\0'));
    auto mb = open();
    ASSERT_TRUE(mb);
    ASSERT_EQ(write(*mb, "Sysop", {"z"}), 0);
    mb->CLOSEMSGBASE();
    EXPECT_EQ(read_file(td.file("area1/MSGT005.bbs")), std::string("xyz\r\0", 5));
    EXPECT_EQ(read_file(td.file("area1/msgh005.BBS")).size(), k_ezy_hdr_size);
    EXPECT_EQ(read_file(td.file("MSGFAST.BBS")).size(), k_ezy_fast_size);
    EXPECT_EQ(read_file(td.file("msgcount.bbs")).substr(8, 2), le16(1));
    // Nothing was created under the spelled names beside them.
    EXPECT_EQ(tree(td.path()), (std::vector<std::string>{"/MSGEXPRT.BBS", "/MSGFAST.BBS", "/area1",
                                                         "/area1/MSGT005.bbs", "/area1/msgh005.BBS",
                                                         "/msgcount.bbs"}));
    EXPECT_TRUE(mb->take_notices().empty());  // one spelling each: nothing to report
}

TEST_F(EzycomWrite, NewFilesGetTheNamesTheOtherSoftwareOpens) {
    const std::vector<std::string> want = {
        "/AREA1",        "/AREA1/MSGH005.BBS", "/AREA1/MSGT005.BBS",
        "/MSGCOUNT.BBS", "/MSGEXPRT.BBS",      "/MSGFAST.BBS"};
    ASSERT_EQ(make()->CREATEMSGBASE(0, 0), 0);
    EXPECT_EQ(tree(td.path()), want);

    TempDir other;  // the same through OPENMSGBASE and a first message
    ASSERT_EQ(::mkdir(other.file("AREA1").c_str(), 0777), 0);
    TEzyMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("0005" + other.path());
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    ASSERT_EQ(write(mb, "Sysop", {"x"}), 0);
    EXPECT_EQ(tree(other.path()), want);
}

// Two files whose names differ only in case: the one holding data is used,
// the text file pairs with the header file, and the caller hears of it.
TEST_F(EzycomWrite, NamesDifferingOnlyInCase) {
    const std::string one_hdr(k_ezy_hdr_size, '\0');  // one (empty) message
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, content
        const char* hdr;  // header file that gets the message
        const char* txt;  // text file that gets its text
        std::size_t notices;
    } cases[] = {
        {"ours holds data, the other's is empty",
         {{"AREA1/MsgH005.bbs", one_hdr}, {"AREA1/MsgT005.bbs", "t"},
          {"AREA1/MSGH005.BBS", ""}, {"AREA1/MSGT005.BBS", ""}},
         "AREA1/MsgH005.bbs", "AREA1/MsgT005.bbs", 2},
        {"both hold data: the name the other software uses",
         {{"AREA1/MsgH005.bbs", one_hdr}, {"AREA1/MsgT005.bbs", "t"},
          {"AREA1/MSGH005.BBS", one_hdr}, {"AREA1/MSGT005.BBS", "T"}},
         "AREA1/MSGH005.BBS", "AREA1/MSGT005.BBS", 2},
        {"neither holds data: the name the other software uses",
         {{"AREA1/MsgH005.bbs", ""}, {"AREA1/MsgT005.bbs", ""},
          {"AREA1/MSGH005.BBS", ""}, {"AREA1/MSGT005.BBS", ""}},
         "AREA1/MSGH005.BBS", "AREA1/MSGT005.BBS", 2},
        {"the text file pairs with the header file, not with the larger text",
         {{"AREA1/msgh005.bbs", one_hdr}, {"AREA1/msgt005.bbs", "t"},
          {"AREA1/MSGH005.BBS", ""}, {"AREA1/MSGT005.BBS", "longer text"}},
         "AREA1/msgh005.bbs", "AREA1/msgt005.bbs", 2},
        {"of two area directories, the one whose header holds data",
         {{"area1/MSGH005.BBS", one_hdr}, {"area1/MSGT005.BBS", "t"}},
         "area1/MSGH005.BBS", "area1/MSGT005.BBS", 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_EQ(::mkdir(dir.file("AREA1").c_str(), 0777), 0);
        for (const auto& [name, content] : c.files) {
            std::filesystem::create_directories(
                std::filesystem::path(dir.file(name)).parent_path());
            write_file(dir.file(name), content);
        }
        const auto before = tree(dir.path());
        TEzyMsgBase mb;
        ASSERT_TRUE(mb.INIT());
        mb.SETMSGPATH("0005" + dir.path());
        ASSERT_EQ(mb.OPENMSGBASE(), 0) << c.what;
        ASSERT_EQ(write(mb, "Sysop", {"new"}), 0) << c.what;
        mb.CLOSEMSGBASE();

        for (const auto& [name, content] : c.files) {
            const std::string now = read_file(dir.file(name));
            if (name == c.hdr) {
                EXPECT_EQ(now.size(), content.size() + k_ezy_hdr_size) << c.what;
                EXPECT_EQ(mb.GETMSGNUM(), static_cast<int>(content.size() / k_ezy_hdr_size) + 1)
                    << c.what;
            } else if (name == c.txt) {
                EXPECT_EQ(now, content + std::string("new\r\0", 5)) << c.what;
            } else {
                EXPECT_EQ(now, content) << c.what << ": " << name << " untouched";
            }
        }
        const auto notices = mb.take_notices();
        EXPECT_EQ(notices.size(), c.notices) << c.what;
        for (const auto& n : notices) {  // each names the file used, as the last words
            const auto quoted = [&](const char* name) { return "\"" + dir.file(name) + "\""; };
            const std::size_t at = n.rfind("\" differ only in case; using ");
            ASSERT_NE(at, std::string::npos) << n;
            const std::string used = n.substr(at + 29);
            EXPECT_TRUE(used == quoted(c.hdr) || used == quoted(c.txt) || used == quoted("area1"))
                << c.what << ": " << n;
        }
        EXPECT_TRUE(mb.take_notices().empty()) << "notices are taken once";
        // No file of a third spelling was created.
        auto after = tree(dir.path());
        std::erase_if(after,
                      [](const std::string& e) { return e.find('/', 1) == std::string::npos; });
        auto inside = before;
        std::erase_if(inside,
                      [](const std::string& e) { return e.find('/', 1) == std::string::npos; });
        EXPECT_EQ(after, inside) << c.what;
    }
}

TEST_F(EzycomWrite, TablesDifferingOnlyInCaseUseTheOneHoldingData) {
    write_file(td.file("MSGCOUNT.BBS"), "");  // a stray empty one
    std::string counts(k_ezy_count_size, '\0');
    counts[8] = 7;  // area 5 holds 7 messages
    write_file(td.file("MsgCount.Bbs"), counts);
    auto mb = open();
    ASSERT_TRUE(mb);
    ASSERT_EQ(write(*mb, "Sysop", {"x"}), 0);
    EXPECT_EQ(read_file(td.file("MsgCount.Bbs")).substr(8, 2), le16(8));
    EXPECT_EQ(read_file(td.file("MSGCOUNT.BBS")), "");
    const auto notices = mb->take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "\"" + td.file("MsgCount.Bbs") + "\" and \"" + td.file("MSGCOUNT.BBS") +
                              "\" differ only in case; using \"" + td.file("MsgCount.Bbs") + "\"");
}

// A table that cannot be opened (here a directory stands in its place) makes
// WRITEMSG fail, although the message is stored and the other tables follow.
TEST_F(EzycomWrite, TableThatCannotBeOpenedIsReported) {
    struct Case {
        const char* table;  // made a directory
        bool received;      // received mail has no fast index record
        std::uint16_t status;
    } cases[] = {
        {"MSGFAST.BBS", false, k_status_invalid},
        {"MSGFAST.BBS", true, 0},  // not needed, so no failure
        {"MSGEXPRT.BBS", false, k_status_invalid},
        {"MSGCOUNT.BBS", false, k_status_invalid},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_EQ(::mkdir(dir.file("AREA1").c_str(), 0777), 0);
        ASSERT_EQ(::mkdir(dir.file(c.table).c_str(), 0777), 0);
        TEzyMsgBase mb;
        ASSERT_TRUE(mb.INIT());
        mb.SETMSGPATH("0005" + dir.path());
        ASSERT_EQ(mb.OPENMSGBASE(), 0);
        mb.SETMAILTYPE(MMTNETMAIL);
        mb.STARTNEWMSG();
        mb.SETTO("Sysop");
        mb.SETRCVD(c.received);
        EXPECT_EQ(mb.WRITEMSG(), c.status) << c.table << " " << c.received;
        mb.CLOSEMSGBASE();
        const std::string table = c.table;
        EXPECT_EQ(read_file(dir.file("AREA1/MSGH005.BBS")).size(), k_ezy_hdr_size) << table;
        if (table != "MSGFAST.BBS") {
            EXPECT_EQ(read_file(dir.file("MSGFAST.BBS")), le32(0x821B6F06) + le16(5) + le16(1))
                << table;
        }
        if (table != "MSGEXPRT.BBS") {
            EXPECT_EQ(read_file(dir.file("MSGEXPRT.BBS"))[4], 1) << table;
        }
        if (table != "MSGCOUNT.BBS") {
            EXPECT_EQ(read_file(dir.file("MSGCOUNT.BBS"))[8], 1) << table;
        }
    }
}

// A base directory that does not fit is refused, never cut: a cut path
// names another directory, which may well exist.
TEST_F(EzycomWrite, LongBaseDirectoryIsRefusedNotCut) {
    const std::size_t room =
        k_ezy_max_base_dir - td.path().size() - 2;  // name length that just fits
    struct Case {
        std::size_t name_len;  // of a directory below td
        bool slash;            // the setting ends with a separator
        std::uint16_t open;    // OPENMSGBASE
    } cases[] = {
        {room, false, 0},                  // with its separator exactly k_ezy_max_base_dir
        {room, true, 0},                   // the same, separator given
        {room + 1, false, k_status_too_long}, // one more
        {room + 1, true, k_status_too_long},
        {room + 40, false, k_status_too_long},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string base = dir.path() + "/" + std::string(c.name_len, 'd');
        ASSERT_TRUE(std::filesystem::create_directories(base + "/AREA1"));
        // Where a path cut at the old limit of 110 characters would lead.
        const std::string cut = base.substr(0, 110);
        if (cut != base) {
            ASSERT_TRUE(std::filesystem::create_directories(cut + "/AREA1"));
        }
        const auto before = tree(dir.path());

        TEzyMsgBase mb;
        ASSERT_TRUE(mb.INIT());
        mb.SETMSGPATH("0005" + base + (c.slash ? "/" : ""));
        EXPECT_EQ(mb.OPENMSGBASE(), c.open) << base.size();
        EXPECT_EQ(mb.CREATEMSGBASE(0, 0), c.open) << base.size();
        mb.SETMAILTYPE(MMTNETMAIL);
        EXPECT_EQ(write(mb, "Sysop", {"x"}), c.open) << base.size();
        mb.CLOSEMSGBASE();
        if (c.open == 0) {
            EXPECT_EQ(read_file(base + "/AREA1/MSGH005.BBS").size(), k_ezy_hdr_size);
        } else {
            EXPECT_FALSE(mb.MSGBASEEXISTS());
            EXPECT_EQ(mb.hdr_path(), "");
            EXPECT_EQ(tree(dir.path()), before) << "nothing written anywhere";
        }
    }
}

// Every operation of an object whose INIT never ran answers failure or
// nothing, and touches no file.
TEST(EzycomSetUp, OperationsBeforeInitFailQuietly) {
    TempDir td;
    ASSERT_EQ(::mkdir(td.file("AREA1").c_str(), 0777), 0);
    TEzyMsgBase mb;
    mb.SETMSGPATH("0005" + td.path());
    EXPECT_NE(mb.OPENMSGBASE(), 0);
    EXPECT_NE(mb.CREATEMSGBASE(0, 0), 0);
    EXPECT_FALSE(mb.MSGBASEEXISTS());
    mb.STARTNEWMSG();
    mb.SETTO("Sysop");
    mb.SETDEST({1, 2, 3, 4, {}});
    mb.SETLOCAL(true);
    mb.SETECHO(true);
    mb.SETDATE("01-01-05");
    mb.DOSTRINGLN("text");
    EXPECT_NE(mb.WRITEMSG(), 0);
    EXPECT_NE(mb.CLOSEMSGBASE(), 0);
    mb.SEEKFIRST(1);
    EXPECT_FALSE(mb.SEEKFOUND());
    EXPECT_EQ(mb.GETHIGHMSGNUM(), 0);
    EXPECT_EQ(mb.GETTO(), "");
    EXPECT_FALSE(mb.ISLOCAL());
    mb.MSGTXTSTARTUP();
    EXPECT_EQ(mb.GETCHAR(), '\0');
    EXPECT_TRUE(mb.EOM);
    EXPECT_FALSE(mb.SETREAD(true));
    EXPECT_TRUE(mb.take_notices().empty());
    EXPECT_EQ(tree(td.path()), std::vector<std::string>{"/AREA1"});
}

}  // namespace
}  // namespace quilt
