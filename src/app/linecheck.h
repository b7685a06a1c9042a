#pragma once
// The nodelist line check: classifies one line of an update and reports every
// finding, in field order, as a check code with the text the receipt quotes.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quilt {

// Check codes: 1..9 errors, 0x81..0x86 warnings.
enum : std::uint8_t {
    CHK_INVALID_TYPE = 1,
    CHK_EMPTY_ADDRESS = 2,
    CHK_INVALID_ADDRESS = 3,
    CHK_EMPTY_PHONE = 4,
    CHK_INVALID_PHONE = 5,
    CHK_EMPTY_BAUD = 6,
    CHK_INVALID_BAUD = 7,
    CHK_EMPTY_FLAG = 8,
    CHK_INVALID_FLAG = 9,
    CHK_EMPTY_SYSTEMNAME = 0x81,
    CHK_EMPTY_LOCATION = 0x82,
    CHK_EMPTY_SYSOP = 0x83,
    CHK_INVALID_COMMENT = 0x84,
    CHK_EMPTY_LINE = 0x85,
    CHK_EOF_CHAR = 0x86,
};

inline bool is_warning(std::uint8_t code) { return (code & 0x80) != 0; }

// Receives one finding: its check code and ERRSTR.
using MarkFn = std::function<void(std::uint8_t ERROR, std::string_view ERRSTR)>;

// Checks one line (at most 255 characters, line end removed). `baud` holds
// the allowed rates; when empty, 300, 1200, 2400 and 9600 are allowed.
void PARSELINE(std::string_view LINE, std::span<const std::uint16_t> baud, const MarkFn& mark);

// The receipt text of a finding, e.g. Error: Invalid flag: "XYZ".
std::string finding_text(std::uint8_t ERROR, std::string_view ERRSTR);

}  // namespace quilt
