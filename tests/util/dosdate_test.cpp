#include "util/dosdate.h"

#include <gtest/gtest.h>

#include "util/generalp.h"

namespace quilt {
namespace {

TEST(DosDate, PacksDateWordHighTimeWordLow) {
    // 31 Dec 1999 23:59:58: date word 0x279F (year 19, month 12, day 31),
    // time word 0xBF7D (hour 23, minute 59, 29 two-second units).
    EXPECT_EQ(pack_dos_date(1999, 12, 31, 23, 59, 58), (0x279Fu << 16) | 0xBF7Du);
    // Years before 1980 keep 0 in the year bits.
    EXPECT_EQ(pack_dos_date(1979, 1, 1, 0, 0, 0) >> 25, 0u);
}

TEST(DosDate, StampOfTheClock) {
    set_clock([] {
        TDateTimeRec dt;
        dt.YEAR = 2001, dt.MONTH = 3, dt.DAY = 4, dt.HOUR = 5, dt.MIN = 6, dt.SEC = 8;
        return dt;
    });
    const std::uint32_t stamp = GETDOSDATE();
    set_clock(nullptr);
    EXPECT_EQ(stamp & 0xFFFF, 0x28C4u);  // 05:06:08 -> hour 5, minute 6, 8/2
    EXPECT_EQ(stamp >> 16, 0x2A64u);     // 2001-03-04 -> year 21, month 3, day 4
}

TEST(DosDate, UnpackReversesPack) {
    const struct {
        unsigned year, month, day, hour, min, sec;
    } cases[] = {
        {1980, 1, 1, 0, 0, 0},
        {2026, 3, 6, 9, 5, 36},
        {2107, 12, 31, 23, 59, 58},  // the last moment the stamp holds
    };
    for (const auto& c : cases) {
        const TDosDateTime dt = unpack_dos_date(pack_dos_date(c.year, c.month, c.day, c.hour, c.min, c.sec));
        EXPECT_EQ(dt.YEAR, c.year);
        EXPECT_EQ(dt.MONTH, c.month);
        EXPECT_EQ(dt.DAY, c.day);
        EXPECT_EQ(dt.HOUR, c.hour);
        EXPECT_EQ(dt.MIN, c.min);
        EXPECT_EQ(dt.SEC, c.sec);
    }
}

TEST(DosDate, TwoDigitTexts) {
    EXPECT_EQ(two_digits(7), "07");
    EXPECT_EQ(two_digits(2026), "26");
    EXPECT_EQ(two_digits(100), "00");
    EXPECT_EQ(parse_two_digits("03-07-97", 6), 97);
    EXPECT_EQ(parse_two_digits("03-07-97", 2), -1);  // "-0" is no number
    EXPECT_EQ(parse_two_digits("03-07-9", 6), -1);   // runs past the end
}

TEST(DosDate, MonthNames) {
    EXPECT_STREQ(month_abbrev(1), "Jan");
    EXPECT_STREQ(month_abbrev(12), "Dec");
    EXPECT_STREQ(month_abbrev(0), "???");
    EXPECT_STREQ(month_abbrev(13), "???");
    EXPECT_EQ(month_from_abbrev("mar 2026"), 3u);
    EXPECT_EQ(month_from_abbrev("DEC"), 12u);
    EXPECT_EQ(month_from_abbrev("Ma"), 0u);
    EXPECT_EQ(month_from_abbrev("xyz"), 0u);
}

}  // namespace
}  // namespace quilt
