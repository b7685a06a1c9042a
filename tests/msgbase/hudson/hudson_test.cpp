// Hudson back end: the path setting, opening, creating, the consistency
// check, file names in any case, and the record layouts.
#include "msgbase/hudson/hudson.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "hudson_fixture.h"
#include "support/tempdir.h"

namespace quilt {
namespace {

using hudson_test::FastLocks;
using hudson_test::header_record;
using hudson_test::idx_record;
using hudson_test::info_bytes;
using hudson_test::snapshot;
using hudson_test::toidx_record;
using testing::exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const char* const k_lower_names[] = {"msginfo.bbs", "msghdr.bbs", "msgtxt.bbs", "msgidx.bbs",
                                     "msgtoidx.bbs"};
const char* const k_upper_names[] = {"MSGINFO.BBS", "MSGHDR.BBS", "MSGTXT.BBS", "MSGIDX.BBS",
                                     "MSGTOIDX.BBS"};

// Writes one netmail with the text `text` through a fresh object.
std::uint16_t write_one(const std::string& setting, const std::string& text) {
    THudsonMsgBase mb;
    if (!mb.INIT()) return 0xFFFF;
    mb.SETMSGPATH(setting);
    const std::uint16_t opened = mb.OPENMSGBASE();
    if (opened != 0) return opened;
    mb.SETMAILTYPE(MMTNETMAIL);
    mb.STARTNEWMSG();
    mb.DOSTRINGLN(text);
    const std::uint16_t written = mb.WRITEMSG();
    const std::uint16_t closed = mb.CLOSEMSGBASE();
    return written != 0 ? written : closed;
}

TEST(HudsonOpen, EmptyDirectoryGetsANewBaseInLowerCase) {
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
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);

    std::string info(406, '\0');
    info[0] = 1;  // LOWMSG = 1; HIGHMSG, ACTIVE and the 200 board counters 0
    // Exactly the names other Hudson software opens, and no temporary file.
    const std::map<std::string, std::string> want = {{"msgidx.bbs", ""},
                                                     {"msgtoidx.bbs", ""},
                                                     {"msghdr.bbs", ""},
                                                     {"msgtxt.bbs", ""},
                                                     {"msginfo.bbs", info}};
    EXPECT_EQ(snapshot(dir), want);
    EXPECT_TRUE(mb.case_clashes().empty());
}

// Disagreements that no interrupted addition leaves behind: the base is
// damaged in some other way, and is neither cut back nor written to.
TEST(HudsonOpen, PartialOrInconsistentBaseIsRefusedAndLeftAlone) {
    FastLocks fast;  // a base lacking its info file may be in creation: not waited for long
    // Message 1 (one text block) and message 2, both counted by info_bytes(2, 2).
    const std::string hdr = header_record(1, 0, 1), idx = idx_record(1), toidx = toidx_record();
    const std::string hdr2 = header_record(2, 1, 1), idx2 = idx_record(2);
    const std::string block(256, '\0');
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
    };
    const Case cases[] = {
        // only the header file
        {"hdr only", {{"msghdr.bbs", ""}}},
        // everything but the index file
        {"no idx",
         {{"msginfo.bbs", info_bytes(0, 0)},
          {"msghdr.bbs", ""},
          {"msgtxt.bbs", ""},
          {"msgtoidx.bbs", ""}}},
        // the info file alone
        {"info only", {{"msginfo.bbs", info_bytes(0, 0)}}},
        // info record one byte short
        {"short info",
         {{"msginfo.bbs", info_bytes(0, 0).substr(1)},
          {"msghdr.bbs", ""},
          {"msgtxt.bbs", ""},
          {"msgidx.bbs", ""},
          {"msgtoidx.bbs", ""}}},
        // a counted header without its index record
        {"hdr without idx",
         {{"msginfo.bbs", info_bytes(1, 1)},
          {"msghdr.bbs", hdr},
          {"msgtxt.bbs", block},
          {"msgidx.bbs", ""},
          {"msgtoidx.bbs", toidx}}},
        // a counted message whose to-index record is one byte short
        {"short toidx",
         {{"msginfo.bbs", info_bytes(1, 1)},
          {"msghdr.bbs", hdr},
          {"msgtxt.bbs", block},
          {"msgidx.bbs", idx},
          {"msgtoidx.bbs", toidx.substr(1)}}},
        // two header records more than index records
        {"two spare headers",
         {{"msginfo.bbs", info_bytes(0, 0)},
          {"msghdr.bbs", hdr + hdr2},
          {"msgtxt.bbs", block + block},
          {"msgidx.bbs", ""},
          {"msgtoidx.bbs", ""}}},
        // an index record of counted message 2 without its header
        {"spare counted idx",
         {{"msginfo.bbs", info_bytes(2, 2)},
          {"msghdr.bbs", hdr},
          {"msgtxt.bbs", block + block},
          {"msgidx.bbs", idx + idx2},
          {"msgtoidx.bbs", toidx}}},
        // messages 1 and 2 both above the counters: more than one addition
        {"two uncounted",
         {{"msginfo.bbs", info_bytes(0, 0)},
          {"msghdr.bbs", hdr + hdr2},
          {"msgtxt.bbs", block + block},
          {"msgidx.bbs", idx + idx2},
          {"msgtoidx.bbs", toidx + toidx}}},
        // counted message 2 points at a second text block that is not there
        {"text missing",
         {{"msginfo.bbs", info_bytes(2, 2)},
          {"msghdr.bbs", hdr + hdr2},
          {"msgtxt.bbs", block},
          {"msgidx.bbs", idx + idx2},
          {"msgtoidx.bbs", toidx + toidx}}},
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
        EXPECT_EQ(mb.OPENMSGBASE(), hudson::k_st_inconsistent);
        EXPECT_EQ(mb.CREATEMSGBASE(0, 0), hudson::k_st_inconsistent);
        EXPECT_EQ(snapshot(tmp.path()), before);
        EXPECT_TRUE(mb.take_notices().empty());
    }
}

// A consistent base opens untouched, also when some text lies past the
// last message's (left by an editor, more than one message's worth).
TEST(HudsonOpen, ConsistentBaseWithMessagesOpens) {
    TempDir tmp;
    write_file(tmp.file("msginfo.bbs"), info_bytes(3, 2));  // number 3 given and deleted
    write_file(tmp.file("msghdr.bbs"), header_record(1, 0, 1) + header_record(2, 1, 1));
    write_file(tmp.file("msgidx.bbs"), idx_record(1) + idx_record(2));
    write_file(tmp.file("msgtoidx.bbs"), toidx_record() + toidx_record());
    write_file(tmp.file("msgtxt.bbs"), std::string((2 + 65) * 256, 't'));
    const auto before = snapshot(tmp.path());
    THudsonMsgBase mb;
    ASSERT_TRUE(mb.INIT());
    mb.SETMSGPATH("001" + tmp.path());
    ASSERT_EQ(mb.OPENMSGBASE(), 0);
    EXPECT_EQ(mb.GETHIGHMSGNUM(), 3);
    EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_TRUE(mb.take_notices().empty());
}

TEST(HudsonOpen, AnUpperCaseBaseIsFoundAndWrittenTo) {
    TempDir tmp;
    for (const char* name : k_upper_names)
        write_file(tmp.file(name), std::string(name) == "MSGINFO.BBS" ? info_bytes(0, 0) : "");
    ASSERT_EQ(write_one("003" + tmp.path(), "hello"), 0);
    const auto files = snapshot(tmp.path());
    // No second base in lower case beside it; the export list is new, and
    // gets the name other software looks for.
    std::set<std::string> names;
    for (const auto& [name, data] : files) names.insert(name);
    const std::set<std::string> want = {"MSGINFO.BBS", "MSGHDR.BBS",   "MSGTXT.BBS",
                                        "MSGIDX.BBS",  "MSGTOIDX.BBS", "netmail.bbs"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(files.at("MSGHDR.BBS").size(), 187u);
    EXPECT_EQ(files.at("MSGIDX.BBS").size(), 3u);
    EXPECT_EQ(files.at("MSGINFO.BBS")[2], 1);  // HIGHMSG counted in the upper-case file
}

// Where another program created its own base beside ours, in the other case,
// the base holding the messages is used, all five files of it, and each
// clash is told.
TEST(HudsonOpen, OfTwoSpellingsTheBaseHoldingDataIsUsed) {
    struct Case {
        const char* what;
        const char* const* full;   // names of the base holding one message
        const char* const* empty;  // names of the empty base beside it
    };
    const Case cases[] = {
        {"upper holds data", k_upper_names, k_lower_names},
        {"lower holds data", k_lower_names, k_upper_names},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir full_dir, tmp;
        ASSERT_EQ(write_one("002" + full_dir.path(), "first"), 0);  // a base with one message
        for (int i = 0; i < 5; ++i) {
            write_file(tmp.file(c.full[i]), read_file(full_dir.file(k_lower_names[i])));
            write_file(tmp.file(c.empty[i]), i == 0 ? info_bytes(0, 0) : "");
        }
        THudsonMsgBase mb;
        ASSERT_TRUE(mb.INIT());
        mb.SETMSGPATH("002" + tmp.path());
        ASSERT_EQ(mb.OPENMSGBASE(), 0);
        EXPECT_EQ(mb.GETHIGHMSGNUM(), 1);  // the info file of the same base
        const std::vector<std::string> clashes = mb.case_clashes();
        ASSERT_EQ(clashes.size(), 5u);
        // The header file: the full one used, the empty one named as not used.
        EXPECT_EQ(clashes[0], "Hudson file \"" + tmp.path() + "/" + c.full[1] +
                                  "\" (187 bytes) used, not \"" + tmp.path() + "/" + c.empty[1] +
                                  "\" (0 bytes)");
        mb.SETMAILTYPE(MMTNETMAIL);
        mb.STARTNEWMSG();
        mb.DOSTRINGLN("second");
        ASSERT_EQ(mb.WRITEMSG(), 0);
        EXPECT_EQ(mb.GETMSGNUM(), 2);
        ASSERT_EQ(mb.CLOSEMSGBASE(), 0);
        EXPECT_EQ(read_file(tmp.file(c.full[1])).size(), 2 * 187u);
        EXPECT_EQ(read_file(tmp.file(c.full[0]))[2], 2);  // HIGHMSG
        for (int i = 1; i < 5; ++i) EXPECT_EQ(read_file(tmp.file(c.empty[i])), "") << c.empty[i];
        EXPECT_EQ(read_file(tmp.file(c.empty[0])), info_bytes(0, 0));
    }
}

TEST(HudsonOpen, SettingGivesBoardAndDirectory) {
    TempDir tmp;
    const std::string long_dir = tmp.path() + "/" + std::string(60, 'd');
    struct Case {
        std::string setting;
        std::uint16_t status;  // of OPENMSGBASE and CREATEMSGBASE
        std::uint16_t area;
    };
    const std::uint16_t bad = hudson::k_st_bad_setting;
    const Case cases[] = {
        {"005" + tmp.path() + "/a", 0, 5},      // plain board number
        {"  7" + tmp.path() + "/b/", 0, 7},     // blanks around the number
        {"200" + tmp.path() + "/c", 0, 200},    // the last board
        {"001" + tmp.path() + "/d", 0, 1},      // the first board
        {"000" + tmp.path() + "/e", bad, 0},    // board 0 does not exist
        {"201" + tmp.path() + "/f", bad, 0},    // past the 200 counters
        {"-01" + tmp.path() + "/g", bad, 0},    // negative
        {"abc" + tmp.path() + "/h", bad, 0},    // not a number
        {"005", bad, 0},                        // no directory (would be the root)
        {"005" + long_dir, k_status_too_long, 0},  // directory longer than 50 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        THudsonMsgBase mb;
        ASSERT_TRUE(mb.INIT());
        mb.SETMSGPATH(c.setting);
        EXPECT_EQ(mb.state()->AREA, c.area);
        if (c.status == 0) {
            EXPECT_EQ(mb.OPENMSGBASE(), 0);
            EXPECT_TRUE(exists(mb.state()->MSGPATH + "msginfo.bbs"));
            EXPECT_EQ(mb.CLOSEMSGBASE(), 0);
        } else {
            EXPECT_EQ(mb.OPENMSGBASE(), c.status);
            EXPECT_EQ(mb.CREATEMSGBASE(0, 0), c.status);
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
    write_file(tmp.file("msginfo.bbs"), info_bytes(9, 9));
    EXPECT_EQ(mb.CREATEMSGBASE(100, 30), hudson::k_st_inconsistent);
    EXPECT_EQ(read_file(tmp.file("msginfo.bbs")), info_bytes(9, 9));
}

// Before INIT, or after a failed one, the object has no work area: every
// operation fails or does nothing, and none touches the disk.
TEST(HudsonOpen, OperationsBeforeInitDoNothing) {
    TempDir tmp;
    THudsonMsgBase mb;
    mb.SETMSGPATH("001" + tmp.path());
    EXPECT_EQ(mb.OPENMSGBASE(), k_status_invalid);
    EXPECT_EQ(mb.CREATEMSGBASE(0, 0), k_status_invalid);
    EXPECT_FALSE(mb.MSGBASEEXISTS());
    EXPECT_FALSE(mb.LOCKMSGBASE());
    mb.SETMAILTYPE(MMTNETMAIL);
    mb.STARTNEWMSG();
    mb.SETTO("Coordinator");
    mb.SETORIG({2, 240, 5, 1, {}});
    mb.DOSTRINGLN("text");
    EXPECT_EQ(mb.WRITEMSG(), k_status_invalid);
    mb.SEEKFIRST(1);
    EXPECT_FALSE(mb.SEEKFOUND());
    EXPECT_EQ(mb.GETTO(), "");
    mb.DELETEMSG();
    mb.SETLASTREAD(5);
    EXPECT_EQ(mb.CLOSEMSGBASE(), k_status_invalid);
    EXPECT_EQ(mb.state(), nullptr);
    EXPECT_TRUE(snapshot(tmp.path()).empty());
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
    std::uint8_t buf[hudson::k_hdr_size];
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
    const std::string rest(reinterpret_cast<const char*>(buf + 27), hudson::k_hdr_size - 27);
    std::string want;
    // clang-format off
    want += std::string("\x05" "09:05", 6);                                 // TIME, 6 bytes
    want += std::string("\x08" "02-01-01", 9);                              // DATE, 9 bytes
    want += std::string("\x0B" "Coordinator") + std::string(24, '\0');     // MSGTO, 36 bytes
    want += std::string("\x07" "Quillet") + std::string(28, '\0');         // MSGFROM, 36 bytes
    want += std::string("\x07" "NET.UPD") + std::string(65, '\0');         // SUBJ, 73 bytes
    // clang-format on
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
    std::uint8_t buf[hudson::k_info_size];
    hudson::encode_info(info, buf);
    EXPECT_EQ(buf[0], 0x01);  // LOWMSG
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0x34);  // HIGHMSG
    EXPECT_EQ(buf[3], 0x12);
    EXPECT_EQ(buf[4], 0x03);  // ACTIVE
    EXPECT_EQ(buf[5], 0x02);
    EXPECT_EQ(buf[6], 0x07);    // board 1
    EXPECT_EQ(buf[404], 0xCD);  // board 200
    EXPECT_EQ(buf[405], 0xAB);
    EXPECT_EQ(hudson::decode_info(buf).AREAACTIVE[199], 0xABCD);

    std::uint8_t idx[3];
    hudson::encode_idx({0x0102, 200}, idx);
    EXPECT_EQ(idx[0], 0x02);  // MSGNUM
    EXPECT_EQ(idx[1], 0x01);
    EXPECT_EQ(idx[2], 200);  // board
}

}  // namespace
}  // namespace quilt
