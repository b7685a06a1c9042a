// Dates, calendar arithmetic, names and the CRC-16 of a file.
#include "util/generalp.h"

#include <fcntl.h>

#include "util/fd.h"

#include <ctime>
#include <sys/time.h>

namespace quilt {

namespace {

// The date and time come from time() and localtime_r; gettimeofday supplies only the hundredths,
// so a tv_usec of 456789 gives SEC100 45.
TDateTimeRec system_clock_reading() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // time() is what faketime pins most reliably; gettimeofday only adds the
    // hundredths.
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    TDateTimeRec dt;
    dt.YEAR = static_cast<std::uint16_t>(tm.tm_year + 1900);
    dt.MONTH = static_cast<std::uint16_t>(tm.tm_mon + 1);
    dt.DAY = static_cast<std::uint16_t>(tm.tm_mday);
    dt.DAYOFWEEK = static_cast<std::uint16_t>(tm.tm_wday);
    dt.HOUR = static_cast<std::uint16_t>(tm.tm_hour);
    dt.MIN = static_cast<std::uint16_t>(tm.tm_min);
    // A leap second (tm_sec 60) is clamped to 59 so SEC stays within 0..59.
    dt.SEC = static_cast<std::uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    dt.SEC100 = static_cast<std::uint16_t>(tv.tv_usec / 10000);
    return dt;
}

// A function-local static that stays empty until set_clock installs a function; while it is empty,
// current_moment falls back to the system clock.
ClockFn& clock_fn() {
    static ClockFn fn;
    return fn;
}

}  // namespace

void set_clock(ClockFn clock) { clock_fn() = std::move(clock); }

TDateTimeRec current_moment() {
    const ClockFn& fn = clock_fn();
    return fn ? fn() : system_clock_reading();
}

// Only the date fields are written and the time fields of dt keep their values; NOW writes only
// the time fields.
void TODAY(TDateTimeRec& dt) {
    TDateTimeRec now = current_moment();
    dt.YEAR = now.YEAR;
    dt.MONTH = now.MONTH;
    dt.DAY = now.DAY;
    dt.DAYOFWEEK = now.DAYOFWEEK;
}

void NOW(TDateTimeRec& dt) {
    TDateTimeRec now = current_moment();
    dt.HOUR = now.HOUR;
    dt.MIN = now.MIN;
    dt.SEC = now.SEC;
    dt.SEC100 = now.SEC100;
}

// C is the century and Y the year within it: 1996 (C 19, Y 96) is leap, 1900 (C 19, Y 0) is not,
// and 2000 (C 20, Y 0) is.
bool LEAPYEAR(std::uint8_t C, std::uint8_t Y) {
    if (Y % 4 != 0) return false;
    if (Y != 0) return true;
    return C % 4 == 0;
}

std::uint8_t DAYSINMONTH(std::uint8_t M, TDateTimeRec dt) {
    if (M == 2) {
        return LEAPYEAR(static_cast<std::uint8_t>(dt.YEAR / 100),
                        static_cast<std::uint8_t>(dt.YEAR % 100))
                   ? 29
                   : 28;
    }
    // Months other than February get 30 plus bit M of the mask, so 30 or 31.
    return static_cast<std::uint8_t>(30 + ((0x15AA >> (M & 15)) & 1));
}

std::uint16_t DAYOFYEAR(TDateTimeRec dt) {
    std::uint16_t days = dt.DAY;
    // Adds the lengths of the months before MONTH to DAY; the cap at 12 keeps a MONTH above 12
    // from counting past December.
    for (std::uint16_t m = 1; m < dt.MONTH && m <= 12; ++m) {
        days = static_cast<std::uint16_t>(days + DAYSINMONTH(static_cast<std::uint8_t>(m), dt));
    }
    return days;
}

std::uint32_t GREGORIANTOJULIAN(TDateTimeRec dt) {
    std::uint32_t year = dt.YEAR;
    std::uint32_t month = dt.MONTH;
    // The year is counted from March, so January and February become months 13 and 14 of the year
    // before and a leap day falls last; month then runs 0..11. Traced for 1 January 1970: year
    // 1969, month 10, century 19, xyear 69, giving 693960 + 25202 + 306 + 1 + 1721119 = 2440588.
    if (month <= 2) {
        year -= 1;
        month += 12;
    }
    month -= 3;
    std::uint32_t century = year / 100;
    std::uint32_t xyear = year % 100;
    return century * 146097 / 4 + xyear * 1461 / 4 + (month * 153 + 2) / 5 + dt.DAY + 1721119;
}

void JULIANTOGREGORIAN(std::uint32_t JULIANDN, std::uint16_t& YEAR, std::uint16_t& MONTH,
                       std::uint16_t& DAY) {
    // Inverts GREGORIANTOJULIAN. Traced for 2440588: temp 2877875, xyear 19, temp 102035, yyear
    // 69, temp 1532, ymonth 10, yday 1. A ymonth of 10 or 11 means January or February of the next
    // year, so yyear becomes 70 and the unsigned subtract-then-add leaves ymonth at 1, giving 1
    // January 1970.
    std::uint32_t temp = (JULIANDN - 1721119) * 4 - 1;
    std::uint32_t xyear = temp / 146097;
    temp = (temp % 146097) | 3;
    std::uint32_t yyear = temp / 1461;
    temp = ((temp % 1461) + 4) / 4 * 5 - 3;
    std::uint32_t ymonth = temp / 153;
    std::uint32_t yday = ((temp % 153) + 5) / 5;
    if (ymonth >= 10) {
        yyear += 1;
        ymonth -= 12;
    }
    ymonth += 3;
    YEAR = static_cast<std::uint16_t>(xyear * 100 + yyear);
    MONTH = static_cast<std::uint16_t>(ymonth);
    DAY = static_cast<std::uint16_t>(yday);
}

std::uint32_t DTTOUNIXDATE(TDateTimeRec dt) {
    // Whole days since day number 2440588 (1 January 1970, as traced above) times 86400, plus the
    // time of day; no time zone is applied and the fields are counted as given.
    return (GREGORIANTOJULIAN(dt) - 2440588) * 86400u + dt.HOUR * 3600u + dt.MIN * 60u + dt.SEC;
}

void UNIXTODT(std::uint32_t SECSPAST, TDateTimeRec& dt) {
    // Whole days pick the date and the remainder the time, so 86399 gives 23:59:59 on 1 January
    // 1970.
    JULIANTOGREGORIAN(SECSPAST / 86400 + 2440588, dt.YEAR, dt.MONTH, dt.DAY);
    std::uint32_t r = SECSPAST % 86400;
    dt.HOUR = static_cast<std::uint16_t>(r / 3600);
    dt.MIN = static_cast<std::uint16_t>((r % 3600) / 60);
    dt.SEC = static_cast<std::uint16_t>(r % 60);
}

namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // Byte i goes into the high half of the register and is shifted out most significant bit
        // first, with polynomial 0x1021 applied whenever a one leaves the top.
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x8000) ? ((reg << 1) ^ 0x1021) : (reg << 1);
            reg &= 0xFFFF;
        }
        table[i] = static_cast<std::uint16_t>(reg);
    }
    return table;
}

// Slicing-by-16: slice k holds the CRC of one byte followed by k zero bytes,
// so that sixteen bytes are folded in with sixteen lookups and no dependency
// between them.
using crc_slices = std::array<std::array<std::uint16_t, 256>, 16>;
constexpr crc_slices make_crc16_slices() {
    crc_slices t{};
    t[0] = make_crc16_table();
    for (std::size_t k = 1; k < 16; ++k) {
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint16_t prev = t[k - 1][b];
            // Shifting a CRC left by one byte and folding its high byte back through slice 0
            // appends one zero byte, so each slice follows from the one before.
            t[k][b] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}
constexpr crc_slices k_crc_slices = make_crc16_slices();

// Bytes read per block; the buffer is this size whatever the file size.
constexpr std::size_t crc_block_size = std::size_t{256} * 1024;

}  // namespace

// The single-byte table also drives the tail loop of crc16_update; the static_assert pins two
// entries, so a change to the generator fails at compile time.
const std::array<std::uint16_t, 256> CRC16TAB = make_crc16_table();
static_assert(make_crc16_table()[1] == 0x1021 && make_crc16_table()[255] == 0x1EF0);

std::uint16_t crc16_update(std::uint16_t crc, const unsigned char* data, std::size_t len) {
    const auto& t = k_crc_slices;
    while (len >= 16) {
        // The 16-bit CRC overlaps the first two bytes of the block, so its high and low bytes are
        // folded into data[0] and data[1]; every later byte is looked up on its own.
        crc = static_cast<std::uint16_t>(
            t[15][data[0] ^ (crc >> 8)] ^ t[14][data[1] ^ (crc & 0xFF)] ^ t[13][data[2]] ^
            t[12][data[3]] ^ t[11][data[4]] ^ t[10][data[5]] ^ t[9][data[6]] ^ t[8][data[7]] ^
            t[7][data[8]] ^ t[6][data[9]] ^ t[5][data[10]] ^ t[4][data[11]] ^ t[3][data[12]] ^
            t[2][data[13]] ^ t[1][data[14]] ^ t[0][data[15]]);
        data += 16;
        len -= 16;
    }
    // Fewer than 16 bytes remain, so they are folded in one at a time with the plain table.
    for (std::size_t i = 0; i < len; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ CRC16TAB[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

std::optional<std::uint16_t> crc16_of_file(std::string_view FN) {
    TIoError err = TIoError::none;
    TFd fd = open_fd(std::string(FN), O_RDONLY, 0, err);
    if (!fd) return std::nullopt;
    // The buffer is one block whatever the file size, so memory use stays at crc_block_size.
    std::string buf(crc_block_size, '\0');
    // The CRC starts from 0, so an empty file has CRC 0.
    std::uint16_t crc = 0;
    for (;;) {
        std::size_t got = 0;
        if (!ok(read_full(fd.get(), buf.data(), buf.size(), got))) return std::nullopt;
        crc = crc16_update(crc, reinterpret_cast<const unsigned char*>(buf.data()), got);
        // Only a block shorter than the buffer ends the loop; a full block always leads to another
        // read.
        if (got < buf.size()) break;
    }
    return crc;
}

// A failure is folded into 65535, which cannot be told apart from a real CRC of 65535.
std::uint16_t GETCRC16(std::string_view FN) { return crc16_of_file(FN).value_or(0xFFFF); }

std::string INTTOSTR(std::int32_t X) { return std::to_string(X); }

std::string INTTOSTR03(std::uint16_t X) {
    // Only the first three digits are kept, and zeros are padded on the left: 7 gives "007", 1234
    // gives "123".
    std::string s = std::to_string(X).substr(0, 3);
    while (s.size() < 3) s.insert(s.begin(), '0');
    for (char& c : s) {
        if (c == ' ') c = '0';
    }
    return s;
}

std::string WORDTOHEX(std::uint16_t W) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(4, '0');
    // Four lowercase digits, most significant nibble first: 0x1EF0 gives "1ef0".
    for (int i = 0; i < 4; ++i) s[i] = digits[(W >> (12 - 4 * i)) & 0xF];
    return s;
}

// Only ASCII A..Z is changed; any other byte, such as 0x84, passes unchanged, and UPSTR behaves
// the same way for a..z.
char LOWCASE(char CH) { return (CH >= 'A' && CH <= 'Z') ? static_cast<char>(CH - 'A' + 'a') : CH; }

std::string UPSTR(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string LOWSTR(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = LOWCASE(c);
    return out;
}

std::string KILLLEADINGSPCS(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return std::string(s.substr(i));
}

std::string ADDDIRSEP(std::string_view dir) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    return out;
}

// Indexed by DAYOFWEEK, 0 = Sunday, as filled by TODAY.
const std::array<const char*, 7> WKDAYSENG = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
const std::array<const char*, 7> WKDAYSGER = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                              "Donnerstag", "Freitag", "Samstag"};
const std::array<const char*, 7> WKDAYS3ENG = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<const char*, 7> WKDAYS3GER = {"Son", "Mon", "Die", "Mit", "Don", "Fre", "Sam"};
const std::array<const char*, 7> WKDAYS2ENG = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
const std::array<const char*, 7> WKDAYS2GER = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
const std::array<const char*, 13> MONTHSENG = {"",        "January",  "February", "March",
                                               "April",   "May",      "June",     "July",
                                               "August",  "September", "October", "November",
                                               "December"};
// The a-umlaut of March is byte 0x84, as in code pages 437 and 850.
const std::array<const char*, 13> MONTHSGER = {"",       "Januar",    "Februar", "M\x84rz",
                                               "April",  "Mai",       "Juni",    "Juli",
                                               "August", "September", "Oktober", "November",
                                               "Dezember"};
const std::array<const char*, 13> MONTHS3ENG = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const std::array<const char*, 13> MONTHS3GER = {"",    "Jan", "Feb", "M\x84r", "Apr", "Mai", "Jun",
                                                "Jul", "Aug", "Sep", "Okt",    "Nov", "Dez"};

}  // namespace quilt
