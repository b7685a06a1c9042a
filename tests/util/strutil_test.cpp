// The string helpers of the message base layer and the lenient numbers.
#include "util/strutil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quilt {
namespace {

TEST(LenientNumber, Table) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"42", 42u},                        // plain decimal
        {" \t42\t ", 42u},                  // blanks around are ignored
        {"$1F", 31u},                       // hexadecimal
        {"$ff", 255u},                      // lower-case hex digits
        {"-5", 0xFFFFFFFBu},                // negative: two's complement
        {"-0", 0u},                         // minus zero
        {"4294967296", 0u},                 // wraps modulo 2^32
        {"4294967297", 1u},                 // wraps modulo 2^32
        {"$123456789", 0x23456789u},        // hex wraps too
        {"007", 7u},                        // leading zeros
        {"", std::nullopt},                 // empty text
        {"   ", std::nullopt},              // blanks only
        {"$", std::nullopt},                // "$" alone
        {"-", std::nullopt},                // "-" alone
        {"12x", std::nullopt},              // trailing garbage
        {"1 2", std::nullopt},              // inner blank
        {"+3", std::nullopt},               // no plus sign
        {"-$5", std::nullopt},              // no negative hex
        {"$-5", std::nullopt},              // nor this way round
        {"$G", std::nullopt},               // not a hex digit
        {"\n5", std::nullopt},              // only space and tab are blanks
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_number(c.text), c.want) << '"' << c.text << '"';
    }
    EXPECT_EQ(number_or_zero("x"), 0u);
}

TEST(LenientNumber, Str2LongAndBack) {
    EXPECT_EQ(STR2LONG("$1F"), 31);
    EXPECT_EQ(STR2LONG("12x"), 0);
    EXPECT_EQ(STR2LONG("-5"), -5);
    EXPECT_EQ(STR2LONG("$FFFFFFFF"), -1);
    EXPECT_EQ(STR2LONG(" -2147483648 "), -2147483647 - 1);
    EXPECT_EQ(LONG2STR(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(LONG2STR(305), "305");
}

TEST(StringHelpers, PadStripAndCase) {
    EXPECT_EQ(PADLEFT("7", '0', 3), "007");
    EXPECT_EQ(PADLEFT("12345", '0', 3), "123");
    EXPECT_EQ(PADRIGHT("ab", ' ', 4), "ab  ");
    EXPECT_EQ(PADRIGHT("abcdef", ' ', 4), "abcd");
    EXPECT_EQ(PADRIGHT("abcd", ' ', 4), "abcd");
    EXPECT_EQ(STRIPBOTH("  x  ", ' '), "x");
    EXPECT_EQ(STRIPBOTH("    ", ' '), "");
    EXPECT_EQ(STRIPLEAD("00x0", '0'), "x0");
    EXPECT_EQ(STRIPTRAIL("00x0", '0'), "00x");
    EXPECT_EQ(LOCASE('A'), 'a');
    EXPECT_EQ(LOCASE('\x8E'), '\x8E');
    // Code page umlauts are upper-cased; other high bytes stay.
    EXPECT_EQ(UPPER("ab\x84\x94\x81\x82z"), "AB\x8E\x99\x9A\x82Z");
}

TEST(StringHelpers, Words) {
    const char* line = "a  b;c";
    EXPECT_EQ(EXTRACTWORD(line, 1), "a");
    EXPECT_EQ(EXTRACTWORD(line, 2), "b");
    EXPECT_EQ(EXTRACTWORD(line, 3), ";c");  // the comment marker stays visible
    EXPECT_EQ(EXTRACTWORD(line, 4), "");
    EXPECT_EQ(EXTRACTWORD("\t;;x y", 1), ";x");
    EXPECT_EQ(EXTRACTWORD("", 1), "");
    EXPECT_EQ(POSLASTCHAR('\\', "C:\\A\\B"), 5u);
    EXPECT_EQ(POSLASTCHAR('/', "abc"), 0u);
}

TEST(StringHelpers, ZeroTerminatedFields) {
    char field[6];
    std::memset(field, 'X', sizeof field);
    STR2AZ("abcde", 5, field);
    EXPECT_EQ(std::string(field, 6), std::string("abcd\0X", 6));  // 4 chars, zero, untouched
    STR2AZ("ab", 5, field);
    EXPECT_EQ(std::string(field, 3), std::string("ab\0", 3));
    const char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(AZ2STR(full, 4), "wxyz");
    const char shorter[4] = {'w', '\0', 'y', 'z'};
    EXPECT_EQ(AZ2STR(shorter, 4), "w");
}

TEST(StringHelpers, DatesAndMonths) {
    EXPECT_EQ(MONTHSTR(1), "Jan");
    EXPECT_EQ(MONTHSTR(12), "Dec");
    EXPECT_EQ(MONTHSTR(0), "???");
    EXPECT_EQ(MONTHSTR(13), "???");

    TDosDateTime dt;
    dt.YEAR = 1997;
    dt.MONTH = 3;
    dt.DAY = 7;
    dt.HOUR = 9;
    dt.MIN = 5;
    dt.SEC = 0;
    EXPECT_EQ(FORMATTEDDATE(dt, "DD NNN YY  "), "07 Mar 97  ");
    EXPECT_EQ(FORMATTEDDATE(dt, "yyyy-mm-dd hh:ii:ss"), "1997-03-07  9:05:00");
    EXPECT_EQ(FORMATTEDDATE(dt, "DD/DD x"), "07/DD x");  // only the first occurrence

    std::uint32_t packed = pack_dos_date(dt);
    // year-1980 = 17 in bits 25..31, month 3, day 7, 09:05:00.
    EXPECT_EQ(packed, (17u << 25) | (3u << 21) | (7u << 16) | (9u << 11) | (5u << 5));
    EXPECT_EQ(DATESTR(packed), "03-07-97");
    EXPECT_EQ(TIMESTR(packed), "09:05:00");
    TDosDateTime back = unpack_dos_date(packed | 21u);  // 42 seconds
    EXPECT_EQ(back.YEAR, 1997);
    EXPECT_EQ(back.SEC, 42);
}

}  // namespace
}  // namespace quilt
