// Loading the configuration store from its file and writing it back in the
// normalised layout: CR LF line ends, no blank lines, "  ;" before a
// comment, lines of at most 255 characters.
#include <algorithm>
#include <string>
#include <vector>

#include "ini/inifile2.h"
#include "util/fsys.h"
#include "util/generalp.h"
#include "util/textfile.h"

namespace quilt {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// STRCUT: the text without trailing blanks.
std::string STRCUT(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// CUTSTR: the text without leading blanks.
std::string CUTSTR(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return std::string(s);
}

// FILLSTR: the text padded with `ch` to `len`; a longer text is unchanged.
std::string FILLSTR(std::string_view s, char ch, std::size_t len) {
    std::string out(s);
    if (out.size() < len) out.append(len - out.size(), ch);
    return out;
}

constexpr std::size_t max_line = 255;

// The text as its field keeps it: cut to the field's `capacity` first and
// only then freed of trailing blanks, so that the field never ends in a blank
// that the next load would drop (the write-back would change again).
std::string cut_then_trim(std::string_view s, std::size_t capacity) {
    return STRCUT(s.substr(0, capacity));
}

// An entry line, split at its first "=" and its first ";". A line whose
// first ";" comes before any "=" is split at the ";" alone: the text before
// it is the value of a nameless entry and everything after it, "=" included,
// is the comment. It is written back as "=value  ;comment", which loads to
// the same entry.
std::unique_ptr<TIniOption> parse_entry(std::string_view line) {
    auto opt = std::make_unique<TIniOption>();
    const std::size_t semi = line.find(';');
    std::size_t eq = line.find('=');
    if (semi != std::string_view::npos && eq != std::string_view::npos && semi < eq) {
        eq = std::string_view::npos;
    }
    std::size_t value_start = 0;
    if (eq != std::string_view::npos) {
        opt->NAME = cut_then_trim(line.substr(0, eq), decltype(opt->NAME)::capacity);
        value_start = eq + 1;
    }
    if (semi != std::string_view::npos) {
        opt->VALUE = cut_then_trim(CUTSTR(line.substr(value_start, semi - value_start)),
                                   decltype(opt->VALUE)::capacity);
        opt->COMMENT =
            cut_then_trim(CUTSTR(line.substr(semi + 1)), decltype(opt->COMMENT)::capacity);
    } else {
        opt->VALUE = CUTSTR(line.substr(value_start));
    }
    return opt;
}

}  // namespace

void TIniFile::READINI() {
    DELINI();
    // Lines end at CR, LF or CR LF, are cut to 255 characters, and 0x1A
    // ends the file.
    TTextReader in;
    if (path_.empty() || !in.open(path_)) return;

    TIniSection* last_sec = nullptr;
    TIniOption* last_opt = nullptr;
    auto add_section = [&](std::string_view name) {
        auto sec = std::make_unique<TIniSection>();
        sec->NAME = UPSTR(name);
        sec->PREVSEC = last_sec;
        TIniSection* raw = sec.get();
        if (last_sec == nullptr) {
            INITREE = std::move(sec);
        } else {
            last_sec->NEXTSEC = std::move(sec);
        }
        last_sec = raw;
        last_opt = nullptr;
    };

    std::string line;
    while (in.next(line)) {
        if (line.empty()) continue;
        if (line[0] == '[') {
            std::string_view rest = std::string_view(line).substr(1);
            add_section(rest.substr(0, rest.find(']')));
            continue;
        }
        if (line.find_first_of("=;") == std::string::npos) continue;
        std::unique_ptr<TIniOption> opt;
        if (line[0] == ';') {
            opt = std::make_unique<TIniOption>();
            opt->NAME = ";";
            opt->COMMENT = std::string_view(line).substr(1);
        } else {
            opt = parse_entry(line);
        }
        // Entries before the first header: a nameless first section.
        if (last_sec == nullptr) add_section("");
        opt->PREVOPT = last_opt;
        TIniOption* raw = opt.get();
        if (last_opt == nullptr) {
            last_sec->OPTIONS = std::move(opt);
        } else {
            last_opt->NEXTOPT = std::move(opt);
        }
        last_opt = raw;
    }
    AKTSEC = nullptr;
    AKTOPT = nullptr;
}

std::string TIniFile::render() const {
    std::string out;
    auto put = [&out](std::string line) {
        if (line.size() > max_line) line.resize(max_line);
        out += line;
        out += "\r\n";
    };
    bool at_top = true;
    for (const TIniSection* sec = INITREE.get(); sec != nullptr; sec = sec->NEXTSEC.get()) {
        // A nameless section without entries (a bare "[" or "[]" line) holds
        // nothing and is left out: written as "[]" it would load as the
        // first section, whose header is never written.
        if (sec->NAME.empty() && !sec->OPTIONS) continue;
        // A nameless section needs no header at the top of the file; further
        // down "[]" keeps its entries from joining the section above.
        if (!sec->NAME.empty() || !at_top) put("[" + UPSTR(sec->NAME.view()) + "]");
        at_top = false;
        for (const TIniOption* opt = sec->OPTIONS.get(); opt != nullptr; opt = opt->NEXTOPT.get()) {
            if (opt->NAME.view() == ";") {
                put(";" + opt->COMMENT.str());
                continue;
            }
            std::string line = opt->NAME.str() + SEP + opt->VALUE.str();
            if (!opt->COMMENT.empty()) {
                std::string head = COMMENTPOS != 0 ? FILLSTR(line, ' ', COMMENTPOS) : line;
                head += "  ;";
                // A comment is written only as far as the line has room, and
                // without trailing blanks, so that it loads back as written;
                // when none of it fits, neither does its ";".
                if (head.size() < max_line) {
                    const std::string comment =
                        STRCUT(opt->COMMENT.view().substr(0, max_line - head.size()));
                    if (!comment.empty()) line = head + comment;
                }
            }
            put(std::move(line));
        }
    }
    return out;
}

void TIniFile::WRITEINI() {
    if (!INITREE || path_.empty()) return;
    // Errors are not reported; the old file stays whole when writing fails.
    (void)fsys::write_file_atomic(path_, render());
}

}  // namespace quilt
