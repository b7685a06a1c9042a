#include "app/config.h"

#include <iostream>
#include <string>

#include "app/quilt.h"
#include "log/log.h"
#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

namespace {

constexpr std::string_view kGeneral = "GENERAL";

std::string general(std::string_view key) { return INI.READENTRY(kGeneral, key); }
std::string segment(std::string_view key) { return INI.READENTRY(SECNAME, key); }

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// YES/INTL/CRASH/KILLSENT anywhere in the upper-cased value.
std::uint8_t notify_flags(std::string_view value) {
    std::string v = UPSTR(value);
    std::uint8_t flags = 0;
    if (contains(v, "YES")) flags |= k_flag_yes;
    if (contains(v, "CRASH")) flags |= k_flag_crash;
    if (contains(v, "INTL")) flags |= k_flag_intl;
    if (contains(v, "KILLSENT")) flags |= k_flag_killsent;
    return flags;
}

std::uint8_t process_day(std::string_view value) {
    static constexpr std::pair<std::string_view, std::uint8_t> kDays[] = {
        {"MONDAY", 1}, {"TUESDAY", 2}, {"WEDNESDAY", 3}, {"THURSDAY", 4},
        {"FRIDAY", 5}, {"SATURDAY", 6}, {"SUNDAY", 0},
    };
    std::string v = UPSTR(value);
    for (const auto& [word, day] : kDays) {
        if (v == word) return day;
    }
    std::cout << "Invalid ProcessDay: " << v << std::endl;
    return 0;
}

// Type code of a type word; COMPOSITE counts only where `composite_allowed`.
std::uint8_t type_code(std::string_view value, bool composite_allowed) {
    std::string v = UPSTR(value);
    if (v == "COMPOSITE") return composite_allowed ? k_nl_composite : k_nl_node;
    if (v == "ZONE") return k_nl_zone;
    if (v == "REGION") return k_nl_region;
    if (v == "NETWORK" || v == "NET") return k_nl_network;
    if (v == "HUB") return k_nl_hub;
    return k_nl_node;
}

// Takes the text before the next comma off `rest` (with the comma). Without a
// comma the piece is empty and `rest` stays as it is.
std::string take_field(std::string& rest) {
    auto comma = rest.find(',');
    if (comma == std::string::npos) return {};
    std::string piece = rest.substr(0, comma);
    rest.erase(0, comma + 1);
    return piece;
}

TUpdFile parse_file_entry(std::string_view value) {
    TUpdFile f;
    std::string rest = KILLLEADINGSPCS(value);
    f.TYP = type_code(take_field(rest), false);
    rest = KILLLEADINGSPCS(rest);
    f.PARTADDR = static_cast<std::uint16_t>(number_or_zero(take_field(rest)));
    f.UPD = KILLLEADINGSPCS(take_field(rest));
    if (rest.find(',') != std::string::npos) {
        STR2ADDR(take_field(rest), f.NOTIFYADDR);
        f.SKIPCOMMENTS = UPSTR(rest) == "SKIPCOMMENTS";
    } else {
        STR2ADDR(rest, f.NOTIFYADDR);
        f.SKIPCOMMENTS = false;
    }
    return f;
}

void parse_baud(std::string_view value, TCfg& cfg) {
    std::size_t pieces = 0;
    const std::vector<std::uint16_t> rates = split_baud_list(value, pieces);
    if (pieces > k_max_baud) {
        std::cout << "Too many ALLOWBAUD rates; the first " << k_max_baud << " are used" << std::endl;
    }
    cfg.NUMBAUD = static_cast<std::uint8_t>(rates.size());
    for (std::size_t i = 0; i < rates.size(); ++i) cfg.BAUD[i] = rates[i];
}

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A configuration that cannot be used is reported on the console and, since
// the run's log is not open yet, in a log of its own in the log file, so that
// an unattended run leaves a trace where the coordinator looks.
void report_unusable(const TCfg& cfg, const std::string& text) {
    std::cout << text << std::endl;
    const std::uint8_t log = OPENLOG(1, cfg.LOGFILE.view(), SHORTNAME, banner());
    if (log == 0) return;
    LOGSETLOGLEVEL(log, cfg.LOGLEVEL);
    LOGSETCURLEVEL(log, 1);
    LOGWRITELN(log, text);
    CLOSELOG(log);
}

// STANDARD: empty for the classic rules, FTS5000 or FTS-5000 in any case for
// the current standard. False for any other value.
bool parse_standard(std::string_view value, TCfg& cfg) {
    const std::string word = UPSTR(trim_blanks(value));
    if (word.empty()) {
        cfg.STANDARD = STD_CLASSIC;
    } else if (word == "FTS5000" || word == "FTS-5000") {
        cfg.STANDARD = STD_FTS5000;
    } else {
        report_unusable(cfg, "Invalid STANDARD: \"" + std::string(value) +
                                 "\" (FTS5000, or empty for the classic rules)");
        return false;
    }
    return true;
}

// ARCHIVE: empty or NO for the plain files only, ZIP for archives as well,
// in any case. False for any other value.
bool parse_archive(std::string_view value, TCfg& cfg) {
    const std::string word = UPSTR(trim_blanks(value));
    if (word.empty() || word == "NO") {
        cfg.ARCHIVE = ARCHIVE_NO;
    } else if (word == "ZIP") {
        cfg.ARCHIVE = ARCHIVE_ZIP;
    } else {
        report_unusable(cfg, "Invalid ARCHIVE: \"" + std::string(value) + "\" (ZIP or NO)");
        return false;
    }
    return true;
}

void parse_allow_flags(std::string_view value, TCfg& cfg) { cfg.ALLOWFLAGS = split_allow_flags(value); }

std::string entry_name() { return UPSTR(INI.RESECENNAME()); }

// The DATA and FILE runs of the segment section, walked with the store's
// cursor: the first unbroken run of DATA entries, then the first unbroken
// run of FILE entries after it. Entries beyond the record's tables are
// dropped with a console line.
void parse_repeated(TCfg& cfg) {
    cfg.NUMDATA = 0;
    cfg.NUMFILES = 0;
    INI.SETSECTION(SECNAME);
    while (entry_name() != "DATA" && entry_name() != "FILE") {
        if (!INI.SETNEXTOPT()) return;
    }
    std::size_t count = 0;
    bool ended = false;
    while (entry_name() == "DATA") {
        if (count < k_max_data) cfg.DATA[count] = INI.RESECENVALUE();
        ++count;
        if (!INI.SETNEXTOPT()) {
            ended = true;
            break;
        }
    }
    if (count > k_max_data) {
        std::cout << "Too many DATA lines; the first " << k_max_data << " are used" << std::endl;
    }
    cfg.NUMDATA = static_cast<std::uint8_t>(count > k_max_data ? k_max_data : count);
    if (ended) return;
    while (entry_name() != "FILE") {
        if (!INI.SETNEXTOPT()) return;
    }
    count = 0;
    while (entry_name() == "FILE") {
        if (count < k_max_files) cfg.FILES[count] = parse_file_entry(INI.RESECENVALUE());
        ++count;
        if (!INI.SETNEXTOPT()) break;
    }
    if (count > k_max_files) {
        std::cout << "Too many FILE entries; the first " << k_max_files << " are used" << std::endl;
    }
    cfg.NUMFILES = static_cast<std::uint8_t>(count > k_max_files ? k_max_files : count);
}

// A path that does not fit its field would name another file: refused.
template <std::size_t N>
bool take_path(Text<N>& field, std::string_view key, const std::string& value) {
    if (value.size() > N) {
        std::cout << "Path too long for " << key << " (at most " << N << " characters): \"" << value
                  << "\"" << std::endl;
        return false;
    }
    field = value;
    return true;
}

// OUTBOUND=<directory>[,<zone>]
void parse_outbound(const std::string& value, TCfg& cfg) {
    const std::size_t comma = value.find(',');
    cfg.OUTBOUND = value.substr(0, comma);
    while (!cfg.OUTBOUND.empty() && (cfg.OUTBOUND.back() == ' ' || cfg.OUTBOUND.back() == '\t')) {
        cfg.OUTBOUND.pop_back();
    }
    cfg.OUTBOUNDZONE = comma == std::string::npos
                           ? 0
                           : static_cast<std::uint16_t>(number_or_zero(value.substr(comma + 1)));
}

}  // namespace

bool PARSECFG() {
    TCfg& cfg = *CFG;
    const std::string log = general("LOG");
    if (log.empty()) {
        std::cout << "no Logfile defined!" << std::endl;
        return false;
    }
    if (!take_path(cfg.LOGFILE, "LOG", log)) return false;
    cfg.LOGLEVEL = static_cast<std::uint8_t>(number_or_zero(general("LOGLEVEL")));
    if (!take_path(cfg.MASTERDIR, "MASTER", ADDDIRSEP(general("MASTER"))) ||
        !take_path(cfg.UPDATEDIR, "UPDATE", ADDDIRSEP(general("UPDATE"))) ||
        !take_path(cfg.BADDIR, "BAD", ADDDIRSEP(general("BAD"))) ||
        !take_path(cfg.OUTPATH, "OUTPATH", ADDDIRSEP(general("OUTPATH"))) ||
        !take_path(cfg.MAILDIR, "MAILDIR", ADDDIRSEP(general("MAILDIR"))) ||
        !take_path(cfg.NETMAIL, "NETMAIL", ADDDIRSEP(general("NETMAIL")))) {
        return false;
    }
    parse_outbound(general("OUTBOUND"), cfg);

    if (INI.GETSECNUM(SECNAME) == 0) {
        std::cout << "Section \"" << SECNAME.str() << "\" not found or empty!" << std::endl;
        return false;
    }

    cfg.OUTFILE = segment("OUTFILE");
    cfg.OUTDIFF = segment("OUTDIFF");
    if (!take_path(cfg.PROLOG, "PROLOG", segment("PROLOG")) ||
        !take_path(cfg.EPILOG, "EPILOG", segment("EPILOG")) ||
        !take_path(cfg.COPYRIGHT, "COPYRIGHT", segment("COPYRIGHT")) ||
        !take_path(cfg.CREATEBATCH, "CREATEBATCH", segment("CREATEBATCH"))) {
        return false;
    }
    cfg.CALLBATCH = segment("CALLBATCH");
    cfg.PROCESSDAY = process_day(segment("PROCESS"));
    cfg.NOTIFYERR = notify_flags(segment("NOTIFYERR"));
    cfg.NOTIFYOK = notify_flags(segment("NOTIFYOK"));
    STR2ADDR(segment("OWNADDR"), cfg.OWNADDR);

    std::string submit = UPSTR(segment("SUBMIT"));
    if (submit.empty()) {
        cfg.SUBMIT = 0;
    } else {
        cfg.SUBMIT = k_flag_yes;
        auto comma = submit.find(',');
        if (comma != std::string::npos) {
            STR2ADDR(submit.substr(0, comma), cfg.SUBMITADDR);
            if (contains(submit, "CRASH")) cfg.SUBMIT |= k_flag_crash;
            if (contains(submit, "INTL")) cfg.SUBMIT |= k_flag_intl;
            if (contains(submit, "KILLSENT")) cfg.SUBMIT |= k_flag_killsent;
            if (contains(submit, "HOLD")) cfg.SUBMIT |= k_flag_hold;
            if (contains(submit, "DIRECT")) cfg.SUBMIT |= k_flag_direct;
            if (contains(submit, "IMMEDIATE")) cfg.SUBMIT |= k_flag_immediate;
        } else {
            STR2ADDR(submit, cfg.SUBMITADDR);
        }
    }

    cfg.NETNAME = segment("NETNAME");
    cfg.NLTYPE = type_code(segment("TYPE"), true);
    parse_baud(segment("ALLOWBAUD"), cfg);
    if (!parse_standard(segment("STANDARD"), cfg)) return false;
    if (!parse_archive(segment("ARCHIVE"), cfg)) return false;
    parse_allow_flags(segment("ALLOWFLAGS"), cfg);
    parse_repeated(cfg);
    return true;
}

std::vector<std::string> split_allow_flags(std::string_view value) {
    std::vector<std::string> flags;
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view piece = trim_blanks(value.substr(0, comma));
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        piece = piece.substr(0, piece.find(':'));
        if (!piece.empty()) flags.push_back(UPSTR(piece));
    }
    return flags;
}

std::vector<std::uint16_t> split_baud_list(std::string_view value, std::size_t& pieces) {
    std::vector<std::uint16_t> rates;
    pieces = 0;
    if (value.empty()) return rates;
    while (true) {
        const auto comma = value.find(',');
        if (pieces < k_max_baud) {
            rates.push_back(static_cast<std::uint16_t>(number_or_zero(value.substr(0, comma))));
        }
        ++pieces;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return rates;
}

TLineRules line_rules(const TCfg& cfg) {
    TLineRules rules;
    rules.standard = cfg.STANDARD;
    rules.baud = std::span<const std::uint16_t>(cfg.BAUD.data(), cfg.NUMBAUD);
    rules.allow_flags = cfg.ALLOWFLAGS;
    return rules;
}

TPartEntry part_entry(const TUpdFile& part) {
    TPartEntry entry;
    entry.number = part.PARTADDR;
    switch (part.TYP) {
    case k_nl_zone: entry.kind = ENTRY_ZONE; break;
    case k_nl_region: entry.kind = ENTRY_REGION; break;
    case k_nl_network: entry.kind = ENTRY_HOST; break;
    case k_nl_hub: entry.kind = ENTRY_HUB; break;
    default: entry.kind = ENTRY_NONE; break;
    }
    return entry;
}

}  // namespace quilt
