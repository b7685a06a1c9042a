#pragma once
// The configuration record of one segment, filled from [GENERAL] and the
// segment's own section of quilt.cfg.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/linecheck.h"
#include "app/netaddr.h"
#include "util/text.h"

namespace quilt {

// Type codes of a segment (NLTYPE) and of a part (TYP).
enum : std::uint8_t {
    k_nl_composite = 0,
    k_nl_zone = 1,
    k_nl_region = 2,
    k_nl_network = 3,
    k_nl_hub = 4,
    k_nl_node = 5,
};

// Flag bytes of NOTIFYERR, NOTIFYOK and SUBMIT.
enum : std::uint8_t {
    k_flag_yes = 1,       // send at all
    k_flag_intl = 2,      // always write the INTL line
    k_flag_crash = 4,     // crash priority
    k_flag_killsent = 8,  // kill after sending
    k_flag_hold = 16,       // hold for pick-up (SUBMIT only)
    k_flag_direct = 32,     // direct, no routing (SUBMIT only)
    k_flag_immediate = 64,  // immediate (SUBMIT only)
};

// What a processing run writes besides the plain segment and nodediff
// (segment key ARCHIVE).
enum TArchive : std::uint8_t {
    ARCHIVE_NO = 0,   // the plain files only
    ARCHIVE_ZIP = 1,  // each also as a ZIP archive, which the submission attaches
};

// One expected update file of a part.
struct TUpdFile {
    std::uint8_t TYP = k_nl_node;
    std::uint16_t PARTADDR = 0;
    Text<20> UPD;           // file name, no directory
    TNetAddr NOTIFYADDR;    // receives the receipts
    bool SKIPCOMMENTS = false;
};

constexpr std::size_t k_max_data = 100;
constexpr std::size_t k_max_files = 100;
constexpr std::size_t k_max_baud = 30;

struct TCfg {
    Text<128> LOGFILE;
    std::uint8_t LOGLEVEL = 0;
    Text<128> MASTERDIR;  // every directory ends in "/"
    Text<128> UPDATEDIR;
    Text<128> BADDIR;
    Text<128> OUTPATH;
    Text<128> MAILDIR;
    Text<128> NETMAIL;  // kind letter F/S/H/E/J, then the area's location
    std::string OUTBOUND;            // BinkleyTerm-style outbound for the submission; empty = none
    std::uint16_t OUTBOUNDZONE = 0;  // the zone it serves; 0 = the zone of OWNADDR
    Text<40> OUTFILE;
    Text<40> OUTDIFF;
    Text<128> PROLOG;
    Text<128> EPILOG;
    Text<128> COPYRIGHT;
    std::uint8_t PROCESSDAY = 0;  // 0 Sunday .. 6 Saturday
    std::uint8_t NOTIFYERR = 0;
    std::uint8_t NOTIFYOK = 0;
    TNetAddr OWNADDR;
    TNetAddr SUBMITADDR;
    std::uint8_t SUBMIT = 0;
    Text<40> NETNAME;
    std::uint8_t NLTYPE = k_nl_node;
    Text<255> CREATEBATCH;
    Text<255> CALLBATCH;
    std::array<Text<255>, k_max_data> DATA;
    std::uint8_t NUMDATA = 0;
    std::array<TUpdFile, k_max_files> FILES;
    std::uint8_t NUMFILES = 0;
    std::array<std::uint16_t, k_max_baud> BAUD{};
    std::uint8_t NUMBAUD = 0;
    TStandard STANDARD = STD_CLASSIC;    // the rules updates are checked by
    std::vector<std::string> ALLOWFLAGS;  // further accepted flag names, upper case
    TArchive ARCHIVE = ARCHIVE_NO;
    // A processing run holds the segment back (unless forced with /F) when
    // its node lines fall by more than this percentage against the previous
    // segment (segment key MAXSHRINK).
    std::uint8_t MAXSHRINK = 10;
    // A busy flag of another program older than this many hours is logged as
    // stale on every run (GENERAL key BUSYSTALE).
    std::uint16_t BUSYSTALE = 12;
    // The folder of the configuration file, ending in "/"; relative paths of
    // the configuration were taken from it.
    std::string CFGDIR;
};

class TCfgReport;

// The file level of the log when LogLevel is not set: every receipt, filing,
// build and submission line.
constexpr std::uint8_t k_default_log_level = 4;

// Fills *CFG from INI for the section SECNAME, reporting every value that
// cannot be used into `report` (with the line it stands on). False when it
// found an error. A relative path is taken from CFG->CFGDIR, which the
// caller sets first; a path longer than its field is refused, never cut.
bool PARSECFG(TCfgReport& report);

// The value of ALLOWFLAGS as flag names: separated by commas, blanks around
// them and empty pieces dropped, each name ending at its first ':', in upper
// case.
std::vector<std::string> split_allow_flags(std::string_view value);
// The value of ALLOWBAUD as speeds: separated by commas, each read by the
// lenient number reader (0 when it is none), the first k_max_baud of them;
// `pieces` tells how many the value held.
std::vector<std::uint16_t> split_baud_list(std::string_view value, std::size_t& pieces);

// The rules the segment's lines are checked by; the spans point into `cfg`.
TLineRules line_rules(const TCfg& cfg);
// The entry that must open a part's update: Zone, Region, Host or Hub with
// the part's number, by its type; none for a node part.
TPartEntry part_entry(const TUpdFile& part);

}  // namespace quilt
