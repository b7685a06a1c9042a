#pragma once
// The DOS date stamp that every message base stores, and the small date
// texts built around it: one codec, one month table, one two-digit form.
//
// A DOS date stamp is 32 bits. The low word is the time: seconds/2 in bits
// 0-4, minutes in 5-10, hours in 11-15. The high word is the date: day in
// bits 16-20, month in 21-24, year-1980 in 25-31. Formats that store the two
// words the other way round swap them at their own encoder.
#include <cstdint>
#include <string>
#include <string_view>

namespace quilt {

// The platform's unpacked date-and-time record.
struct TDosDateTime {
    std::uint8_t HOUR = 0, MIN = 0, SEC = 0, HUNDREDTHS = 0;
    std::uint8_t DAY = 0, MONTH = 0;
    std::uint16_t YEAR = 0;
    std::int16_t TIMEZONE = 0;
    std::uint8_t WEEKDAY = 0;
};

TDosDateTime unpack_dos_date(std::uint32_t DOSDATE);
// Years before 1980 give 0 in the year bits; fields are masked to their bits.
std::uint32_t pack_dos_date(const TDosDateTime& dt);
std::uint32_t pack_dos_date(unsigned year, unsigned month, unsigned day, unsigned hour,
                            unsigned min, unsigned sec);
// The current local moment as a DOS date stamp.
std::uint32_t dos_date_now();

// "07" for 7, "00" for 100: the last two decimal digits.
std::string two_digits(unsigned v);
// The number written as two decimal digits at `at` in `s`; -1 when the two
// characters are not both digits or lie outside the text.
int parse_two_digits(std::string_view s, std::size_t at);
// "Jan".."Dec" for 1..12, "???" for anything else.
const char* month_abbrev(unsigned month);
// 1..12 for "Jan".."Dec" in any case, 0 when the text is no month.
unsigned month_from_abbrev(const char* text);

}  // namespace quilt

namespace quilt {
// The design's name for dos_date_now().
inline std::uint32_t GETDOSDATE() { return dos_date_now(); }
}  // namespace quilt
