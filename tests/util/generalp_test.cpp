// Calendar arithmetic, the clock hook, the CRC-16 of a file and the small
// text conversions of the general toolbox.
#include "util/generalp.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"

namespace quilt {
namespace {

TDateTimeRec date(std::uint16_t y, std::uint16_t m, std::uint16_t d, std::uint16_t hh = 0,
                  std::uint16_t mm = 0, std::uint16_t ss = 0) {
    TDateTimeRec dt;
    dt.YEAR = y;
    dt.MONTH = m;
    dt.DAY = d;
    dt.HOUR = hh;
    dt.MIN = mm;
    dt.SEC = ss;
    return dt;
}

// The plain rule, one bit at a time, as the reference for the table-driven
// implementation.
std::uint16_t crc_bitwise(const std::string& bytes) {
    unsigned reg = 0;
    for (unsigned char b : bytes) {
        reg ^= static_cast<unsigned>(b) << 8;
        for (int i = 0; i < 8; ++i) {
            reg = (reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1;
            reg &= 0xFFFF;
        }
    }
    return static_cast<std::uint16_t>(reg);
}

TEST(Calendar, DayOfYear) {
    const struct {
        TDateTimeRec dt;
        std::uint16_t want;
    } cases[] = {
        {date(1999, 1, 1), 1},     // first day
        {date(1999, 3, 1), 60},    // common year: February has 28 days
        {date(2000, 3, 1), 61},    // 2000 is a leap year (century divisible by 400)
        {date(2000, 12, 31), 366}, // last day of a leap year
        {date(1900, 12, 31), 365}, // 1900 is not a leap year
        {date(2024, 7, 15), 197},  // a month of every length before July
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DAYOFYEAR(c.dt), c.want) << c.dt.YEAR << "-" << c.dt.MONTH << "-" << c.dt.DAY;
    }
}

TEST(Calendar, DaysInMonthAndLeapYear) {
    const std::uint8_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (std::uint8_t m = 1; m <= 12; ++m) {
        EXPECT_EQ(DAYSINMONTH(m, date(2023, 1, 1)), lengths[m - 1]) << int(m);
    }
    EXPECT_EQ(DAYSINMONTH(2, date(2024, 1, 1)), 29);
    EXPECT_TRUE(LEAPYEAR(20, 0));   // 2000
    EXPECT_FALSE(LEAPYEAR(19, 0));  // 1900
    EXPECT_TRUE(LEAPYEAR(19, 96));  // 1996
    EXPECT_FALSE(LEAPYEAR(19, 97)); // 1997
}

TEST(Calendar, JulianAndUnixDates) {
    EXPECT_EQ(GREGORIANTOJULIAN(date(1970, 1, 1)), 2440588u);
    EXPECT_EQ(DTTOUNIXDATE(date(1970, 1, 1)), 0u);
    // A known moment: 2001-09-09 01:46:40 is 1000000000 seconds.
    EXPECT_EQ(DTTOUNIXDATE(date(2001, 9, 9, 1, 46, 40)), 1000000000u);

    TDateTimeRec dt;
    dt.DAYOFWEEK = 4;
    dt.SEC100 = 55;
    UNIXTODT(604800, dt);
    EXPECT_EQ(dt.YEAR, 1970);
    EXPECT_EQ(dt.MONTH, 1);
    EXPECT_EQ(dt.DAY, 8);
    EXPECT_EQ(dt.HOUR + dt.MIN + dt.SEC, 0);
    EXPECT_EQ(dt.DAYOFWEEK, 4);  // left as it was
    EXPECT_EQ(dt.SEC100, 55);    // left as it was

    // Round trip over dates around month ends, leap days and centuries.
    const TDateTimeRec moments[] = {date(1970, 1, 1, 0, 0, 1), date(1999, 12, 31, 23, 59, 59),
                                    date(2000, 2, 29, 12, 0, 0), date(2038, 1, 19, 3, 14, 7),
                                    date(2100, 3, 1, 6, 30, 0)};
    for (const auto& m : moments) {
        TDateTimeRec back;
        UNIXTODT(DTTOUNIXDATE(m), back);
        EXPECT_EQ(back.YEAR, m.YEAR);
        EXPECT_EQ(back.MONTH, m.MONTH);
        EXPECT_EQ(back.DAY, m.DAY);
        EXPECT_EQ(back.HOUR, m.HOUR);
        EXPECT_EQ(back.MIN, m.MIN);
        EXPECT_EQ(back.SEC, m.SEC);
    }
}

TEST(Clock, TestClockFeedsTodayAndNowAndResets) {
    TDateTimeRec fixed = date(1997, 1, 5, 14, 3, 9);
    fixed.DAYOFWEEK = 0;
    fixed.SEC100 = 42;
    set_clock([fixed] { return fixed; });
    TDateTimeRec dt;
    TODAY(dt);
    EXPECT_EQ(dt.YEAR, 1997);
    EXPECT_EQ(dt.MONTH, 1);
    EXPECT_EQ(dt.DAY, 5);
    EXPECT_EQ(dt.DAYOFWEEK, 0);
    EXPECT_EQ(dt.HOUR, 0);  // TODAY leaves the time alone
    NOW(dt);
    EXPECT_EQ(dt.HOUR, 14);
    EXPECT_EQ(dt.MIN, 3);
    EXPECT_EQ(dt.SEC, 9);
    EXPECT_EQ(dt.SEC100, 42);

    set_clock({});
    TDateTimeRec real = current_moment();
    EXPECT_GE(real.YEAR, 2020);
    EXPECT_NE(real.YEAR, 1997);
}

TEST(Crc16, TableHoldsOneByteRegisters) {
    EXPECT_EQ(CRC16TAB[0], 0x0000);
    EXPECT_EQ(CRC16TAB[1], 0x1021);
    EXPECT_EQ(CRC16TAB[255], 0x1EF0);
    for (unsigned i = 0; i < 256; ++i) {
        EXPECT_EQ(CRC16TAB[i], crc_bitwise(std::string(1, static_cast<char>(i)))) << i;
    }
}

TEST(Crc16, BlocksOfEveryLengthMatchTheBitwiseRule) {
    // The fast path takes sixteen bytes at a time: every length and split
    // around it must give what the bit-by-bit rule gives.
    std::string data(300, '\0');
    unsigned x = 99;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (std::size_t len = 0; len <= data.size(); len += (len < 40 ? 1 : 37)) {
        const std::uint16_t want = crc_bitwise(data.substr(0, len));
        EXPECT_EQ(crc16_update(0, bytes, len), want) << len;
        const std::size_t split = len / 3;
        EXPECT_EQ(crc16_update(crc16_update(0, bytes, split), bytes + split, len - split), want) << len;
    }
}

TEST(Crc16, FilesOfKnownContent) {
    testing::TempDir dir;
    const struct {
        const char* content;
        std::uint16_t want;
    } cases[] = {
        {"123456789", 0x31C3},  // the catalogue check value
        {"abc", 0x9DD6},        // no line end
        {"", 0x0000},           // empty file
    };
    for (const auto& c : cases) {
        testing::write_file(dir.file("f"), c.content);
        EXPECT_EQ(GETCRC16(dir.file("f")), c.want) << '"' << c.content << '"';
    }
    EXPECT_EQ(GETCRC16(dir.file("missing")), 65535);
    EXPECT_FALSE(crc16_of_file(dir.file("missing")).has_value());
}

TEST(Crc16, ReadErrorIsNoCrc) {
    testing::TempDir dir;
    // A directory opens but every read fails: that is a failed pass, not the
    // CRC of an empty file.
    EXPECT_FALSE(crc16_of_file(dir.path()).has_value());
    EXPECT_EQ(GETCRC16(dir.path()), 65535);
    testing::write_file(dir.file("f"), "123456789");
    EXPECT_EQ(crc16_of_file(dir.file("f")), std::optional<std::uint16_t>(0x31C3));
}

TEST(Crc16, FilesAcrossBlockBoundaries) {
    testing::TempDir dir;
    // Sizes around the 65530-byte read block: one short of it, exactly one
    // block (then an empty read), one byte over, and several blocks.
    for (std::size_t size : {65529u, 65530u, 65531u, 200000u}) {
        std::string data(size, '\0');
        unsigned x = 12345;
        for (char& c : data) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        data[size - 1] = '\x1A';  // an end-of-file byte counts like any other
        testing::write_file(dir.file("big"), data);
        EXPECT_EQ(GETCRC16(dir.file("big")), crc_bitwise(data)) << size;
    }
}

TEST(TextConversions, Numbers) {
    EXPECT_EQ(INTTOSTR(0), "0");
    EXPECT_EQ(INTTOSTR(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(INTTOSTR(1234), "1234");
    const struct {
        std::uint16_t x;
        const char* want;
    } three[] = {{7, "007"}, {45, "045"}, {100, "100"}, {366, "366"}, {1234, "123"}, {0, "000"}};
    for (const auto& c : three) EXPECT_EQ(INTTOSTR03(c.x), c.want) << c.x;
    EXPECT_EQ(WORDTOHEX(0), "0000");
    EXPECT_EQ(WORDTOHEX(65535), "ffff");
    EXPECT_EQ(WORDTOHEX(0x1A2F), "1a2f");
}

TEST(TextConversions, CaseBlanksAndDirectories) {
    // Bytes above 127 (a-umlaut in code page 437 and in UTF-8) pass unchanged.
    EXPECT_EQ(UPSTR("abc-Xyz \x84\xc3\xa4{"), "ABC-XYZ \x84\xc3\xa4{");
    EXPECT_EQ(LOWSTR("ABC-xYZ \x8E@["), "abc-xyz \x8E@[");
    EXPECT_EQ(LOWCASE('Q'), 'q');
    EXPECT_EQ(LOWCASE('\xC4'), '\xC4');
    EXPECT_EQ(KILLLEADINGSPCS("  \tx y "), "\tx y ");
    EXPECT_EQ(ADDDIRSEP("/var/nl"), "/var/nl/");
    EXPECT_EQ(ADDDIRSEP("/var/nl/"), "/var/nl/");
    EXPECT_EQ(ADDDIRSEP(""), "/");
}


}  // namespace
}  // namespace quilt
