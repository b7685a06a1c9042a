#include "app/linecheck.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <string>

#include "util/bytescan.h"
#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

namespace {

// --- Text helpers. Lines are checked without copying them: words compare
// upper-cased on the fly, and only a reported text is built as a string.

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether `text`, upper-cased (letters a..z only), equals `word`.
bool iequals(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (upper(text[i]) != word[i]) return false;
    }
    return true;
}

// The value of a text of one or more decimal digits and nothing else,
// limited to `limit + 1` so that it cannot overflow; nullopt for any other text.
std::optional<std::uint32_t> decimal(std::string_view s, std::uint32_t limit) {
    if (s.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
        if (value > limit) value = limit + 1;
    }
    return value;
}

// Takes the text up to `sep` off `rest` (the separator with it), or all of
// what remains; take_field takes the next comma-separated field.
inline std::string_view take_until(std::string_view& rest, char sep) {
    const std::size_t at = find_byte(rest, sep);
    const std::string_view part = rest.substr(0, at);
    rest.remove_prefix(at < rest.size() ? at + 1 : at);
    return part;
}

inline std::string_view take_field(std::string_view& rest) { return take_until(rest, ','); }

// A flag name of at most seven characters, upper-cased and packed with its
// length into one number, so that a table of names is searched by comparing
// numbers; 0 for an empty or longer name, which no table holds.
constexpr std::uint64_t name_key(std::string_view name) {
    if (name.empty() || name.size() > 7) return 0;
    std::uint64_t key = name.size();
    for (char c : name) {
        const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        key = (key << 8) | static_cast<unsigned char>(u);
    }
    return key;
}

// A table of name keys searched by one multiplication: a multiplier is
// chosen while compiling so that every key of the table lands in a slot of
// its own, and a lookup compares the one key in its slot.
template <std::size_t N>
class TKeyTable {
public:
    explicit constexpr TKeyTable(const std::array<std::uint64_t, N>& keys) {
        for (std::uint64_t m = 0x9E3779B97F4A7C15ull;; m += 0x2545F4914F6CDD1Eull) {
            multiplier_ = m | 1u;
            slot_key_ = {};
            slot_index_ = {};
            bool clash = false;
            for (std::size_t i = 0; i < N && !clash; ++i) {
                const std::size_t at = slot(keys[i]);
                if (slot_key_[at] != 0) clash = true;
                slot_key_[at] = keys[i];
                slot_index_[at] = static_cast<std::uint8_t>(i);
            }
            if (!clash) return;
        }
    }
    // The place of `key` in the table, or -1; key 0 is never found.
    constexpr int find(std::uint64_t key) const {
        const std::size_t at = slot(key);
        return key != 0 && slot_key_[at] == key ? slot_index_[at] : -1;
    }

private:
    static constexpr std::size_t k_slots = 512;
    constexpr std::size_t slot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * multiplier_) >> 55);
    }
    std::uint64_t multiplier_ = 0;
    std::array<std::uint64_t, k_slots> slot_key_{};
    std::array<std::uint8_t, k_slots> slot_index_{};
};

// --- Line kinds.

enum TLineType : std::uint8_t {
    LT_NODE,  // empty keyword
    LT_ZONE,
    LT_REGION,
    LT_HOST,
    LT_HUB,
    LT_PVT,
    LT_HOLD,
    LT_DOWN,
    LT_INVALID,
};

constexpr std::array<std::string_view, 7> k_type_keywords = {
    "ZONE", "REGION", "HOST", "HUB", "PVT", "HOLD", "DOWN",
};

TLineType line_type(std::string_view field) {
    if (field.empty()) return LT_NODE;
    for (std::size_t i = 0; i < k_type_keywords.size(); ++i) {
        if (iequals(field, k_type_keywords[i])) return static_cast<TLineType>(LT_ZONE + i);
    }
    return LT_INVALID;
}

TEntryKind entry_kind(TLineType type) {
    switch (type) {
    case LT_ZONE: return ENTRY_ZONE;
    case LT_REGION: return ENTRY_REGION;
    case LT_HOST: return ENTRY_HOST;
    case LT_HUB: return ENTRY_HUB;
    default: return ENTRY_NONE;
    }
}

// The type field; code 1 when it names no keyword.
TLineType check_type(std::string_view field, const MarkFn& mark) {
    const TLineType type = line_type(field);
    if (type == LT_INVALID) mark(CHK_INVALID_TYPE, UPSTR(field));
    return type;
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

// A comment line: the character after ';' names its kind. A lone ';' is a
// comment without a kind, like "; " with the blank stripped, and passes.
void check_comment(std::string_view line, const MarkFn& mark) {
    if (line.size() >= 2 && !is_comment_type(line[1])) mark(CHK_INVALID_COMMENT, line.substr(1, 1));
}

void check_names(std::string_view& rest, const MarkFn& mark) {
    if (take_field(rest).empty()) mark(CHK_EMPTY_SYSTEMNAME, "");
    if (take_field(rest).empty()) mark(CHK_EMPTY_LOCATION, "");
    if (take_field(rest).empty()) mark(CHK_EMPTY_SYSOP, "");
}

// Whether the coordinator accepts the flag by name through ALLOWFLAGS.
bool allowed_by_config(std::string_view flag, std::span<const std::string> allow) {
    const std::string_view name = flag.substr(0, flag.find(':'));
    return std::any_of(allow.begin(), allow.end(),
                       [&](const std::string& word) { return iequals(name, word); });
}

// --- The classic rules.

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

constexpr TKeyTable<CFLAGS.size()> k_cflag_table([] {
    std::array<std::uint64_t, CFLAGS.size()> keys{};
    for (std::size_t i = 0; i < CFLAGS.size(); ++i) keys[i] = name_key(CFLAGS[i]);
    return keys;
}());

constexpr auto k_phone_chars = [] {
    std::array<bool, 256> in{};
    for (char c : CPHONECHARS) in[static_cast<unsigned char>(c)] = true;
    return in;
}();

bool is_classic_phone(std::string_view phone) {
    for (char c : phone) {
        if (!k_phone_chars[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

bool is_classic_flag(std::string_view flag) { return k_cflag_table.find(name_key(flag)) >= 0; }

constexpr std::array<std::uint16_t, 4> k_classic_baud = {300, 1200, 2400, 9600};

void check_classic_flags(std::string_view rest, std::span<const std::string> allow,
                         const MarkFn& mark) {
    // A comma that ends the line leaves nothing behind and so starts no flag.
    while (!rest.empty()) {
        const std::string_view flag = take_field(rest);
        if (flag.empty()) {
            mark(CHK_EMPTY_FLAG, "");
        } else if (iequals(flag, "U")) {
            return;  // everything after "U" is a user flag and is not checked
        } else if (upper(flag[0]) == 'G' || upper(flag[0]) == 'U') {
            // gateway and user flags pass whatever follows
        } else if (!is_classic_flag(flag) && !allowed_by_config(flag, allow)) {
            mark(CHK_INVALID_FLAG, UPSTR(flag));
        }
    }
}

// Whether a field that reads as a number names a value from 0 to 65535,
// before any wrapping.
bool fits_16_bits(std::string_view field) {
    std::string_view digits = field;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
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
    if (base == 16) return digits.size() <= 4;
    const auto value = decimal(digits, 65535);
    return value && *value <= 65535;
}

void check_classic_line(std::string_view rest, const TLineRules& rules, const MarkFn& mark) {
    const bool is_pvt = check_type(take_field(rest), mark) == LT_PVT;

    const std::string_view number = take_field(rest);
    if (number.empty())
        mark(CHK_EMPTY_ADDRESS, "");
    else if (!parse_number(number))
        mark(CHK_INVALID_ADDRESS, number);

    check_names(rest, mark);

    // A private node has no published number; whatever stands there passes.
    const std::string_view phone = take_field(rest);
    if (!is_pvt) {
        if (phone.empty())
            mark(CHK_EMPTY_PHONE, "");
        else if (!is_classic_phone(phone))
            mark(CHK_INVALID_PHONE, UPSTR(phone));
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
            rules.baud.empty() ? std::span<const std::uint16_t>(k_classic_baud) : rules.baud;
        if (!fits_16_bits(rate_field) ||
            std::find(allowed.begin(), allowed.end(), rate) == allowed.end())
            mark(CHK_INVALID_BAUD, rate_field);
    }

    check_classic_flags(rest, rules.allow_flags, mark);
}

// --- The current standard: payload forms of the flags.

// A port: 1 to 65535.
bool is_port(std::string_view s) {
    const auto value = decimal(s, 65535);
    return value && *value >= 1 && *value <= 65535;
}

// A dotted IPv4 address: four decimal parts, each 0 to 255.
bool is_ipv4(std::string_view s) {
    if (std::count(s.begin(), s.end(), '.') != 3) return false;
    for (int part = 0; part < 4; ++part) {
        const std::string_view piece = take_until(s, '.');
        const auto value = decimal(piece, 255);
        if (piece.size() > 3 || !value || *value > 255) return false;
    }
    return true;
}

bool is_hex(char c) { return is_digit(c) || (upper(c) >= 'A' && upper(c) <= 'F'); }

// An IPv6 address in text form, without brackets: eight groups of one to
// four hex digits, one run of them shortened to "::", the last two groups
// possibly written as a dotted IPv4 address.
bool is_ipv6(std::string_view s) {
    const auto gap = s.find("::");
    if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos)
        return false;
    // Counts the groups of one side of the gap; false on a malformed group.
    const auto groups = [](std::string_view side, bool may_end_in_ipv4, int& count) {
        if (side.empty()) return true;
        while (true) {
            const auto colon = side.find(':');
            const std::string_view group = side.substr(0, colon);
            const bool final_group = colon == std::string_view::npos;
            if (final_group && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
                count += 2;
                return is_ipv4(group);
            }
            if (group.empty() || group.size() > 4 ||
                !std::all_of(group.begin(), group.end(), is_hex))
                return false;
            ++count;
            if (final_group) return true;
            side.remove_prefix(colon + 1);
        }
    };
    int count = 0;
    if (gap == std::string_view::npos) return groups(s, true, count) && count == 8;
    const std::string_view head = s.substr(0, gap);
    const std::string_view tail = s.substr(gap + 2);
    return groups(head, false, count) && groups(tail, true, count) && count <= 7;
}

// A host name: labels of letters, digits and '-' (not at either end of a
// label), 1 to 63 characters each, at least two of them separated by dots,
// at most 253 characters; the last label is not all digits.
bool is_host_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    int labels = 0;
    bool last_numeric = false;
    while (true) {
        const bool final_label = s.find('.') == std::string_view::npos;
        const std::string_view label = take_until(s, '.');
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        last_numeric = true;
        for (char c : label) {
            if (!is_letter(c) && !is_digit(c) && c != '-') return false;
            if (!is_digit(c)) last_numeric = false;
        }
        ++labels;
        if (final_label) break;
    }
    return labels >= 2 && !last_numeric;
}

// An Internet address: a host name, a dotted IPv4 address, or an IPv6
// address in square brackets.
bool is_address(std::string_view s) {
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
        return is_ipv6(s.substr(1, s.size() - 2));
    if (s.find_first_not_of("0123456789.") == std::string_view::npos) return is_ipv4(s);
    return is_host_name(s);
}

// The payload of an IP protocol flag: an address, a port, or an address and
// a port separated by ':'.
bool is_ip_payload(std::string_view s) {
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = s.substr(close + 1);
        return is_address(s.substr(0, close + 1)) &&
               (after.empty() || (after.front() == ':' && is_port(after.substr(1))));
    }
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return is_port(s) || is_address(s);
    return is_address(s.substr(0, colon)) && is_port(s.substr(colon + 1));
}

// An e-mail address: a local part of letters, digits and the characters
// allowed in an unquoted one, in dot-separated pieces, '@' and a host name.
bool is_email(std::string_view s) {
    const auto at = s.find('@');
    if (at == std::string_view::npos || at == 0 || at > 64) return false;
    const std::string_view local = s.substr(0, at);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return false;
    constexpr std::string_view specials = "!#$%&'*+-/=?^_`{|}~.";
    for (char c : local) {
        if (!is_letter(c) && !is_digit(c) && specials.find(c) == std::string_view::npos)
            return false;
    }
    return is_host_name(s.substr(at + 1));
}

// A mail period: "#nn" or "!nn", nn an hour 00 to 23, several strung together.
bool is_mail_period(std::string_view s) {
    if (s.empty() || s.size() % 3 != 0) return false;
    for (std::size_t i = 0; i < s.size(); i += 3) {
        if (s[i] != '#' && s[i] != '!') return false;
        const auto hour = decimal(s.substr(i + 1, 2), 99);
        if (!hour || *hour > 23) return false;
    }
    return true;
}

// An online time "Tyz": y and z each a letter A..X (on the hour) or a..x
// (half past). Only the T may be of either case.
bool is_online_time(std::string_view s) {
    const auto hour_letter = [](char c) {
        return (c >= 'A' && c <= 'X') || (c >= 'a' && c <= 'x');
    };
    return s.size() == 3 && upper(s[0]) == 'T' && hour_letter(s[1]) && hour_letter(s[2]);
}

// What may follow a flag's name.
enum TPayload : std::uint8_t {
    PL_NONE,        // bare only
    PL_IP,          // bare, address, port or address:port
    PL_ADDRESS,     // an address, required
    PL_EMAIL_OPT,   // bare or an e-mail address
    PL_EMAIL,       // an e-mail address, required
};

struct TFlagForm {
    std::string_view name;
    TPayload payload;
};

// The flags of the standard, by name, with what may follow them. V21, V33
// and MAX were withdrawn but still stand in older lists.
constexpr TFlagForm k_standard_flags[] = {
    {"CM", PL_NONE},    {"MO", PL_NONE},     {"LO", PL_NONE},     {"MN", PL_NONE},
    {"ICM", PL_NONE},   {"V22", PL_NONE},    {"V29", PL_NONE},    {"V32", PL_NONE},
    {"V32B", PL_NONE},  {"V34", PL_NONE},    {"V90C", PL_NONE},   {"V90S", PL_NONE},
    {"V32T", PL_NONE},  {"VFC", PL_NONE},    {"HST", PL_NONE},    {"H14", PL_NONE},
    {"H16", PL_NONE},   {"X2C", PL_NONE},    {"X2S", PL_NONE},    {"ZYX", PL_NONE},
    {"Z19", PL_NONE},   {"H96", PL_NONE},    {"PEP", PL_NONE},    {"CSP", PL_NONE},
    {"V21", PL_NONE},   {"V33", PL_NONE},    {"MAX", PL_NONE},    {"MNP", PL_NONE},
    {"V42", PL_NONE},   {"V42B", PL_NONE},   {"XA", PL_NONE},     {"XB", PL_NONE},
    {"XC", PL_NONE},    {"XP", PL_NONE},     {"XR", PL_NONE},     {"XW", PL_NONE},
    {"XX", PL_NONE},    {"GUUCP", PL_NONE},  {"V110L", PL_NONE},  {"V110H", PL_NONE},
    {"V120L", PL_NONE}, {"V120H", PL_NONE},  {"X75", PL_NONE},    {"ISDN", PL_NONE},
    {"IBN", PL_IP},     {"IFC", PL_IP},      {"IFT", PL_IP},      {"ITN", PL_IP},
    {"IVM", PL_IP},     {"IP", PL_IP},       {"INA", PL_ADDRESS}, {"INO4", PL_NONE},
    {"ITX", PL_EMAIL_OPT}, {"IUC", PL_EMAIL_OPT}, {"IMI", PL_EMAIL_OPT}, {"ISE", PL_EMAIL_OPT},
    {"EVY", PL_EMAIL_OPT}, {"EMA", PL_EMAIL_OPT}, {"IEM", PL_EMAIL},   {"PING", PL_NONE},
};

// Whether one flag (not empty, not a user flag) has a form of the standard.
constexpr TKeyTable<std::size(k_standard_flags)> k_standard_flag_table([] {
    std::array<std::uint64_t, std::size(k_standard_flags)> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = name_key(k_standard_flags[i].name);
    return keys;
}());

bool is_standard_flag(std::string_view flag) {
    if (flag[0] == '#' || flag[0] == '!') return is_mail_period(flag);
    std::string_view name = flag;
    std::string_view payload;
    const std::size_t colon = find_byte(flag, ':');
    const bool bare = colon == flag.size();
    if (!bare) {
        name = flag.substr(0, colon);
        payload = flag.substr(colon + 1);
    }
    // No name of the table has the form of an online time, so the table may
    // be asked first.
    const int found = k_standard_flag_table.find(name_key(name));
    if (found < 0) return is_online_time(flag);
    {
        const TFlagForm& form = k_standard_flags[static_cast<std::size_t>(found)];
        switch (form.payload) {
        case PL_NONE: return bare;
        case PL_IP: return bare || is_ip_payload(payload);
        case PL_ADDRESS: return !bare && is_address(payload);
        case PL_EMAIL_OPT: return bare || is_email(payload);
        case PL_EMAIL: return !bare && is_email(payload);
        }
    }
    return false;
}

void check_standard_flags(std::string_view rest, std::span<const std::string> allow,
                          const MarkFn& mark) {
    while (!rest.empty()) {
        const std::string_view flag = take_field(rest);
        if (flag.empty()) {
            mark(CHK_EMPTY_FLAG, "");
        } else if (upper(flag[0]) == 'U') {
            // "U" and the old form "UXXX" begin the user flags, which run to
            // the end of the line and are not checked.
            return;
        } else if (!is_standard_flag(flag) && !allowed_by_config(flag, allow)) {
            mark(CHK_INVALID_FLAG, flag);
        }
    }
}

// --- The current standard: the fields of a data line.

constexpr std::array<std::uint16_t, 10> k_standard_baud = {300,  1200,  2400,  4800,  9600,
                                                          14400, 16800, 19200, 28800, 33600};
constexpr std::uint16_t k_max_number = 32767;

// Digits and dashes, at least two parts, none empty.
// One pass without branches per character: a character that is neither, a
// dash at either end or two dashes in a row make it fail. A number of up to
// sixteen characters, nearly all of them, is checked sixteen bytes at once.
bool is_phone_number(std::string_view s) {
#if defined(__SSE2__)
    if (!s.empty() && s.size() <= 16) {
        alignas(16) char bytes[16] = {};
        std::memcpy(bytes, s.data(), s.size());
        const __m128i chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
        // c - '0' below 10, compared as signed bytes shifted by 0x80.
        const __m128i shifted = _mm_add_epi8(_mm_sub_epi8(chunk, _mm_set1_epi8('0')),
                                             _mm_set1_epi8(static_cast<char>(0x80)));
        const auto digits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(10 - 128)))));
        const auto dashes = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('-'))));
        const unsigned all = (1u << s.size()) - 1;
        const unsigned last = 1u << (s.size() - 1);
        return ((digits | dashes) & all) == all && (dashes & all) != 0 && (dashes & 1u) == 0 &&
               (dashes & last) == 0 && (dashes & (dashes >> 1) & all) == 0;
    }
#endif
    bool bad = false;
    bool prev_dash = true;  // no dash may come first
    int dashes = 0;
    for (char c : s) {
        const bool dash = c == '-';
        bad |= !dash && !is_digit(c);
        bad |= dash && prev_dash;
        dashes += dash ? 1 : 0;
        prev_dash = dash;
    }
    return !bad && !prev_dash && dashes >= 1;
}

// The type and number of a data line, as far as they are valid.
struct TLineHead {
    TLineType type = LT_INVALID;
    bool has_number = false;
    std::uint16_t number = 0;
    std::string_view number_field;
};

// Checks a data line by the current standard; `after_number` runs right after
// the number check, so that findings about the number follow it in order.
template <class AfterNumber>
void check_standard_line(std::string_view rest, const TLineRules& rules, const MarkFn& mark,
                         AfterNumber&& after_number) {
    TLineHead head;
    head.type = check_type(take_field(rest), mark);

    head.number_field = take_field(rest);
    if (head.number_field.empty()) {
        mark(CHK_EMPTY_ADDRESS, "");
    } else if (const auto value = decimal(head.number_field, k_max_number);
               !value || *value == 0 || *value > k_max_number) {
        mark(CHK_INVALID_ADDRESS, head.number_field);
    } else {
        head.has_number = true;
        head.number = static_cast<std::uint16_t>(*value);
    }
    after_number(head);

    check_names(rest, mark);

    const std::string_view phone = take_field(rest);
    if (phone.empty())
        mark(CHK_EMPTY_PHONE, "");
    else if (phone != "-Unpublished-" && !is_phone_number(phone))
        mark(CHK_INVALID_PHONE, phone);

    const std::string_view rate_field = take_field(rest);
    if (rate_field.empty()) {
        mark(CHK_EMPTY_BAUD, "");
    } else {
        const std::span<const std::uint16_t> allowed =
            rules.baud.empty() ? std::span<const std::uint16_t>(k_standard_baud) : rules.baud;
        const auto rate = decimal(rate_field, 65535);
        if (!rate || *rate > 65535 ||
            std::find(allowed.begin(), allowed.end(), *rate) == allowed.end())
            mark(CHK_INVALID_BAUD, rate_field);
    }

    check_standard_flags(rest, rules.allow_flags, mark);
}

// Checks one line by the current standard; `after_number` sees the type and
// number of a data line.
template <class AfterNumber>
void check_standard(std::string_view line, const TLineRules& rules, const MarkFn& mark,
                    AfterNumber&& after_number) {
    if (line.empty()) {
        mark(CHK_EMPTY_LINE, "");
        return;
    }
    if (line[0] == '\x1a') {
        mark(CHK_EOF_CHAR, "");
        return;
    }
    if (line[0] == ';')
        check_comment(line, mark);
    else
        check_standard_line(line, rules, mark, after_number);
    if (line.size() > k_max_line_length) mark(CHK_LONG_LINE, "");
}

std::string_view entry_keyword(TEntryKind kind) {
    switch (kind) {
    case ENTRY_ZONE: return "Zone";
    case ENTRY_REGION: return "Region";
    case ENTRY_HOST: return "Host";
    case ENTRY_HUB: return "Hub";
    default: return "";
    }
}

}  // namespace

TUpdateCheck::TUpdateCheck(const TLineRules& rules, TPartEntry first)
    : rules_(rules), first_(first) {}

void TUpdateCheck::check(std::string_view LINE, const MarkFn& mark) {
    if (rules_.standard == STD_CLASSIC) {
        // Every line that is neither empty, nor the end-of-file mark, nor a
        // comment is a data line.
        if (!LINE.empty() && LINE[0] != '\x1a' && LINE[0] != ';') seen_data_ = true;
        check_line(LINE, rules_, mark);
        return;
    }
    check_standard(LINE, rules_, mark, [&](const TLineHead& head) {
        const int scope = head.type == LT_ZONE                             ? 2
                          : head.type == LT_REGION || head.type == LT_HOST ? 1
                                                                           : 0;
        const bool usable = head.has_number && head.type != LT_INVALID;
        check_numbers(entry_kind(head.type), scope, usable ? head.number : 0, head.number_field,
                      mark);
    });
}

void TUpdateCheck::check_numbers(TEntryKind kind, int scope, std::uint16_t number,
                                 std::string_view field, const MarkFn& mark) {
    if (number != 0) {
        std::bitset<32768>& taken = scope == 2 ? zones_ : scope == 1 ? nets_ : nodes_;
        if (taken.test(number)) mark(CHK_DUPLICATE_NUMBER, field);
        taken.set(number);
    }
    // A Zone line opens a new zone, a Region or Host line a new net, even
    // when its number cannot be used.
    if (scope == 2) nets_.reset();
    if (scope >= 1) nodes_.reset();

    if (seen_data_) return;
    seen_data_ = true;
    if (first_.kind == ENTRY_NONE) return;
    if (kind != first_.kind || number == 0 || number != first_.number) report_expected(mark);
}

void TUpdateCheck::report_expected(const MarkFn& mark) const {
    std::string entry(entry_keyword(first_.kind));
    entry += ',';
    entry += INTTOSTR(first_.number);
    mark(CHK_EXPECTED_ENTRY, entry);
}

void TUpdateCheck::finish(const MarkFn& mark) {
    if (seen_data_) return;
    // Nothing to take into the segment: the part would vanish from it. That
    // the part's own entry is missing too goes without saying.
    seen_data_ = true;
    mark(CHK_NO_ENTRY, "");
}

void PARSELINE(std::string_view LINE, std::span<const std::uint16_t> baud, const MarkFn& mark) {
    TLineRules rules;
    rules.baud = baud;
    check_line(LINE, rules, mark);
}

void check_line(std::string_view LINE, const TLineRules& rules, const MarkFn& mark) {
    if (rules.standard != STD_CLASSIC) {
        check_standard(LINE, rules, mark, [](const TLineHead&) {});
        return;
    }
    if (LINE.empty()) {
        mark(CHK_EMPTY_LINE, "");
        return;
    }
    if (LINE[0] == '\x1a') {
        mark(CHK_EOF_CHAR, "");
        return;
    }
    if (LINE[0] == ';') {
        check_comment(LINE, mark);
        return;
    }
    check_classic_line(LINE, rules, mark);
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
    case CHK_DUPLICATE_NUMBER: return quoted("Error: Duplicate number: ");
    case CHK_EXPECTED_ENTRY: return quoted("Error: Expected ");
    case CHK_EMPTY_SYSTEMNAME: return "Warning: Empty systemname";
    case CHK_EMPTY_LOCATION: return "Warning: Empty location";
    case CHK_EMPTY_SYSOP: return "Warning: Empty SysOp-name";
    case CHK_INVALID_COMMENT: return quoted("Warning: Invalid comment-type: ");
    case CHK_EMPTY_LINE: return "Warning: empty line";
    case CHK_EOF_CHAR: return "Warning: EOF-character (#26/#$19) found";
    case CHK_LONG_LINE: return "Warning: Line longer than 157 characters";
    case CHK_UPDATE_TOO_LARGE: return "Error: Update larger than 16 MiB, not read beyond that";
    case CHK_NO_ENTRY: return "Error: Update holds no entry line";
    default:
        return quoted("Error: unknown error #" + INTTOSTR(ERROR) + ": ") +
               ". Please contact author!";
    }
}

bool drop_utf8_bom(std::string& first_line) {
    if (first_line.compare(0, 3, "\xEF\xBB\xBF") != 0) return false;
    first_line.erase(0, 3);
    return true;
}

}  // namespace quilt
