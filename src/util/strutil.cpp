// String helpers of the message base layer and the lenient number reading.
#include "util/strutil.h"

#include <cstring>

namespace quilt {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Digits are added with unsigned arithmetic, so overflow wraps instead of failing: "$12C" gives
// 300 and "-1" gives 0 minus 1, that is 4294967295.
std::optional<std::uint32_t> parse_number(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t value = 0;
    // The hex form takes no sign: in "$-1" the '-' is no hex digit, so the text is not a number.
    if (s.front() == '$') {
        s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
        for (char c : s) {
            int d = hex_value(c);
            if (d < 0) return std::nullopt;
            value = value * 16u + static_cast<std::uint32_t>(d);
        }
        return value;
    }
    bool negative = false;
    if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return negative ? 0u - value : value;
}

char LOCASE(char CHR) { return (CHR >= 'A' && CHR <= 'Z') ? static_cast<char>(CHR - 'A' + 'a') : CHR; }

// Only a-z and the three umlaut bytes change, and the length stays the same, so a position found
// in the result is valid in the input, which FORMATTEDDATE relies on.
std::string UPPER(std::string_view S) {
    std::string out(S);
    for (char& c : out) {
        auto b = static_cast<unsigned char>(c);
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (b == 0x84) c = static_cast<char>(0x8E);  // a-umlaut
        else if (b == 0x94) c = static_cast<char>(0x99);  // o-umlaut
        else if (b == 0x81) c = static_cast<char>(0x9A);  // u-umlaut
    }
    return out;
}

std::string STRIPLEAD(std::string_view ST, char CH) {
    std::size_t i = 0;
    while (i < ST.size() && ST[i] == CH) ++i;
    return std::string(ST.substr(i));
}

std::string STRIPTRAIL(std::string_view ST, char CH) {
    std::size_t n = ST.size();
    while (n > 0 && ST[n - 1] == CH) --n;
    return std::string(ST.substr(0, n));
}

std::string STRIPBOTH(std::string_view ST, char CH) { return STRIPTRAIL(STRIPLEAD(ST, CH), CH); }

// The result is always exactly L long, and a longer text is cut to its first L characters: ("7",
// '0', 3) gives "007" and ("12345", '0', 3) gives "123".
std::string PADLEFT(std::string_view ST, char CH, std::size_t L) {
    if (ST.size() < L) return std::string(L - ST.size(), CH) + std::string(ST);
    return std::string(ST.substr(0, L));
}

std::string PADRIGHT(std::string_view ST, char CH, std::size_t L) {
    if (ST.size() < L) return std::string(ST) + std::string(L - ST.size(), CH);
    return std::string(ST.substr(0, L));
}

std::string LONG2STR(std::int32_t NUMBER) { return std::to_string(NUMBER); }

// A text that is not a number gives 0, so "abc" and "0" read the same.
std::int32_t STR2LONG(std::string_view ST) { return static_cast<std::int32_t>(number_or_zero(ST)); }

// Words are split at blanks, tabs and semicolons and counted from 1; an N of 0 or one past the
// last word gives an empty text. A word right after a ';' comes back with that ';' in front: "a;b"
// with N=2 gives ";b".
std::string EXTRACTWORD(std::string_view STR, std::size_t N) {
    auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == ';'; };
    std::size_t i = 0, count = 0;
    while (i < STR.size()) {
        while (i < STR.size() && is_sep(STR[i])) ++i;
        if (i >= STR.size()) break;
        std::size_t start = i;
        while (i < STR.size() && !is_sep(STR[i])) ++i;
        if (++count == N) {
            std::string word(STR.substr(start, i - start));
            if (start > 0 && STR[start - 1] == ';') word.insert(word.begin(), ';');
            return word;
        }
    }
    return {};
}

// The position counts from 1, so 0 means the character is absent: '/' in "a/b" gives 2.
std::size_t POSLASTCHAR(char CH, std::string_view ST) {
    std::size_t pos = ST.rfind(CH);
    return pos == std::string_view::npos ? 0 : pos + 1;
}

std::string AZ2STR(const char* STR, std::size_t MAXLEN) {
    std::size_t n = 0;
    while (n < MAXLEN && STR[n] != '\0') ++n;
    return std::string(STR, n);
}

// At most MAXLEN bytes are written, the closing zero included, so a text of MAXLEN or more bytes
// keeps MAXLEN-1 of them; AZSTR must have room for MAXLEN bytes.
void STR2AZ(std::string_view STR, std::size_t MAXLEN, char* AZSTR) {
    if (MAXLEN == 0) return;
    std::size_t n = STR.size() < MAXLEN ? STR.size() : MAXLEN - 1;
    std::memcpy(AZSTR, STR.data(), n);
    AZSTR[n] = '\0';
}

std::string MONTHSTR(std::uint16_t MONTHNO) { return month_abbrev(MONTHNO); }

// Tokens are looked for in an upper-cased copy, so the mask is case-blind, but the texts are
// written into the mask as given. Only the first occurrence of each token is replaced, and a text
// that would run past the end of the mask is cut there.
std::string FORMATTEDDATE(const TDosDateTime& DT, std::string_view MASK) {
    std::string out(MASK);
    const std::string upper = UPPER(MASK);
    std::string year = PADLEFT(std::to_string(DT.YEAR), '0', 4);
    // Without "YYYY" only the last two digits of the year are kept, written over the first "YY":
    // with the mask "DD-MM-YY" and the year 2024, "YY" becomes "24".
    if (upper.find("YYYY") == std::string::npos) year = year.substr(2, 2);
    std::string hour = std::to_string(DT.HOUR);
    // Unlike the other fields, the hour is padded with a blank, not a zero: 7 becomes " 7".
    if (hour.size() < 2) hour = " " + hour;
    const struct {
        const char* token;
        std::string text;
    } fields[] = {
        {"DD", two_digits(DT.DAY)},   {"YY", year},
        {"MM", two_digits(DT.MONTH)}, {"HH", hour},
        {"SS", two_digits(DT.SEC)},   {"II", two_digits(DT.MIN)},
        {"NNN", MONTHSTR(DT.MONTH)},
    };
    for (const auto& f : fields) {
        std::size_t pos = upper.find(f.token);
        if (pos == std::string::npos) continue;
        for (std::size_t i = 0; i < f.text.size() && pos + i < out.size(); ++i) {
            out[pos + i] = f.text[i];
        }
    }
    return out;
}

std::string DATESTR(std::uint32_t DOSDATE) {
    TDosDateTime dt = unpack_dos_date(DOSDATE);
    return two_digits(dt.MONTH) + "-" + two_digits(dt.DAY) + "-" + two_digits(dt.YEAR % 100);
}

std::string TIMESTR(std::uint32_t DOSDATE) {
    TDosDateTime dt = unpack_dos_date(DOSDATE);
    return two_digits(dt.HOUR) + ":" + two_digits(dt.MIN) + ":" + two_digits(dt.SEC);
}

}  // namespace quilt
