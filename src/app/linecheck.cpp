#include "app/linecheck.h"

#include <algorithm>
#include <array>

#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

namespace {

// Flags a node may carry besides the G... and U... flags.
constexpr std::array<std::string_view, 37> CFLAGS = {
    "CM",   "MO",  "LO",                                                  //
    "V21",  "V22", "V29", "V32", "V32B", "V33", "V34",                    //
    "H96",  "HST", "H14", "H16", "MAX",  "PEP", "CSP", "ZYX", "VFC",      //
    "V32T", "MNP", "V42", "V42B", "MN",                                   //
    "XA",   "XB",  "XC",  "XP",  "XR",   "XW",  "XX",                     //
    "#01",  "#02", "#03", "#09", "#18",  "#20",
};

// Characters a phone number may consist of.
constexpr std::string_view CPHONECHARS = "#*-.0123456789";

constexpr std::array<std::uint16_t, 4> default_baud = {300, 1200, 2400, 9600};

constexpr std::array<std::string_view, 7> type_keywords = {
    "ZONE", "REGION", "HOST", "HUB", "PVT", "HOLD", "DOWN",
};

// Takes the next comma-separated field off `rest`: the text up to the next
// comma (which is consumed with it), or all of what remains.
std::string_view take_field(std::string_view& rest) {
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) {
        std::string_view field = rest;
        rest = {};
        return field;
    }
    std::string_view field = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
    return field;
}

bool is_comment_type(char c) {
    switch (c) {
    case 'S': case 's': case 'U': case 'u': case 'F': case 'f':
    case 'A': case 'a': case 'E': case 'e': case ' ':
        return true;
    default:
        return false;
    }
}

void check_flags(std::string_view rest, const MarkFn& mark) {
    // A comma that ends the line leaves nothing behind and so starts no flag.
    while (!rest.empty()) {
        const std::string flag = UPSTR(take_field(rest));
        if (flag.empty()) {
            mark(CHK_EMPTY_FLAG, "");
        } else if (flag == "U") {
            return;  // everything after "U" is a user flag and is not checked
        } else if (flag[0] == 'G' || flag[0] == 'U') {
            // gateway and user flags pass whatever follows
        } else if (std::find(CFLAGS.begin(), CFLAGS.end(), flag) == CFLAGS.end()) {
            mark(CHK_INVALID_FLAG, flag);
        }
    }
}

// Whether a field that reads as a number names a value from 0 to 65535,
// before any wrapping.
bool fits_16_bits(std::string_view field) {
    std::size_t b = field.find_first_not_of(" \t");
    std::size_t e = field.find_last_not_of(" \t");
    std::string_view digits = field.substr(b, e - b + 1);
    unsigned base = 10;
    if (digits.front() == '-') {
        digits.remove_prefix(1);
        if (digits.find_first_not_of('0') != std::string_view::npos) return false;
    } else if (digits.front() == '$') {
        digits.remove_prefix(1);
        base = 16;
    }
    std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return true;
    digits.remove_prefix(first);
    if (digits.size() > (base == 16 ? 4u : 5u)) return false;
    return base == 16 || std::stoul(std::string(digits)) <= 65535;
}

void check_data_line(std::string_view rest, std::span<const std::uint16_t> baud,
                     const MarkFn& mark) {
    bool is_pvt = false;

    const std::string_view type = take_field(rest);
    if (!type.empty()) {
        const std::string up = UPSTR(type);
        if (std::find(type_keywords.begin(), type_keywords.end(), up) == type_keywords.end())
            mark(CHK_INVALID_TYPE, up);
        is_pvt = up == "PVT";
    }

    const std::string_view number = take_field(rest);
    if (number.empty())
        mark(CHK_EMPTY_ADDRESS, "");
    else if (!parse_number(number))
        mark(CHK_INVALID_ADDRESS, number);

    if (take_field(rest).empty()) mark(CHK_EMPTY_SYSTEMNAME, "");
    if (take_field(rest).empty()) mark(CHK_EMPTY_LOCATION, "");
    if (take_field(rest).empty()) mark(CHK_EMPTY_SYSOP, "");

    // A private node has no published number; whatever stands there passes.
    const std::string_view phone_field = take_field(rest);
    if (!is_pvt) {
        const std::string phone = UPSTR(phone_field);
        if (phone.empty())
            mark(CHK_EMPTY_PHONE, "");
        else if (phone.find_first_not_of(CPHONECHARS) != std::string::npos)
            mark(CHK_INVALID_PHONE, phone);
    }

    const std::string_view rate_field = take_field(rest);
    if (rate_field.empty()) {
        mark(CHK_EMPTY_BAUD, "");
    } else if (const auto value = parse_number(rate_field); !value) {
        mark(CHK_INVALID_BAUD, rate_field);
    } else {
        // A rate is a 16-bit value; a number outside 0..65535 would wrap onto
        // an allowed rate, so it is never allowed itself.
        const auto rate = static_cast<std::uint16_t>(*value);
        const std::span<const std::uint16_t> allowed =
            baud.empty() ? std::span<const std::uint16_t>(default_baud) : baud;
        if (!fits_16_bits(rate_field) ||
            std::find(allowed.begin(), allowed.end(), rate) == allowed.end())
            mark(CHK_INVALID_BAUD, rate_field);
    }

    check_flags(rest, mark);
}

}  // namespace

void PARSELINE(std::string_view LINE, std::span<const std::uint16_t> baud, const MarkFn& mark) {
    if (LINE.empty()) {
        mark(CHK_EMPTY_LINE, "");
        return;
    }
    if (LINE[0] == '\x1a') {
        mark(CHK_EOF_CHAR, "");
        return;
    }
    if (LINE[0] == ';') {
        // A lone ';' is a comment without a type, like "; " with the blank
        // stripped, and passes.
        if (LINE.size() >= 2 && !is_comment_type(LINE[1])) mark(CHK_INVALID_COMMENT, LINE.substr(1, 1));
        return;
    }
    check_data_line(LINE, baud, mark);
}

std::string finding_text(std::uint8_t ERROR, std::string_view ERRSTR) {
    const auto quoted = [&](std::string_view text) {
        std::string s(text);
        s += '"';
        s += ERRSTR;
        s += '"';
        return s;
    };
    switch (ERROR) {
    case CHK_INVALID_TYPE: return quoted("Error: Invalid type: ");
    case CHK_EMPTY_ADDRESS: return "Error: Empty address";
    case CHK_INVALID_ADDRESS: return quoted("Error: Invalid address: ");
    case CHK_EMPTY_PHONE: return "Error: Empty phonenumber";
    case CHK_INVALID_PHONE: return quoted("Error: Invalid phonenumber: ");
    case CHK_EMPTY_BAUD: return "Error: Empty baudrate";
    case CHK_INVALID_BAUD: return quoted("Error: Invalid baudrate: ");
    case CHK_EMPTY_FLAG: return "Error: Empty flag";
    case CHK_INVALID_FLAG: return quoted("Error: Invalid flag: ");
    case CHK_EMPTY_SYSTEMNAME: return "Warning: Empty systemname";
    case CHK_EMPTY_LOCATION: return "Warning: Empty location";
    case CHK_EMPTY_SYSOP: return "Warning: Empty SysOp-name";
    case CHK_INVALID_COMMENT: return quoted("Warning: Invalid comment-type: ");
    case CHK_EMPTY_LINE: return "Warning: empty line";
    case CHK_EOF_CHAR: return "Warning: EOF-character (#26/#$19) found";
    default:
        return quoted("Error: unknown error #" + INTTOSTR(ERROR) + ": ") +
               ". Please contact author!";
    }
}

}  // namespace quilt
