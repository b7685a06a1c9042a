#pragma once
// String helpers of the message base layer, and the lenient number reading
// used everywhere a number is read from configuration or text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/dosdate.h"

namespace quilt {

// Lenient number: blanks (space, tab) around it are ignored; "$" followed by
// one or more hex digits, or an optional "-" followed by one or more decimal
// digits. Anything else (inner blanks, "$" or "-" alone, the empty text) is
// not a number. The value wraps modulo 2^32; a negative value is its two's
// complement.
std::optional<std::uint32_t> parse_number(std::string_view s);
// parse_number, with 0 for a text that is not a number.
inline std::uint32_t number_or_zero(std::string_view s) { return parse_number(s).value_or(0); }

char LOCASE(char CHR);
std::string UPPER(std::string_view S);
std::string STRIPLEAD(std::string_view ST, char CH);
std::string STRIPTRAIL(std::string_view ST, char CH);
std::string STRIPBOTH(std::string_view ST, char CH);
std::string PADLEFT(std::string_view ST, char CH, std::size_t L);
std::string PADRIGHT(std::string_view ST, char CH, std::size_t L);
std::string LONG2STR(std::int32_t NUMBER);
std::int32_t STR2LONG(std::string_view ST);
std::string EXTRACTWORD(std::string_view STR, std::size_t N);
std::size_t POSLASTCHAR(char CH, std::string_view ST);
std::string AZ2STR(const char* STR, std::size_t MAXLEN);
void STR2AZ(std::string_view STR, std::size_t MAXLEN, char* AZSTR);
std::string MONTHSTR(std::uint16_t MONTHNO);

std::string FORMATTEDDATE(const TDosDateTime& DT, std::string_view MASK);
std::string DATESTR(std::uint32_t DOSDATE);
std::string TIMESTR(std::uint32_t DOSDATE);

}  // namespace quilt
