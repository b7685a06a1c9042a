// Squish record layouts, the index hash, the date forms and base naming.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "msgbase/squish/squish.h"
#include "support/tempdir.h"
#include "util/binio.h"

namespace quilt {
namespace {

TEST(SquishHash, MatchesHandComputedValuesAndIgnoresCase) {
    struct Case {
        const char* name;
        std::uint32_t hash;
    };
    const Case cases[] = {
        {"", 0},                             // nothing hashed
        {"ab", 0x672},                       // (0x61 << 4) + 0x62
        {"AB", 0x672},                       // capitals hash as small letters
        {"Sysop", 0x7B0A60},                 // five characters, no high nibble yet
        {"SYSOP", 0x7B0A60},                 // same name in capitals
        {"Coordinator", 0x0B0EEFE2},         // high nibble folded back in with "or"
        {"Quillet/2 0.9beta6", 0x3FFECB76},  // digits and punctuation unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(SQHASHNAME(c.name), c.hash) << c.name;
}

TEST(SquishHash, NonLettersAreNotFolded) {
    // Only A..Z are folded; '[' (0x5B) and '{' (0x7B) stay different.
    EXPECT_NE(SQHASHNAME("["), SQHASHNAME("{"));
    EXPECT_EQ(SQHASHNAME("\xC4"), 0xC4u);  // a byte above 127 counts unsigned
}

TEST(SquishFormat, MessageHeaderBytes) {
    TSqMsgHeader m;
    m.ATTR = 0x80010182;
    m.MSGFROM = "From";
    m.MSGTO = "To";
    m.SUBJ = "Subj";
    m.ORIG = {2, 240, 5, 1};
    m.DEST = {1, 105, 7, 3};
    m.DATEWRITTEN = 0x88A02467;
    m.DATEARRIVED = 0x11223344;
    m.UTCOFFSET = 0x0102;
    m.REPLYTO = 9;
    m.REPLIES[0] = 10;
    m.REPLIES[9] = 19;
    m.AZDATE = "07 Mar 98  17:05:00";
    std::vector<std::uint8_t> raw(k_sq_msghdr_size, 0xEE);
    encode_msghdr(m, raw.data());
    using binio::get16;
    using binio::get32;
    EXPECT_EQ(get32(&raw[0]), 0x80010182u);                          // ATTR
    EXPECT_EQ(binio::get_az(&raw[4], 36), "From");                   // MSGFROM
    EXPECT_EQ(raw[4 + 35], 0);                                       // zero-filled to its end
    EXPECT_EQ(binio::get_az(&raw[40], 36), "To");                    // MSGTO
    EXPECT_EQ(binio::get_az(&raw[76], 72), "Subj");                  // SUBJ
    EXPECT_EQ(get16(&raw[148]), 2);                                  // ORIG zone
    EXPECT_EQ(get16(&raw[150]), 240);                                // ORIG net
    EXPECT_EQ(get16(&raw[152]), 5);                                  // ORIG node
    EXPECT_EQ(get16(&raw[154]), 1);                                  // ORIG point
    EXPECT_EQ(get16(&raw[156]), 1);                                  // DEST zone
    EXPECT_EQ(get16(&raw[162]), 3);                                  // DEST point
    EXPECT_EQ(get32(&raw[164]), 0x88A02467u);                        // DATEWRITTEN
    EXPECT_EQ(get32(&raw[168]), 0x11223344u);                        // DATEARRIVED
    EXPECT_EQ(get16(&raw[172]), 0x0102);                             // UTCOFFSET
    EXPECT_EQ(get32(&raw[174]), 9u);                                 // REPLYTO
    EXPECT_EQ(get32(&raw[178]), 10u);                                // REPLIES[0]
    EXPECT_EQ(get32(&raw[178 + 36]), 19u);                           // REPLIES[9]
    EXPECT_EQ(binio::get_az(&raw[218], 20), "07 Mar 98  17:05:00");  // AZDATE
    EXPECT_EQ(raw[237], 0);                                          // its NUL

    TSqMsgHeader back = decode_msghdr(raw.data());
    EXPECT_EQ(back.MSGTO, "To");
    EXPECT_EQ(back.DEST.POINT, 3);
    EXPECT_EQ(back.REPLIES[9], 19u);
    EXPECT_EQ(back.AZDATE, m.AZDATE);
}

TEST(SquishFormat, BaseHeaderKeepsBytesWithoutAField) {
    std::vector<std::uint8_t> raw(k_sq_base_size, 0);
    raw[200] = 0x5A;  // inside RSVD2
    TSqBaseHeader h = decode_base(raw.data());
    h.NUMMSG = 3;
    h.ENDFRAME = 0x01020304;
    h.SQHDRSIZE = 28;
    encode_base(h, raw.data());
    EXPECT_EQ(raw[200], 0x5A);
    EXPECT_EQ(binio::get32(&raw[4]), 3u);             // NUMMSG
    EXPECT_EQ(binio::get32(&raw[120]), 0x01020304u);  // ENDFRAME
    EXPECT_EQ(binio::get16(&raw[130]), 28);           // SQHDRSIZE
}

TEST(SquishFormat, DateWrittenAndAzDate) {
    struct Case {
        const char* date;
        const char* time;
        std::uint32_t stamp;
        const char* az;
    };
    const Case cases[] = {
        // 7 Mar 1998 17:05: date word 7 | 3<<5 | 18<<9, time word 5<<5 | 17<<11
        {"03-07-98", "17:05", 0x88A02467, "07 Mar 98  17:05:00"},
        // year 00 is 2000 (20 << 9), 15 January, 00:00
        {"01-15-00", "00:00", 0x0000282F, "15 Jan 00  00:00:00"},
        // year 79 is 2079, year 80 is 1980
        {"12-31-79", "23:59", 0xBF60C79F, "31 Dec 79  23:59:00"},
        {"01-01-80", "00:01", 0x00200021, "01 Jan 80  00:01:00"},
        // a month outside 1..12 is named ???
        {"13-01-99", "01:02", 0x084027A1, "01 ??? 99  01:02:00"},
    };
    for (const auto& c : cases) {
        std::uint32_t stamp = 0;
        EXPECT_EQ(sq_azdate(c.date, c.time, stamp), c.az) << c.date;
        EXPECT_EQ(stamp, c.stamp) << c.date;
    }
}

TEST(SquishPath, CutAtSqdInAnyCaseAndMadeAbsolute) {
    testing::TempDir dir;
    const std::string base = dir.path() + "/netmail";
    struct Case {
        std::string given;
        std::string fn;
    };
    const Case cases[] = {
        {base + ".sqd", base},           // with the extension
        {base, base},                    // without it
        {base + ".SQD/", base},          // capitals and the separator the configuration adds
        {base + ".Sqd", base},           // mixed case
        {base + "/", base},              // no extension, trailing separator
        {"rel/net.sqd", "CWD/rel/net"},  // relative to the current directory
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (const auto& c : cases) {
        TSquishMsgBase sq;
        ASSERT_TRUE(sq.INIT());
        sq.SETMSGPATH(c.given);
        std::string want = c.fn.rfind("CWD/", 0) == 0 ? std::string(cwd) + c.fn.substr(3) : c.fn;
        EXPECT_EQ(sq.path(), want) << c.given;
    }
}

TEST(SquishPath, FilesFoundInAnyCase) {
    testing::TempDir dir;
    TSquishMsgBase make;
    ASSERT_TRUE(make.INIT());
    make.SETMSGPATH(dir.path() + "/NETMAIL");
    ASSERT_EQ(make.CREATEMSGBASE(0, 0), 0);

    TSquishMsgBase sq;
    ASSERT_TRUE(sq.INIT());
    sq.SETMSGPATH(dir.path() + "/netmail.sqd");
    EXPECT_TRUE(sq.MSGBASEEXISTS());
    EXPECT_EQ(sq.OPENMSGBASE(), 0);
    EXPECT_EQ(sq.CLOSEMSGBASE(), 0);
}

}  // namespace
}  // namespace quilt
