/*
 * Reads the [GENERAL] section and the section named by SECNAME from the INI store into the record
 * *CFG. It checks each value as it goes and reports each problem, with the line it stands on, to a
 * TCfgReport as an error or a warning. PARSECFG drives the whole read: the [GENERAL] keys first,
 * then a check that the segment section exists, then the segment keys, and the DATA and FILE runs
 * last. The helpers in the anonymous namespace each read one key or group of keys and store the
 * result into the record. Relative paths are joined to CFG->CFGDIR, so the caller must set CFGDIR
 * before parsing. The public helpers at the end turn list values, and a filled record, into the
 * line rules and the opening entry of a part.
 */
#include "app/config.h"

#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>

#include "app/cfgcheck.h"

#include "app/quilt.h"
#include "util/generalp.h"
#include "util/strutil.h"

namespace quilt {

namespace {

constexpr std::string_view kGeneral = "GENERAL";

// Reads a key of [GENERAL]; segment() below reads the same way from the section named by SECNAME.
std::string general(std::string_view key) { return INI.READENTRY(kGeneral, key); }
std::string segment(std::string_view key) { return INI.READENTRY(SECNAME, key); }

// Gives the line a key stands on, for reports; the callers treat 0 as a key that is absent.
std::uint32_t general_line(std::string_view key) { return config_line(kGeneral, key); }
std::uint32_t segment_line(std::string_view key) { return config_line(SECNAME.view(), key); }

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// Only spaces and tabs are stripped. A value made only of blanks gives an empty view, so callers
// can test for blank values with empty().
std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The words of a value, separated by blanks and commas, upper-cased.
std::vector<std::string> words_of(std::string_view value) {
    // Runs of separators collapse, so no empty word is produced. For example, " yes,,crash " gives
    // {"YES", "CRASH"}.
    std::vector<std::string> words;
    std::string word;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) words.push_back(UPSTR(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(UPSTR(word));
    return words;
}

// Joins the accepted words with ", " for the text of error messages.
std::string word_list(std::initializer_list<std::string_view> words) {
    std::string text;
    for (std::string_view w : words) {
        if (!text.empty()) text += ", ";
        text += w;
    }
    return text;
}

// Reports every word of `value` that is none of `known`.
void check_words(TCfgReport& report, std::uint32_t line, std::string_view key,
                 std::string_view value, std::initializer_list<std::string_view> known) {
    // Each unknown word gets its own error. Matching is exact against the upper-cased word, so the
    // words in `known` must be upper case.
    for (const std::string& w : words_of(value)) {
        bool found = false;
        for (std::string_view k : known) found = found || w == k;
        if (!found) {
            report.error(line, std::string(key) + ": unknown word \"" + w + "\" (one or more of " +
                                   word_list(known) + ")");
        }
    }
}

// YES/INTL/CRASH/KILLSENT anywhere in the upper-cased value.
std::uint8_t notify_flags(std::string_view value) {
    // The flags come from substring tests, so the order and separators of the words do not matter.
    std::string v = UPSTR(value);
    std::uint8_t flags = 0;
    if (contains(v, "YES")) flags |= k_flag_yes;
    if (contains(v, "CRASH")) flags |= k_flag_crash;
    if (contains(v, "INTL")) flags |= k_flag_intl;
    if (contains(v, "KILLSENT")) flags |= k_flag_killsent;
    return flags;
}

// The words are checked first and the flags read after, so an unknown word is reported but does
// not stop the known ones from counting. NO is accepted but sets no bit. For example, "Yes,Crash"
// gives 1|4 = 5.
std::uint8_t notify_key(TCfgReport& report, std::string_view key) {
    const std::string value = segment(key);
    check_words(report, segment_line(key), key, value, {"YES", "NO", "INTL", "CRASH", "KILLSENT"});
    return notify_flags(value);
}

std::uint8_t process_day(TCfgReport& report) {
    // The numbers follow the PROCESSDAY field of the record: 0 for Sunday through 6 for Saturday.
    static constexpr std::pair<std::string_view, std::uint8_t> kDays[] = {
        {"MONDAY", 1}, {"TUESDAY", 2}, {"WEDNESDAY", 3}, {"THURSDAY", 4},
        {"FRIDAY", 5}, {"SATURDAY", 6}, {"SUNDAY", 0},
    };
    const std::string raw = segment("PROCESS");
    // The day name must match in full after trimming and upper-casing: " friday " matches, "Fri"
    // does not.
    std::string v = UPSTR(trim_blanks(raw));
    for (const auto& [word, day] : kDays) {
        if (v == word) return day;
    }
    // An empty value and a wrong value are reported with different messages. Either way the result
    // is 0 (Sunday), and the error makes PARSECFG return false.
    if (raw.empty()) {
        report.error(segment_line("PROCESS"),
                     "no Process day in [" + SECNAME.str() + "] (Monday ... Sunday)");
    } else {
        report.error(segment_line("PROCESS"), "Invalid ProcessDay: " + UPSTR(raw) +
                                                  " (a day name: Monday ... Sunday, in full)");
    }
    return 0;
}

// Type code of a type word; COMPOSITE counts only where `composite_allowed`.
std::uint8_t type_code(std::string_view value, bool composite_allowed) {
    std::string v = UPSTR(value);
    // With `composite_allowed` false, COMPOSITE falls back to the node code. Any word that is not
    // known also gives the node code, so callers check the word with is_type_word first.
    if (v == "COMPOSITE") return composite_allowed ? k_nl_composite : k_nl_node;
    if (v == "ZONE") return k_nl_zone;
    if (v == "REGION") return k_nl_region;
    if (v == "NETWORK" || v == "NET") return k_nl_network;
    if (v == "HUB") return k_nl_hub;
    return k_nl_node;
}

// Unlike type_code, this accepts NODE explicitly, so a bad word can be told apart from a node.
bool is_type_word(std::string_view value, bool composite_allowed) {
    const std::string v = UPSTR(value);
    return v == "ZONE" || v == "REGION" || v == "NETWORK" || v == "NET" || v == "HUB" ||
           v == "NODE" || (composite_allowed && v == "COMPOSITE");
}

// Takes the text before the next comma off `rest` (with the comma). Without a
// comma the piece is empty and `rest` stays as it is.
std::string take_field(std::string& rest) {
    // For example, rest "ZONE, 2, z2.upd, 2:2/0" gives "ZONE" and leaves " 2, z2.upd, 2:2/0".
    auto comma = rest.find(',');
    if (comma == std::string::npos) return {};
    std::string piece = rest.substr(0, comma);
    rest.erase(0, comma + 1);
    return piece;
}

// An address key's value: reported unless it is a full address.
void take_address(TCfgReport& report, std::uint32_t line, std::string_view what,
                  std::string_view text, TNetAddr& addr) {
    // The value is converted even after an error is reported, so the field is always written.
    if (!is_full_address(text)) {
        report.error(line, std::string(what) + ": \"" + std::string(trim_blanks(text)) +
                               "\" is not a full address (zone:net/node or zone:net/node.point)");
    }
    STR2ADDR(text, addr);
}

// Parses "type, number, name, address[,SKIPCOMMENTS]". For example, "Hub, 100, hub100.upd,
// 2:240/100,SKIPCOMMENTS" gives TYP hub, PARTADDR 100, UPD "hub100.upd", SKIPCOMMENTS true. Each
// field is checked and reported on its own, so one entry can produce several errors.
TUpdFile parse_file_entry(TCfgReport& report, std::uint32_t line, std::string_view value) {
    TUpdFile f;
    std::string rest = KILLLEADINGSPCS(value);
    const std::string type = take_field(rest);
    // COMPOSITE stands for a node part here, as it always did.
    if (!is_type_word(trim_blanks(type), true)) {
        report.error(line, "File: unknown part type \"" + std::string(trim_blanks(type)) +
                               "\" (Zone, Region, Net, Hub or Node)");
    }
    // The part is stored with COMPOSITE not allowed, so a COMPOSITE part gets the node code, as
    // the check above accepts it.
    f.TYP = type_code(type, false);
    rest = KILLLEADINGSPCS(rest);
    const std::string number = take_field(rest);
    const std::optional<std::uint32_t> part = parse_number(number);
    // The part number must fit the 16-bit PARTADDR field. A missing or invalid number is stored as
    // 0 after the error.
    if (!part || *part > 0xFFFF) {
        report.error(line, "File: the part number \"" + std::string(trim_blanks(number)) +
                               "\" is not a number from 0 to 65535");
    }
    f.PARTADDR = static_cast<std::uint16_t>(part.value_or(0));
    // The name field needs a comma after it; without one, take_field gives an empty name and the
    // no-file-name error is reported.
    const std::string name = std::string(trim_blanks(take_field(rest)));
    if (name.empty()) {
        report.error(line, "File: no update file name (File = type, number, file, address)");
    } else if (name.size() > decltype(f.UPD)::capacity) {
        report.error(line, "File: the file name \"" + name + "\" is longer than " +
                               std::to_string(decltype(f.UPD)::capacity) + " characters");
    }
    f.UPD = KILLLEADINGSPCS(name);
    std::string address = rest;
    f.SKIPCOMMENTS = false;
    // A comma after the address means a trailing word follows. Only the exact text SKIPCOMMENTS,
    // in any case, sets the flag. The same word with blanks around it only draws a warning and
    // leaves the flag false.
    if (rest.find(',') != std::string::npos) {
        address = take_field(rest);
        f.SKIPCOMMENTS = UPSTR(rest) == "SKIPCOMMENTS";
        if (!f.SKIPCOMMENTS) {
            if (UPSTR(trim_blanks(rest)) == "SKIPCOMMENTS") {
                report.warning(line, "File: \"" + rest +
                                         "\" has blanks around SKIPCOMMENTS and does not count");
            } else {
                report.error(line, "File: unknown word \"" + std::string(trim_blanks(rest)) +
                                       "\" after the address (only SKIPCOMMENTS)");
            }
        }
    }
    take_address(report, line, "File", address, f.NOTIFYADDR);
    return f;
}

// A number key: `fallback` when absent, else a number from `low` to `high`.
std::uint32_t number_key(TCfgReport& report, std::uint32_t line, std::string_view key,
                         const std::string& value, std::uint32_t low, std::uint32_t high,
                         std::uint32_t fallback) {
    // A blank or absent value gives the fallback with no report. A value out of range is reported
    // and also gives the fallback; for example, LogLevel "7" is reported and 4 is used.
    if (trim_blanks(value).empty()) return fallback;
    const std::optional<std::uint32_t> n = parse_number(value);
    if (!n || *n < low || *n > high) {
        report.error(line, std::string(key) + ": \"" + value + "\" is not a number from " +
                               std::to_string(low) + " to " + std::to_string(high));
        return fallback;
    }
    return *n;
}

void parse_baud(TCfgReport& report, TCfg& cfg) {
    const std::string value = segment("ALLOWBAUD");
    const std::uint32_t line = segment_line("ALLOWBAUD");
    std::size_t pieces = 0;
    // The stored speeds come from the lenient reader, while the loop below checks each piece
    // strictly. So "300,1200,x" stores {300, 1200, 0} and reports "x".
    const std::vector<std::uint16_t> rates = split_baud_list(value, pieces);
    if (pieces > k_max_baud) {
        report.warning(line, "Too many ALLOWBAUD rates; the first " + std::to_string(k_max_baud) +
                                 " are used");
    }
    std::string_view rest = value;
    // The condition only skips an empty value; the loop ends by the break at the last piece.
    while (!value.empty()) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim_blanks(rest.substr(0, comma));
        const std::optional<std::uint32_t> n = parse_number(piece);
        if (!n || *n == 0 || *n > 0xFFFF) {
            report.error(line, "AllowBaud: \"" + std::string(piece) +
                                   "\" is not a speed from 1 to 65535");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    cfg.NUMBAUD = static_cast<std::uint8_t>(rates.size());
    // rates holds at most k_max_baud entries, so the copy stays within BAUD.
    for (std::size_t i = 0; i < rates.size(); ++i) cfg.BAUD[i] = rates[i];
}

// STANDARD: empty for the classic rules, FTS5000 or FTS-5000 in any case for
// the current standard.
void parse_standard(TCfgReport& report, TCfg& cfg) {
    const std::string value = segment("STANDARD");
    const std::string word = UPSTR(trim_blanks(value));
    // An invalid word leaves STANDARD as it was and reports the error.
    if (word.empty()) {
        cfg.STANDARD = STD_CLASSIC;
    } else if (word == "FTS5000" || word == "FTS-5000") {
        cfg.STANDARD = STD_FTS5000;
    } else {
        report.error(segment_line("STANDARD"), "Invalid STANDARD: \"" + value +
                                                   "\" (FTS5000, or empty for the classic rules)");
    }
}

// ARCHIVE: empty or NO for the plain files only, ZIP for archives as well.
void parse_archive(TCfgReport& report, TCfg& cfg) {
    const std::string value = segment("ARCHIVE");
    const std::string word = UPSTR(trim_blanks(value));
    // An invalid word leaves ARCHIVE as it was and reports the error.
    if (word.empty() || word == "NO") {
        cfg.ARCHIVE = ARCHIVE_NO;
    } else if (word == "ZIP") {
        cfg.ARCHIVE = ARCHIVE_ZIP;
    } else {
        report.error(segment_line("ARCHIVE"), "Invalid ARCHIVE: \"" + value + "\" (ZIP or NO)");
    }
}

// The DATA and FILE runs of the segment section, walked with the store's
// cursor: the first unbroken run of DATA entries, then the first unbroken
// run of FILE entries after it. Entries beyond the record's tables are
// dropped with a warning; DATA and FILE entries outside those runs are
// ignored with a warning.
void parse_repeated(TCfgReport& report, TCfg& cfg) {
    cfg.NUMDATA = 0;
    cfg.NUMFILES = 0;
    std::size_t data = 0;
    std::size_t files = 0;
    // 0 before the DATA run, 1 in it, 2 after it, 3 in the FILE run, 4 after.
    int stage = 0;
    const TIniSection* sec = config_section(SECNAME.view());
    for (const TIniOption* opt = sec ? sec->OPTIONS.get() : nullptr; opt != nullptr;
         opt = opt->NEXTOPT.get()) {
        // Options named ";" are skipped, so they neither count nor break a run.
        if (opt->NAME.view() == ";") continue;
        const std::string name = UPSTR(opt->NAME.view());
        const bool is_data = name == "DATA";
        const bool is_file = name == "FILE";
        if (stage == 1 && !is_data) stage = 2;
        if (stage == 3 && !is_file) stage = 4;
        if (is_data && stage == 0) stage = 1;
        if (is_file && stage <= 2) stage = 3;
        if (is_data && stage == 1) {
            if (data < k_max_data) cfg.DATA[data] = opt->VALUE.view();
            // The warning fires only for the first entry past the limit, because the count keeps
            // rising. The counts are clamped to the table size afterwards.
            if (data == k_max_data) {
                report.warning(opt->LINE, "Too many DATA lines; the first " +
                                              std::to_string(k_max_data) + " are used");
            }
            ++data;
        } else if (is_file && stage == 3) {
            if (files < k_max_files) {
                cfg.FILES[files] = parse_file_entry(report, opt->LINE, opt->VALUE.view());
            }
            if (files == k_max_files) {
                report.warning(opt->LINE, "Too many FILE entries; the first " +
                                              std::to_string(k_max_files) + " are used");
            }
            ++files;
        } else if (is_data) {
            report.warning(opt->LINE, "this Data line is ignored: Data lines count only before "
                                      "the File lines, with no other key between them");
        } else if (is_file) {
            report.warning(opt->LINE, "this File line is ignored: File lines count only in one "
                                      "run, with no other key between them");
        }
    }
    cfg.NUMDATA = static_cast<std::uint8_t>(data > k_max_data ? k_max_data : data);
    cfg.NUMFILES = static_cast<std::uint8_t>(files > k_max_files ? k_max_files : files);
}

// A relative path of the configuration is taken from the configuration's
// folder. When that is the current directory the path stays as written, so
// that log lines show it as the coordinator wrote it.
std::string resolve(const TCfg& cfg, std::string_view path) {
    // Absolute paths, empty paths, and a CFGDIR of the current directory stay as written. CFGDIR
    // ends in "/", so CFGDIR "/etc/quilt/" and "log/q.log" give "/etc/quilt/log/q.log".
    if (path.empty() || path.front() == '/' || cfg.CFGDIR.empty()) return std::string(path);
    return cfg.CFGDIR + std::string(path);
}

// A path that does not fit its field would name another file: refused.
template <std::size_t N>
void take_path(TCfgReport& report, std::uint32_t line, Text<N>& field, std::string_view key,
               const std::string& value) {
    // The error makes PARSECFG fail, which is what keeps an over-long path from being used.
    if (value.size() > N) {
        report.error(line, "Path too long for " + std::string(key) + " (at most " +
                               std::to_string(N) + " characters): \"" + value + "\"");
    }
    field = value;
}

// A directory key of [GENERAL]: missing or empty is an error, never the root
// or the current directory.
template <std::size_t N>
void take_dir(TCfgReport& report, TCfg& cfg, Text<N>& field, std::string_view key,
              std::string_view what) {
    const std::string value = std::string(trim_blanks(general(key)));
    // A reported line of 0 means the key is absent, so the message says "missing"; otherwise it
    // says "empty". The field is cleared in both cases.
    if (value.empty()) {
        const std::uint32_t line = general_line(key);
        report.error(line, (line == 0 ? "missing key " : "empty key ") + std::string(key) +
                               " in [GENERAL]: " + std::string(what));
        field = std::string_view();
        return;
    }
    // The path is resolved against CFGDIR first, then ADDDIRSEP is applied, so the stored
    // directory keeps the trailing "/" the record promises.
    take_path(report, general_line(key), field, key, ADDDIRSEP(resolve(cfg, value)));
}

// NETMAIL: the kind letter, then the area's location (after the board or
// area number of Hudson and Ezycom), taken from the configuration's folder
// when relative.
void take_netmail(TCfgReport& report, TCfg& cfg) {
    const std::string value = std::string(trim_blanks(general("NETMAIL")));
    const std::uint32_t line = general_line("NETMAIL");
    static constexpr std::string_view kinds =
        "F (a folder of *.msg files), S (Squish), J (JAM), H (Hudson), E (Ezycom)";
    if (value.empty()) {
        report.error(line, (line == 0 ? "missing key" : "empty key") +
                               std::string(" Netmail in [GENERAL]: the netmail area, a kind "
                                           "letter and its location; the letters are ") +
                               std::string(kinds));
        return;
    }
    // Only the first character is the kind letter, and it may be written in lower case.
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    if (std::string_view("FSJHE").find(kind) == std::string_view::npos) {
        report.error(line, "Netmail: unknown kind letter \"" + value.substr(0, 1) + "\" in \"" +
                               value + "\"; the letters are " + std::string(kinds));
    }
    // Hudson and Ezycom put a 3- or 4-character area number between the letter and the location.
    // That number stays in front of the resolved location: "Hmsg/base" becomes "Hmsg" +
    // resolve("/base").
    const std::size_t number = kind == 'H' ? 3 : kind == 'E' ? 4 : 0;
    // When no location follows, the value is still stored as written, after the error.
    if (value.size() <= 1 + number) {
        report.error(line, "Netmail: \"" + value + "\" names no location after the kind letter" +
                               (number != 0 ? " and the area number" : ""));
        take_path(report, line, cfg.NETMAIL, "NETMAIL", ADDDIRSEP(value));
        return;
    }
    // With CFGDIR "/etc/quilt/", the value "Fnetmail" becomes "F/etc/quilt/netmail" before
    // ADDDIRSEP is applied.
    const std::string location = resolve(cfg, std::string_view(value).substr(1 + number));
    take_path(report, line, cfg.NETMAIL, "NETMAIL", ADDDIRSEP(value.substr(0, 1 + number) + location));
}

// OUTBOUND=<directory>[,<zone>]
void parse_outbound(TCfgReport& report, TCfg& cfg) {
    const std::string value = general("OUTBOUND");
    const std::uint32_t line = general_line("OUTBOUND");
    const std::size_t comma = value.find(',');
    const std::string dir = std::string(trim_blanks(std::string_view(value).substr(0, comma)));
    cfg.OUTBOUND = resolve(cfg, dir);
    if (line != 0 && dir.empty()) {
        report.error(line, "empty key Outbound in [GENERAL]: the outbound directory");
    }
    // The zone after the comma must be 1 to 65535. A blank zone, as in "out,", gives 0, which
    // means the zone of OWNADDR.
    cfg.OUTBOUNDZONE =
        comma == std::string::npos
            ? 0
            : static_cast<std::uint16_t>(number_key(report, line, "Outbound zone",
                                                    value.substr(comma + 1), 1, 0xFFFF, 0));
}

void parse_submit(TCfgReport& report, TCfg& cfg) {
    // The whole value is upper-cased before the address is split off, so the flag words may be
    // written in any case.
    const std::string submit = UPSTR(segment("SUBMIT"));
    const std::uint32_t line = segment_line("SUBMIT");
    // A blank SUBMIT turns submission off. Any other value sets the yes bit, even if the address
    // is then reported as bad.
    if (trim_blanks(submit).empty()) {
        cfg.SUBMIT = 0;
        return;
    }
    cfg.SUBMIT = k_flag_yes;
    const auto comma = submit.find(',');
    if (comma == std::string::npos) {
        take_address(report, line, "Submit", submit, cfg.SUBMITADDR);
        return;
    }
    take_address(report, line, "Submit", submit.substr(0, comma), cfg.SUBMITADDR);
    // Only the words after the first comma are checked against the list. The flag bits below come
    // from substring tests on the whole value.
    check_words(report, line, "Submit", submit.substr(comma + 1),
                {"CRASH", "INTL", "KILLSENT", "HOLD", "DIRECT", "IMMEDIATE"});
    if (contains(submit, "CRASH")) cfg.SUBMIT |= k_flag_crash;
    if (contains(submit, "INTL")) cfg.SUBMIT |= k_flag_intl;
    if (contains(submit, "KILLSENT")) cfg.SUBMIT |= k_flag_killsent;
    if (contains(submit, "HOLD")) cfg.SUBMIT |= k_flag_hold;
    if (contains(submit, "DIRECT")) cfg.SUBMIT |= k_flag_direct;
    if (contains(submit, "IMMEDIATE")) cfg.SUBMIT |= k_flag_immediate;
}

}  // namespace

bool PARSECFG(TCfgReport& report) {
    TCfg& cfg = *CFG;
    // Success is judged by the errors added during this call only, so errors already in the report
    // do not make it fail.
    const std::size_t errors_before = report.errors();
    const std::string log = std::string(trim_blanks(general("LOG")));
    if (log.empty()) {
        report.error(general_line("LOG"), "no Logfile defined! (key Log in [GENERAL])");
    }
    // An empty Log key is still stored, as the empty path, after the error.
    take_path(report, general_line("LOG"), cfg.LOGFILE, "LOG", resolve(cfg, log));
    cfg.LOGLEVEL = static_cast<std::uint8_t>(
        number_key(report, general_line("LOGLEVEL"), "LogLevel", general("LOGLEVEL"), 0, 5,
                   k_default_log_level));
    take_dir(report, cfg, cfg.MASTERDIR, "Master", "the folder of the program's own files");
    take_dir(report, cfg, cfg.UPDATEDIR, "Update", "the folder of accepted updates");
    take_dir(report, cfg, cfg.BADDIR, "Bad", "the folder of rejected updates");
    take_dir(report, cfg, cfg.OUTPATH, "OutPath", "the folder of the compiled segment");
    take_dir(report, cfg, cfg.MAILDIR, "MailDir", "the inbound folder where updates arrive");
    take_netmail(report, cfg);
    parse_outbound(report, cfg);
    cfg.BUSYSTALE = static_cast<std::uint16_t>(number_key(
        report, general_line("BUSYSTALE"), "BusyStale", general("BUSYSTALE"), 1, 8760, 12));

    // The [GENERAL] keys above are checked even when the segment section is missing. When the
    // section is missing, the segment keys are not read at all.
    if (INI.GETSECNUM(SECNAME) == 0) {
        report.error(0, "Section \"" + SECNAME.str() + "\" not found or empty!");
        return false;
    }

    cfg.OUTFILE = segment("OUTFILE");
    if (trim_blanks(cfg.OUTFILE.view()).empty()) {
        report.error(segment_line("OUTFILE"),
                     "no OutFile in [" + SECNAME.str() + "]: the file name of the segment");
    }
    cfg.OUTDIFF = segment("OUTDIFF");
    take_path(report, segment_line("PROLOG"), cfg.PROLOG, "PROLOG", resolve(cfg, segment("PROLOG")));
    take_path(report, segment_line("EPILOG"), cfg.EPILOG, "EPILOG", resolve(cfg, segment("EPILOG")));
    take_path(report, segment_line("COPYRIGHT"), cfg.COPYRIGHT, "COPYRIGHT",
              resolve(cfg, segment("COPYRIGHT")));
    take_path(report, segment_line("CREATEBATCH"), cfg.CREATEBATCH, "CREATEBATCH",
              resolve(cfg, segment("CREATEBATCH")));
    cfg.CALLBATCH = segment("CALLBATCH");
    cfg.PROCESSDAY = process_day(report);
    cfg.NOTIFYERR = notify_key(report, "NotifyErr");
    cfg.NOTIFYOK = notify_key(report, "NotifyOk");
    const std::string own = segment("OWNADDR");
    if (trim_blanks(own).empty()) {
        report.error(segment_line("OWNADDR"), "no OwnAddr in [" + SECNAME.str() +
                                                  "]: the address every netmail is sent from");
    } else {
        take_address(report, segment_line("OWNADDR"), "OwnAddr", own, cfg.OWNADDR);
    }
    parse_submit(report, cfg);

    cfg.NETNAME = segment("NETNAME");
    const std::string type = segment("TYPE");
    // A blank Type is accepted and, through type_code, gives the node code.
    if (!trim_blanks(type).empty() && !is_type_word(trim_blanks(type), true)) {
        report.error(segment_line("TYPE"), "Type: unknown word \"" + type +
                                               "\" (Composite, Zone, Region, Net, Hub or Node)");
    }
    cfg.NLTYPE = type_code(trim_blanks(type), true);
    parse_baud(report, cfg);
    parse_standard(report, cfg);
    parse_archive(report, cfg);
    cfg.ALLOWFLAGS = split_allow_flags(segment("ALLOWFLAGS"));
    cfg.MAXSHRINK = static_cast<std::uint8_t>(number_key(
        report, segment_line("MAXSHRINK"), "MaxShrink", segment("MAXSHRINK"), 0, 100, 10));
    // This is parsed last, after the other segment keys, and walks the section's options in the
    // order they were written.
    parse_repeated(report, cfg);
    return report.errors() == errors_before;
}

// For example, " xa:1, ,ibn " gives {"XA", "IBN"}. A piece that starts with ':' becomes empty and
// is dropped.
std::vector<std::string> split_allow_flags(std::string_view value) {
    std::vector<std::string> flags;
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view piece = trim_blanks(value.substr(0, comma));
        // The last piece has no comma after it, so the whole rest is removed and the loop ends.
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        piece = piece.substr(0, piece.find(':'));
        if (!piece.empty()) flags.push_back(UPSTR(piece));
    }
    return flags;
}

std::vector<std::uint16_t> split_baud_list(std::string_view value, std::size_t& pieces) {
    std::vector<std::uint16_t> rates;
    pieces = 0;
    // An empty value gives no speeds and 0 pieces. A trailing comma, as in "300,", counts as a
    // second, empty piece, which is read as 0.
    if (value.empty()) return rates;
    while (true) {
        const auto comma = value.find(',');
        // Pieces past k_max_baud are still counted, so the caller can warn about them, but they
        // are not stored.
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
    // The span covers only the NUMBAUD speeds actually read, and it points into cfg.BAUD. The
    // record must outlive the rules and keep those speeds unchanged while the rules are in use.
    rules.baud = std::span<const std::uint16_t>(cfg.BAUD.data(), cfg.NUMBAUD);
    rules.allow_flags = cfg.ALLOWFLAGS;
    return rules;
}

TPartEntry part_entry(const TUpdFile& part) {
    TPartEntry entry;
    entry.number = part.PARTADDR;
    // A network part opens with a Host entry. Node, composite, and any other code give ENTRY_NONE.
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
