#pragma once
// General toolbox: current date and time, calendar arithmetic, the CRC-16 of
// a file, number and case conversions, directory names and three file
// operations. Every function is stateless and reports nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quilt {

struct TDateTimeRec {
    std::uint16_t YEAR = 0;       // full year, e.g. 1998
    std::uint16_t MONTH = 0;      // 1..12
    std::uint16_t DAY = 0;        // 1..31
    std::uint16_t DAYOFWEEK = 0;  // 0 = Sunday .. 6 = Saturday
    std::uint16_t HOUR = 0;
    std::uint16_t MIN = 0;
    std::uint16_t SEC = 0;
    std::uint16_t SEC100 = 0;
};

// Fills YEAR, MONTH, DAY, DAYOFWEEK from the clock (local time).
void TODAY(TDateTimeRec& dt);
// Fills HOUR, MIN, SEC, SEC100 from the clock (local time).
void NOW(TDateTimeRec& dt);
// The whole current moment in one reading of the clock.
TDateTimeRec current_moment();

// The clock behind TODAY and NOW. By default it reads libc's local time (so
// that faketime can pin it); tests may install their own and reset it with an
// empty function.
using ClockFn = std::function<TDateTimeRec()>;
void set_clock(ClockFn clock);

std::uint16_t DAYOFYEAR(TDateTimeRec dt);
std::uint8_t DAYSINMONTH(std::uint8_t M, TDateTimeRec dt);
bool LEAPYEAR(std::uint8_t C, std::uint8_t Y);
std::uint32_t GREGORIANTOJULIAN(TDateTimeRec dt);
void JULIANTOGREGORIAN(std::uint32_t JULIANDN, std::uint16_t& YEAR, std::uint16_t& MONTH,
                       std::uint16_t& DAY);
std::uint32_t DTTOUNIXDATE(TDateTimeRec dt);
// Fills YEAR..DAY and HOUR..SEC; DAYOFWEEK and SEC100 stay as they were.
void UNIXTODT(std::uint32_t SECSPAST, TDateTimeRec& dt);

// CRC-16/XMODEM of every byte of the file; 65535 when it cannot be opened
// or read to its end.
std::uint16_t GETCRC16(std::string_view FN);
// The same CRC, or nothing when the file cannot be opened or a read fails,
// so that a caller can tell a failed pass from a CRC of 65535.
std::optional<std::uint16_t> crc16_of_file(std::string_view FN);
// Continues a CRC-16/XMODEM over a block of bytes.
std::uint16_t crc16_update(std::uint16_t crc, const unsigned char* data, std::size_t len);

std::string INTTOSTR(std::int32_t X);
std::string INTTOSTR03(std::uint16_t X);
std::string WORDTOHEX(std::uint16_t W);
std::string UPSTR(std::string_view s);
std::string LOWSTR(std::string_view s);
char LOWCASE(char CH);
std::string KILLLEADINGSPCS(std::string_view s);
// Appends the directory separator "/" unless the text already ends in one;
// an empty text becomes "/".
std::string ADDDIRSEP(std::string_view dir);

// True when the file can be opened for reading.
bool FILEEXIST(std::string_view FN);
// Renames ONAME to NNAME, never replacing an existing NNAME; copies and
// deletes when a rename is impossible (another file system). True when the
// file now has the new name.
bool MOVEFILE(std::string_view ONAME, std::string_view NNAME);
// Deletes the file; true when that succeeded.
bool DELFILE(std::string_view NAME);

extern const std::array<const char*, 7> WKDAYSENG;
extern const std::array<const char*, 7> WKDAYSGER;
extern const std::array<const char*, 7> WKDAYS3ENG;
extern const std::array<const char*, 7> WKDAYS3GER;
extern const std::array<const char*, 7> WKDAYS2ENG;
extern const std::array<const char*, 7> WKDAYS2GER;
// Indexed 1..12 by MONTH; entry 0 is empty.
extern const std::array<const char*, 13> MONTHSENG;
extern const std::array<const char*, 13> MONTHSGER;
extern const std::array<const char*, 13> MONTHS3ENG;
extern const std::array<const char*, 13> MONTHS3GER;
extern const std::array<std::uint16_t, 256> CRC16TAB;

}  // namespace quilt
