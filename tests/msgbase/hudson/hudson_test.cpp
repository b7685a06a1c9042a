// Hudson back end: the path setting, opening, creating, the consistency
// check, file names in any case, and the record layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "msgbase/hudson/hudson.h"
#include "support/tempdir.h"
#include "util/binio.h"

namespace quilt {
namespace {

using testing::TempDir;
using testing::exists;
using testing::read_file;
using testing::write_file;

const char* const kFiles[] = {"MSGINFO.BBS", "MSGHDR.BBS", "MSGTXT.BBS", "MSGIDX.BBS",
                              "MSGTOIDX.BBS"};

// Every entry of a directory with its contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out[e.path().filename().string()] = read_file(e.path().string());
    return out;
}

std::string info_bytes(std::uint16_t high, std::uint16_t active) {
    THudsonMsgInfo info;
    info.LOWMSG = 1;
    info.HIGHMSG = high;
    info.ACTIVE = active;
    std::string out(hudson::INFO_SIZE, '\0');
    hudson::encode_info(info, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

TEST(HudsonOpen, EmptyDirectoryGetsANewBase) {
    TempDir tmp;
    const std::string dir = tmp.file("bbs/msg");  // neither directory exists yet
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("005" + dir);
    EXPECT_FALSE(mb.MSGBASEEXISTS());
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    EXPECT_TRUE(mb.MSGBASEEXISTS());
    EXPECT_EQ(mb.state()->MSGPATH, dir + "/");
    EXPECT_EQ(mb.state()->AREA, 5);

    std::string expected(406, '\0');
    expected[0] = 1;  // LOWMSG = 1; HIGHMSG, ACTIVE and the 200 board counters 0
    EXPECT_EQ(read_file(dir + "/MSGINFO.BBS"), expected);
    for (const char* name : {"MSGHDR.BBS", "MSGTXT.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS"})
        EXPECT_EQ(read_file(dir + "/" + name), "") << name;
    EXPECT_EQ(snapshot(dir).size(), 5u);  // no temporary file left behind
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
}

TEST(HudsonOpen, PartialOrInconsistentBaseIsRefusedAndLeftAlone) {
    const std::string hdr(187, 'h'), idx(3, 'i'), toidx(36, 't');
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
    };
    const Case cases[] = {
        // only the header file
        {"hdr only", {{"MSGHDR.BBS", ""}}},
        // everything but the index file
        {"no idx",
         {{"MSGINFO.BBS", info_bytes(0, 0)}, {"MSGHDR.BBS", ""}, {"MSGTXT.BBS", ""},
          {"MSGTOIDX.BBS", ""}}},
        // the info file alone
        {"info only", {{"MSGINFO.BBS", info_bytes(0, 0)}}},
        // info record one byte short
        {"short info",
         {{"MSGINFO.BBS", info_bytes(0, 0).substr(1)}, {"MSGHDR.BBS", ""}, {"MSGTXT.BBS", ""},
          {"MSGIDX.BBS", ""}, {"MSGTOIDX.BBS", ""}}},
        // a header without its index records
        {"hdr without idx",
         {{"MSGINFO.BBS", info_bytes(1, 1)}, {"MSGHDR.BBS", hdr}, {"MSGTXT.BBS", ""},
          {"MSGIDX.BBS", ""}, {"MSGTOIDX.BBS", toidx}}},
        // a to-index record one byte short
        {"short toidx",
         {{"MSGINFO.BBS", info_bytes(1, 1)}, {"MSGHDR.BBS", hdr}, {"MSGTXT.BBS", ""},
          {"MSGIDX.BBS", idx}, {"MSGTOIDX.BBS", toidx.substr(1)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        for (const auto& [name, data] : c.files) write_file(tmp.file(name), data);
        const auto before = snapshot(tmp.path());
        THudsonMsgBase mb;
        ASSERT_TRUE(mb.INIT());
        mb.SETMSGPATH("001" + tmp.path() + "/");
        EXPECT_TRUE(mb.MSGBASEEXISTS());
        EXPECT_EQ(mb.OPENMSGBASE(), hudson::ST_INCONSISTENT);
        EXPECT_EQ(mb.CREATEMSGBASE(0, 0), hudson::ST_INCONSISTENT);
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
}

TEST(HudsonOpen, ConsistentBaseWithMessagesOpens) {
    TempDir tmp;
    write_file(tmp.file("MSGINFO.BBS"), info_bytes(2, 2));
    write_file(tmp.file("MSGHDR.BBS"), std::string(2 * 187, '\0'));
    write_file(tmp.file("MSGIDX.BBS"), std::string(2 * 3, '\0'));
    write_file(tmp.file("MSGTOIDX.BBS"), std::string(2 * 36, '\0'));
    write_file(tmp.file("MSGTXT.BBS"), std::string(256 + 17, '\0'));  // the text file is not checked
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("001" + tmp.path());
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    EXPECT_EQ(mb.GETHIGHMSGNUM(), 2);
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
}

TEST(HudsonOpen, FilesAreFoundInAnyCase) {
    TempDir tmp;
    for (const char* name : kFiles) {
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        write_file(tmp.file(lower), std::string(name) == "MSGINFO.BBS" ? info_bytes(0, 0) : "");
    }
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("003" + tmp.path());
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    mb.SETMAILTYPE(MMTNETMAIL);
    mb.STARTNEWMSG();
    mb.DOSTRINGLN("hello");
    ASSERT_EQ(mb.WRITEMSG(), 0);
    ASSERT_EQ(mb.CLOSEMSGBASE(), 0);
    const auto files = snapshot(tmp.path());
    EXPECT_EQ(files.size(), 5u);  // nothing created in upper case beside them
    EXPECT_EQ(files.at("msghdr.bbs").size(), 187u);
    EXPECT_EQ(files.at("msgidx.bbs").size(), 3u);
    EXPECT_EQ(files.at("msginfo.bbs")[2], 1);  // HIGHMSG counted in the lower-case file
}

TEST(HudsonOpen, SettingGivesBoardAndDirectory) {
    TempDir tmp;
    const std::string long_dir = tmp.path() + "/" + std::string(60, 'd');
    struct Case {
        std::string setting;
        bool ok;
        std::uint16_t area;
    };
    const Case cases[] = {
        {"005" + tmp.path() + "/a", true, 5},      // plain board number
        {"  7" + tmp.path() + "/b/", true, 7},     // blanks around the number
        {"200" + tmp.path() + "/c", true, 200},    // the last board
        {"001" + tmp.path() + "/d", true, 1},      // the first board
        {"000" + tmp.path() + "/e", false, 0},     // board 0 does not exist
        {"201" + tmp.path() + "/f", false, 0},     // past the 200 counters
        {"-01" + tmp.path() + "/g", false, 0},     // negative
        {"abc" + tmp.path() + "/h", false, 0},     // not a number
        {"005", false, 0},                         // no directory (would be the root)
        {"005" + long_dir, false, 0},              // directory longer than 50 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        THudsonMsgBase mb;
        ASSERT_TRUE(mb.INIT());
        mb.SETMSGPATH(c.setting);
        EXPECT_EQ(mb.state()->AREA, c.area);
        if (c.ok) {
            EXPECT_EQ(mb.OPENMSGBASE(), 0);
            EXPECT_TRUE(exists(mb.state()->MSGPATH + "MSGINFO.BBS"));
            EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
        } else {
            EXPECT_EQ(mb.OPENMSGBASE(), hudson::ST_NOBASE);
            EXPECT_EQ(mb.CREATEMSGBASE(0, 0), hudson::ST_NOBASE);
            EXPECT_FALSE(mb.MSGBASEEXISTS());
        }
    }
    // Refused settings made no directory.
    for (const char* d : {"/e", "/f", "/g", "/h"}) EXPECT_FALSE(exists(tmp.path() + d)) << d;
    EXPECT_FALSE(exists(long_dir));
}

TEST(HudsonOpen, CreateRefusesAnExistingBase) {
    TempDir tmp;
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("001" + tmp.path());
    ASSERT_EQ(mb.CREATEMSGBASE(100, 30), 0);
    write_file(tmp.file("MSGINFO.BBS"), info_bytes(9, 9));
    EXPECT_EQ(mb.CREATEMSGBASE(100, 30), hudson::ST_INCONSISTENT);
    EXPECT_EQ(read_file(tmp.file("MSGINFO.BBS")), info_bytes(9, 9));
}

TEST(HudsonRecords, HeaderLayout) {
    THudsonMsgHdr h;
    h.MSGNUM = 0x0102;
    h.REPLYTO = 3;
    h.SEEALSO = 4;
    h.STARTREC = 0x0506;
    h.NUMRECS = 7;
    h.DESTNET = -2;
    h.DESTNODE = 8;
    h.ORIGNET = 250;
    h.ORIGNODE = 9;
    h.DESTZONE = 44;
    h.ORIGZONE = 2;
    h.COST = 0x0A0B;
    h.MSGATTR = 0x44;
    h.NETATTR = 0x0D;
    h.AREA = 5;
    h.TIME = "09:05";
    h.DATE = "02-01-01";
    h.MSGTO = "Coordinator";
    h.MSGFROM = "Quillet";
    h.SUBJ = "NET.UPD";
    std::uint8_t buf[hudson::HDR_SIZE];
    std::memset(buf, 0xEE, sizeof buf);
    hudson::encode_hdr(h, buf);
    const std::uint8_t head[27] = {
        0x02, 0x01,  // MSGNUM 0x0102
        0x03, 0x00,  // REPLYTO 3
        0x04, 0x00,  // SEEALSO 4
        0x00, 0x00,  // EXTRA
        0x06, 0x05,  // STARTREC 0x0506
        0x07, 0x00,  // NUMRECS 7
        0xFE, 0xFF,  // DESTNET -2
        0x08, 0x00,  // DESTNODE 8
        0xFA, 0x00,  // ORIGNET 250
        0x09, 0x00,  // ORIGNODE 9
        0x2C,        // DESTZONE 44
        0x02,        // ORIGZONE 2
        0x0B, 0x0A,  // COST 0x0A0B
        0x44,        // MSGATTR local + netmail
        0x0D,        // NETATTR kill/sent + attach + crash
        0x05,        // AREA 5
    };
    EXPECT_EQ(std::memcmp(buf, head, sizeof head), 0);
    const std::string rest(reinterpret_cast<const char*>(buf + 27), hudson::HDR_SIZE - 27);
    std::string want;
    want += std::string("\x05" "09:05", 6);                                 // TIME, 6 bytes
    want += std::string("\x08" "02-01-01", 9);                              // DATE, 9 bytes
    want += std::string("\x0B" "Coordinator") + std::string(24, '\0');     // MSGTO, 36 bytes
    want += std::string("\x07" "Quillet") + std::string(28, '\0');         // MSGFROM, 36 bytes
    want += std::string("\x07" "NET.UPD") + std::string(65, '\0');         // SUBJ, 73 bytes
    EXPECT_EQ(rest, want);

    const THudsonMsgHdr back = hudson::decode_hdr(buf);
    EXPECT_EQ(back.MSGNUM, h.MSGNUM);
    EXPECT_EQ(back.DESTNET, -2);
    EXPECT_EQ(back.COST, h.COST);
    EXPECT_EQ(back.SUBJ, h.SUBJ);
    EXPECT_EQ(back.MSGTO, h.MSGTO);
    EXPECT_EQ(back.TIME, h.TIME);
}

TEST(HudsonRecords, InfoAndIndexLayout) {
    THudsonMsgInfo info;
    info.LOWMSG = 1;
    info.HIGHMSG = 0x1234;
    info.ACTIVE = 0x0203;
    info.AREAACTIVE[0] = 7;
    info.AREAACTIVE[199] = 0xABCD;
    std::uint8_t buf[hudson::INFO_SIZE];
    hudson::encode_info(info, buf);
    EXPECT_EQ(buf[0], 0x01);  // LOWMSG
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0x34);  // HIGHMSG
    EXPECT_EQ(buf[3], 0x12);
    EXPECT_EQ(buf[4], 0x03);  // ACTIVE
    EXPECT_EQ(buf[5], 0x02);
    EXPECT_EQ(buf[6], 0x07);  // board 1
    EXPECT_EQ(buf[404], 0xCD);  // board 200
    EXPECT_EQ(buf[405], 0xAB);
    EXPECT_EQ(hudson::decode_info(buf).AREAACTIVE[199], 0xABCD);

    std::uint8_t idx[3];
    hudson::encode_idx({0x0102, 200}, idx);
    EXPECT_EQ(idx[0], 0x02);  // MSGNUM
    EXPECT_EQ(idx[1], 0x01);
    EXPECT_EQ(idx[2], 200);   // board
}

}  // namespace
}  // namespace quilt
