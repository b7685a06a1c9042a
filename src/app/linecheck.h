#pragma once
// The nodelist line check: classifies one line of an update and reports every
// finding, in field order, as a check code with the text the receipt quotes.
// Two rule sets: the classic one of the early nodelists, and the current
// nodelist standard (FTS-5000 with the flags of FTS-5001), which also checks
// the numbers of an update for duplicates and its first data line for the
// part's own entry.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quilt {

// Check codes: 1..11 errors, 0x81..0x87 warnings.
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
    CHK_DUPLICATE_NUMBER = 10,
    CHK_EXPECTED_ENTRY = 11,
    CHK_EMPTY_SYSTEMNAME = 0x81,
    CHK_EMPTY_LOCATION = 0x82,
    CHK_EMPTY_SYSOP = 0x83,
    CHK_INVALID_COMMENT = 0x84,
    CHK_EMPTY_LINE = 0x85,
    CHK_EOF_CHAR = 0x86,
    CHK_LONG_LINE = 0x87,
    // Findings about the update file as a whole, not one of its lines, both
    // errors: the file is larger than the check reads (which ends the
    // check), or it holds no entry line at all (only empty lines and
    // comments, or nothing).
    CHK_UPDATE_TOO_LARGE = 0x40,
    CHK_NO_ENTRY = 0x41,
};

inline bool is_warning(std::uint8_t code) { return (code & 0x80) != 0; }

// The rule set a segment's updates are checked by (segment key STANDARD).
enum TStandard : std::uint8_t {
    STD_CLASSIC = 0,  // the early rules: 37 flags, four speeds, any phone text on Pvt lines
    STD_FTS5000 = 1,  // the current nodelist standard
};

// The longest line the current standard allows, line end not counted.
inline constexpr std::size_t k_max_line_length = 157;

// The most of an update that is read (CHK_UPDATE_TOO_LARGE beyond it).
inline constexpr std::uint64_t k_max_update_bytes = std::uint64_t{16} * 1024 * 1024;

struct TLineRules {
    TStandard standard = STD_CLASSIC;
    // Allowed speeds. Empty: 300, 1200, 2400, 9600 under the classic rules,
    // the ten speeds of the standard under FTS5000.
    std::span<const std::uint16_t> baud;
    // Further flags the coordinator accepts, bare or with any payload: their
    // names in upper case (segment key ALLOWFLAGS).
    std::span<const std::string> allow_flags;
};

// The keyword of an administrative entry, and of the entry that must open a
// part's update.
enum TEntryKind : std::uint8_t {
    ENTRY_NONE = 0,  // a part without an entry of its own: nothing is expected
    ENTRY_ZONE,
    ENTRY_REGION,
    ENTRY_HOST,
    ENTRY_HUB,
};

// The entry that must be the first data line of a part's update.
struct TPartEntry {
    TEntryKind kind = ENTRY_NONE;
    std::uint16_t number = 0;
};

// Receives one finding: its check code and ERRSTR.
using MarkFn = std::function<void(std::uint8_t ERROR, std::string_view ERRSTR)>;

// The check of one whole update, line by line. Under the classic rules each
// line stands alone; under FTS5000 the check also remembers the numbers seen
// in each scope and whether the part's own entry came first. Under both an
// update must hold at least one entry (data) line.
class TUpdateCheck {
public:
    explicit TUpdateCheck(const TLineRules& rules, TPartEntry first = {});

    // Checks the next line of the update (at most 255 characters, line end
    // removed) and reports each finding to `mark`.
    void check(std::string_view LINE, const MarkFn& mark);
    // Ends the update: an update without any data line is reported to
    // `mark` as CHK_NO_ENTRY (and, under FTS5000, not also as lacking its
    // part's entry).
    void finish(const MarkFn& mark);

private:
    // Checks a data line's number against its scope (`scope` 0 nodes, 1 nets
    // and regions, 2 zones; `number` 0 when the type or number is invalid)
    // and the first data line against the part's entry.
    void check_numbers(TEntryKind kind, int scope, std::uint16_t number, std::string_view field,
                       const MarkFn& mark);
    void report_expected(const MarkFn& mark) const;

    TLineRules rules_;
    TPartEntry first_;
    bool seen_data_ = false;    // a data line came (its entry check is done)
    // Numbers taken in the current scopes: nodes and hubs since the last
    // Zone, Region or Host line; regions and nets since the last Zone line;
    // zones in the whole update.
    std::bitset<32768> nodes_;
    std::bitset<32768> nets_;
    std::bitset<32768> zones_;
};

// Checks one line by the classic rules. `baud` holds the allowed rates; when
// empty, 300, 1200, 2400 and 9600 are allowed.
void PARSELINE(std::string_view LINE, std::span<const std::uint16_t> baud, const MarkFn& mark);
// Checks one line on its own by the given rules (no duplicate or entry check).
void check_line(std::string_view LINE, const TLineRules& rules, const MarkFn& mark);

// The receipt text of a finding, e.g. Error: Invalid flag: "XYZ".
std::string finding_text(std::uint8_t ERROR, std::string_view ERRSTR);

// Drops a UTF-8 byte-order mark from the start of a file's first line; true
// when there was one.
bool drop_utf8_bom(std::string& first_line);

}  // namespace quilt
