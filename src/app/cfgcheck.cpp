// The start-up check of the configuration.
#include "app/cfgcheck.h"

#include <algorithm>
#include <cctype>

#include "app/quilt.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

// Each error is stored and also counted in errors_. warnings() is derived as findings_.size() -
// errors_, so every finding has to come through error() or warning() for both counts to stay
// right.
void TCfgReport::error(std::uint32_t line, std::string text) {
    findings_.push_back({line, true, std::move(text)});
    ++errors_;
}

void TCfgReport::warning(std::uint32_t line, std::string text) {
    findings_.push_back({line, false, std::move(text)});
}

// The findings are sorted through a vector of pointers, so findings() keeps the order in which
// they were found. Only the printed output is ordered by line.
void TCfgReport::print(std::ostream& out, std::string_view file) const {
    std::vector<const TCfgFinding*> order;
    for (const TCfgFinding& f : findings_) order.push_back(&f);
    std::stable_sort(order.begin(), order.end(),
                     [](const TCfgFinding* a, const TCfgFinding* b) { return a->line < b->line; });
    for (const TCfgFinding* f : order) {
        out << file;
        // A finding with no line prints as "quilt.cfg: error: TEXT", with no ":0".
        if (f->line != 0) out << ':' << f->line;
        out << (f->error ? ": error: " : ": warning: ") << f->text << '\n';
    }
    out.flush();
}

// Keys are compared ignoring case, so the spelling here is only what messages show. The order
// matters to nearest_key: when two names are equally close, the one listed earlier wins.
const std::vector<std::string_view>& general_keys() {
    static const std::vector<std::string_view> keys = {
        "Log",     "LogLevel", "Master",  "Update",   "Bad",
        "OutPath", "MailDir",  "Netmail", "Outbound", "BusyStale",
    };
    return keys;
}

const std::vector<std::string_view>& segment_keys() {
    static const std::vector<std::string_view> keys = {
        "OutFile",   "OutDiff",    "Prolog",    "Epilog",    "Copyright", "CreateBatch",
        "CallBatch", "Process",    "NotifyErr", "NotifyOk",  "OwnAddr",   "Submit",
        "NetName",   "Type",       "AllowBaud", "Standard",  "Archive",   "AllowFlags",
        "MaxShrink", "Data",       "File",
    };
    return keys;
}

namespace {

// The edit distance of two names in any case, a swap of two neighbouring
// letters counting as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Both names are upper-cased first, so a difference of case costs nothing.
    const std::string x = UPSTR(a);
    const std::string y = UPSTR(b);
    // d[i][j] holds the distance between the first i letters of x and the first j letters of y.
    // Row 0 and column 0 are the cost of inserting or deleting every letter.
    std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
    for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // This step counts a swap of two neighbouring letters as one edit. "LOGELVEL" against
            // "LOGLEVEL" comes out as 1, where plain insertions, deletions and substitutions would
            // give 2.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[x.size()][y.size()];
}

bool is_known(std::string_view key, const std::vector<std::string_view>& known) {
    const std::string k = UPSTR(key);
    return std::any_of(known.begin(), known.end(),
                       [&](std::string_view name) { return UPSTR(name) == k; });
}

// Only blanks and tabs are trimmed. Any other whitespace stays part of the text.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Digits only, at most 65535; empty is no number.
bool small_number(std::string_view s, std::uint32_t& value) {
    // Longer strings are refused before the loop, so the value stays below 100000 and cannot
    // overflow. "70000" parses to 70000 and is then refused by the 0xFFFF test. Leading zeros
    // pass: "00001" gives 1.
    if (s.empty() || s.size() > 5) return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= 0xFFFF;
}

// Unknown keys (with the nearest known one) and keys given twice, of one
// section.
void check_section_keys(TCfgReport& report, const TIniSection& sec, std::string_view shown,
                        const std::vector<std::string_view>& known,
                        const std::vector<std::string_view>& other, std::string_view other_shown) {
    // Each entry holds the upper-cased key and the line of its first occurrence. Later copies are
    // reported against that line.
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    for (const TIniOption* opt = sec.OPTIONS.get(); opt != nullptr; opt = opt->NEXTOPT.get()) {
        const std::string_view name = opt->NAME.view();
        // Entries named ";" are passed over, in the same way config_line skips them.
        if (name == ";") continue;
        if (name.empty()) {
            report.warning(opt->LINE, "a value without a key is ignored");
            continue;
        }
        // Hints are tried in a fixed order. First, a key that is exact in the other section is
        // pointed there. Next comes the nearest key of this section, and last the nearest key of
        // the other section.
        if (!is_known(name, known)) {
            std::string text = "unknown key \"" + std::string(name) + "\" in [" + std::string(shown) + "]";
            if (is_known(name, other)) {
                text += "; it belongs in " + std::string(other_shown);
            } else if (const std::string_view near = nearest_key(name, known); !near.empty()) {
                text += "; did you mean \"" + std::string(near) + "\"?";
            } else if (const std::string_view far = nearest_key(name, other); !far.empty()) {
                text += "; did you mean \"" + std::string(far) + "\" (in " +
                        std::string(other_shown) + ")?";
            }
            // An unknown key is an error. Because the loop continues here, an unknown key never
            // enters the check for repeats.
            report.error(opt->LINE, text);
            continue;
        }
        const std::string upper = UPSTR(name);
        // Data and File may be given any number of times, so they are never reported as repeats.
        if (upper == "DATA" || upper == "FILE") continue;
        const auto first = std::find_if(seen.begin(), seen.end(),
                                        [&](const auto& s) { return s.first == upper; });
        // seen is not updated on a repeat. A third copy therefore also names the line of the
        // first, matching config_line, which returns the first entry.
        if (first != seen.end()) {
            report.warning(opt->LINE, std::string(name) + " is given again; the first one (line " +
                                          std::to_string(first->second) + ") counts");
        } else {
            seen.emplace_back(upper, opt->LINE);
        }
    }
}

// A directory the run reads and writes: it must exist, be a directory (a link
// to one will do) and let this user create and delete files in it.
void check_directory(TCfgReport& report, std::uint32_t line, std::string_view key,
                     const std::string& dir) {
    if (dir.empty()) return;  // reported as missing already
    const std::string problem = fsys::writable_directory_problem(dir);
    if (!problem.empty()) report.error(line, std::string(key) + ": \"" + dir + "\" " + problem);
}

}  // namespace

// The stored section name is compared as it is against the upper-cased request, and the first
// match is returned.
const TIniSection* config_section(std::string_view name) {
    const std::string wanted = UPSTR(name);
    for (const TIniSection* sec = INI.first_section(); sec != nullptr; sec = sec->NEXTSEC.get()) {
        if (sec->NAME.view() == wanted) return sec;
    }
    return nullptr;
}

// An absent section makes the loop start from null, so the result is 0, the "no line" value
// findings use.
std::uint32_t config_line(std::string_view section, std::string_view key) {
    const TIniSection* sec = config_section(section);
    const std::string k = UPSTR(key);
    for (const TIniOption* opt = sec ? sec->OPTIONS.get() : nullptr; opt != nullptr;
         opt = opt->NEXTOPT.get()) {
        if (opt->NAME.view() != ";" && UPSTR(opt->NAME.view()) == k) return opt->LINE;
    }
    return 0;
}

// best_distance starts at 3, so only distances 0 to 2 can be suggested. d * 3 <= name.size() also
// requires the distance to be at most a third of the name's length. "Lgo" against "Log" (d 1, 3 <=
// 3) is suggested. A distance of 2 needs a name of at least 6 letters. The strict < keeps the
// earlier name on a tie.
std::string_view nearest_key(std::string_view key, const std::vector<std::string_view>& known) {
    std::string_view best;
    std::size_t best_distance = 3;
    for (std::string_view name : known) {
        const std::size_t d = edit_distance(key, name);
        if (d < best_distance && d * 3 <= name.size()) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

// Only the length of the domain is checked, 1 to 12 characters, not its content. "1:23/45.6@net"
// gives zone 1, net 23, node 45, point 6.
bool is_full_address(std::string_view text) {
    std::string_view s = trim(text);
    const auto at = s.find('@');
    if (at != std::string_view::npos) {
        const std::string_view domain = s.substr(at + 1);
        if (domain.empty() || domain.size() > 12) return false;
        s = s.substr(0, at);
    }
    const auto colon = s.find(':');
    const auto slash = s.find('/');
    // The first ':' and the first '/' must both be present, with the colon first, so "1/2:3" is
    // refused. A second colon lands inside the net part, which small_number then refuses.
    if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon) {
        return false;
    }
    std::uint32_t zone = 0, net = 0, node = 0, point = 0;
    const std::string_view rest = s.substr(slash + 1);
    const auto dot = rest.find('.');
    if (!small_number(s.substr(0, colon), zone) ||
        !small_number(s.substr(colon + 1, slash - colon - 1), net) ||
        !small_number(rest.substr(0, dot), node)) {
        return false;
    }
    // A dot with nothing after it, as in "1:2/3.", is refused. A point of 0 passes, and so do net
    // and node 0; only zone 0 is refused.
    if (dot != std::string_view::npos && !small_number(rest.substr(dot + 1), point)) return false;
    return zone != 0;
}

void CHECKCFG(TCfgReport& report) {
    // The check goes on whatever PARSECFG returns, so key and directory findings are added to the
    // same report even when values failed to parse.
    const bool parsed = PARSECFG(report);
    (void)parsed;
    const TCfg& cfg = *CFG;

    // The name is upper-cased to match both the section names in INI and the section field of the
    // unrecognised lines.
    const std::string section = UPSTR(SECNAME.view());
    if (const TIniSection* general = config_section("GENERAL")) {
        check_section_keys(report, *general, "GENERAL", general_keys(), segment_keys(),
                           "the segment's section [" + SECNAME.str() + "]");
    }
    const TIniSection* segment = config_section(section);
    // When the segment's section is GENERAL itself, in any case, it is not checked a second time
    // against the segment keys.
    if (segment != nullptr && section != "GENERAL") {
        check_section_keys(report, *segment, SECNAME.view(), segment_keys(), general_keys(),
                           "[GENERAL]");
    }
    // Unrecognised lines in any other section are left unreported.
    for (const TIniUnrecognised& u : INI.unrecognised_lines()) {
        if (u.section == "GENERAL" || u.section == section) {
            report.warning(u.line, "a line of no recognised form is ignored");
        }
    }

    // The directories, only where the value itself was usable.
    check_directory(report, config_line("GENERAL", "Master"), "Master", cfg.MASTERDIR.str());
    check_directory(report, config_line("GENERAL", "Update"), "Update", cfg.UPDATEDIR.str());
    check_directory(report, config_line("GENERAL", "Bad"), "Bad", cfg.BADDIR.str());
    check_directory(report, config_line("GENERAL", "OutPath"), "OutPath", cfg.OUTPATH.str());
    check_directory(report, config_line("GENERAL", "MailDir"), "MailDir", cfg.MAILDIR.str());
    // Outbound is optional. An empty value is not checked.
    if (!cfg.OUTBOUND.empty()) {
        check_directory(report, config_line("GENERAL", "Outbound"), "Outbound", cfg.OUTBOUND);
    }
    // Filing into the inbound would leave every update where it arrived, to
    // be found and answered again by the next run.
    for (const auto& [key, dir] : {std::pair<std::string_view, const std::string*>{"Update", &cfg.UPDATEDIR.str()},
                                   {"Bad", &cfg.BADDIR.str()}}) {
        // An empty Update or Bad is skipped here, as check_directory skips it.
        if (!dir->empty() && fsys::same_directory(*dir, cfg.MAILDIR.str())) {
            report.error(config_line("GENERAL", key),
                         std::string(key) + ": \"" + *dir + "\" is the inbound folder (MailDir); "
                         "updates must be filed elsewhere");
        }
    }
}

}  // namespace quilt
