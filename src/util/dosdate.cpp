/*
 * Converts between 32-bit DOS date stamps and unpacked date fields, with the time in the low word
 * and the date in the high word, and supplies the two-digit and three-letter month texts built
 * around those stamps. Packing masks every field to its bit width, so out-of-range values wrap
 * rather than fail.
 */
#include "util/dosdate.h"

#include <cctype>

#include "util/generalp.h"

namespace quilt {

TDosDateTime unpack_dos_date(std::uint32_t DOSDATE) {
    TDosDateTime dt;
    // Seven year bits count years since 1980, so stamps cover 1980 through 2107.
    dt.YEAR = static_cast<std::uint16_t>(1980 + ((DOSDATE >> 25) & 0x7F));
    dt.MONTH = static_cast<std::uint8_t>((DOSDATE >> 21) & 0x0F);
    dt.DAY = static_cast<std::uint8_t>((DOSDATE >> 16) & 0x1F);
    dt.HOUR = static_cast<std::uint8_t>((DOSDATE >> 11) & 0x1F);
    dt.MIN = static_cast<std::uint8_t>((DOSDATE >> 5) & 0x3F);
    // Seconds are stored halved, so odd seconds are lost: 59 packs as 29 and unpacks as 58.
    dt.SEC = static_cast<std::uint8_t>((DOSDATE & 0x1F) * 2);
    return dt;
}

std::uint32_t pack_dos_date(unsigned year, unsigned month, unsigned day, unsigned hour,
                            unsigned min, unsigned sec) {
    // A year after 2107 wraps through the mask: 2108 packs as 0 and reads back as 1980.
    const std::uint32_t years = year >= 1980 ? (year - 1980u) & 0x7Fu : 0u;
    const std::uint32_t time_word = ((sec / 2u) & 0x1Fu) | ((min & 0x3Fu) << 5) | ((hour & 0x1Fu) << 11);
    const std::uint32_t date_word = (day & 0x1Fu) | ((month & 0x0Fu) << 5) | (years << 9);
    // For 2024-03-05 10:20:30 the date word is 5 + (3<<5) + (44<<9) = 22629 and the time word 15 +
    // (20<<5) + (10<<11) = 21135.
    return time_word | (date_word << 16);
}

std::uint32_t pack_dos_date(const TDosDateTime& dt) {
    return pack_dos_date(dt.YEAR, dt.MONTH, dt.DAY, dt.HOUR, dt.MIN, dt.SEC);
}

std::uint32_t dos_date_now() {
    const TDateTimeRec dt = current_moment();
    return pack_dos_date(dt.YEAR, dt.MONTH, dt.DAY, dt.HOUR, dt.MIN, dt.SEC);
}

std::string two_digits(unsigned v) {
    const unsigned n = v % 100;
    return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

int parse_two_digits(std::string_view s, std::size_t at) {
    if (at + 2 > s.size()) return -1;
    const char a = s[at], b = s[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

const char* month_abbrev(unsigned month) {
    return (month >= 1 && month <= 12) ? MONTHS3ENG[month] : "???";
}

unsigned month_from_abbrev(const char* text) {
    for (unsigned m = 1; m <= 12; ++m) {
        const char* name = MONTHS3ENG[m];
        unsigned i = 0;
        // Only the first three characters are compared, so "January" gives 1, while text that ends
        // within three characters gives 0.
        while (i < 3 && text[i] != '\0' &&
               std::tolower(static_cast<unsigned char>(text[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i])))
            ++i;
        if (i == 3) return m;
    }
    return 0;
}

}  // namespace quilt
