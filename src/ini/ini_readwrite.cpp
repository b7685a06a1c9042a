// Loading the configuration store from its file and writing it back. The
// file is read whole and its lines are kept as they were, so that the
// write-back changes no byte but those of the entries that were set.
#include <fcntl.h>

#include <string>
#include <vector>

#include "ini/inifile2.h"
#include "util/fd.h"
#include "util/fsys.h"
#include "util/generalp.h"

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

// The whole file; false when it is not there, is no regular file (a
// directory, a FIFO) or cannot be read. `absent` tells the first case.
bool read_whole(const std::string& path, std::string& data, bool& absent) {
    data.clear();
    absent = false;
    TIoError err = TIoError::none;
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
    // is then refused as no regular file.
    TFd fd = open_fd(path, O_RDONLY | O_NONBLOCK, 0, err);
    if (!fd) {
        absent = err == TIoError::not_found;
        return false;
    }
    if (!fsys::is_regular_file(path)) return false;
    constexpr std::size_t chunk = std::size_t{64} * 1024;
    for (;;) {
        const std::size_t had = data.size();
        data.resize(had + chunk);
        std::size_t got = 0;
        if (!ok(read_full(fd.get(), data.data() + had, chunk, got))) return false;
        data.resize(had + got);
        if (got < chunk) return true;
    }
}

bool is_blank_line(std::string_view line) {
    for (char c : line) {
        if (!is_blank(c)) return false;
    }
    return true;
}

}  // namespace

// The file's lines end at CR, LF or CR LF (LF CR ends two lines, the second
// empty), and the byte 0x1A ends the file: what follows it is kept for the
// write-back but never read. Each line is looked at as far as its first 255
// characters.
void TIniFile::READINI() {
    DELINI();
    std::string data;
    bool absent = false;
    if (path_.empty() || !read_whole(path_, data, absent)) {
        source_ = absent ? TSource::absent : TSource::unreadable;
        return;
    }
    source_ = TSource::loaded;

    std::string_view body(data);
    const std::size_t eof = body.find('\x1A');
    if (eof != std::string_view::npos) {
        tail_ = std::string(body.substr(eof));
        body = body.substr(0, eof);
    }
    for (std::size_t pos = 0; pos < body.size();) {
        const std::size_t end = body.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            raw_lines_.push_back({std::string(body.substr(pos)), ""});
            break;
        }
        const std::size_t end_len =
            body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n' ? 2 : 1;
        raw_lines_.push_back(
            {std::string(body.substr(pos, end - pos)), std::string(body.substr(end, end_len))});
        pos = end + end_len;
    }
    for (const TRawLine& raw : raw_lines_) {
        if (!raw.end.empty()) {
            line_end_ = raw.end;
            break;
        }
    }
    // A file that begins with the end byte: one line made of that byte.
    if (raw_lines_.empty() && !tail_.empty()) unrecognised_.push_back({1, ""});

    TIniSection* last_sec = nullptr;
    TIniOption* last_opt = nullptr;
    auto add_section = [&](std::string_view name, std::uint32_t line) {
        auto sec = std::make_unique<TIniSection>();
        sec->NAME = UPSTR(name);
        sec->LINE = line;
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

    std::uint32_t number = 0;
    for (const TRawLine& raw : raw_lines_) {
        ++number;
        const std::string_view line = std::string_view(raw.text).substr(0, max_line);
        if (is_blank_line(line)) continue;
        if (line[0] == '[') {
            const std::string_view rest = line.substr(1);
            add_section(rest.substr(0, rest.find(']')), number);
            continue;
        }
        if (line.find_first_of("=;") == std::string_view::npos) {
            unrecognised_.push_back({number, last_sec != nullptr ? last_sec->NAME.str() : ""});
            continue;
        }
        std::unique_ptr<TIniOption> opt;
        if (line[0] == ';') {
            opt = std::make_unique<TIniOption>();
            opt->NAME = ";";
            opt->COMMENT = line.substr(1);
        } else {
            opt = parse_entry(line);
        }
        opt->LINE = number;
        // Entries before the first header: a nameless first section.
        if (last_sec == nullptr) add_section("", 0);
        opt->PREVOPT = last_opt;
        TIniOption* raw_opt = opt.get();
        if (last_opt == nullptr) {
            last_sec->OPTIONS = std::move(opt);
        } else {
            last_opt->NEXTOPT = std::move(opt);
        }
        last_opt = raw_opt;
    }
    AKTSEC = nullptr;
    AKTOPT = nullptr;
}

std::string TIniFile::entry_line(const TIniOption& opt) const {
    std::string line;
    if (opt.NAME.view() == ";") {
        line = ";" + opt.COMMENT.str();
    } else {
        line = opt.NAME.str() + SEP + opt.VALUE.str();
        if (!opt.COMMENT.empty()) {
            std::string head = COMMENTPOS != 0 ? FILLSTR(line, ' ', COMMENTPOS) : line;
            head += "  ;";
            // A comment is written only as far as the line has room, and
            // without trailing blanks, so that it loads back as written;
            // when none of it fits, neither does its ";".
            if (head.size() < max_line) {
                const std::string comment =
                    STRCUT(opt.COMMENT.view().substr(0, max_line - head.size()));
                if (!comment.empty()) line = head + comment;
            }
        }
    }
    if (line.size() > max_line) line.resize(max_line);
    return line;
}

std::string TIniFile::render() const {
    // Where the new entries go: after the last entry of their section that
    // is not a comment line, else after its last comment line, else after
    // its header. A section that has none of these is new and goes at the
    // end of the file.
    std::vector<const TIniOption*> edited(raw_lines_.size() + 1, nullptr);
    std::vector<std::vector<const TIniOption*>> added(raw_lines_.size() + 1);
    std::vector<const TIniSection*> new_sections;
    for (const TIniSection* sec = INITREE.get(); sec != nullptr; sec = sec->NEXTSEC.get()) {
        std::uint32_t last_entry = 0;
        std::uint32_t last_comment = 0;
        for (const TIniOption* opt = sec->OPTIONS.get(); opt != nullptr; opt = opt->NEXTOPT.get()) {
            if (opt->LINE == 0 || opt->LINE > raw_lines_.size()) continue;
            if (opt->NAME.view() == ";") {
                last_comment = opt->LINE;
            } else {
                last_entry = opt->LINE;
            }
            if (opt->edited) edited[opt->LINE] = opt;
        }
        std::uint32_t anchor = last_entry != 0 ? last_entry : last_comment;
        if (anchor == 0 && sec->LINE <= raw_lines_.size()) anchor = sec->LINE;
        if (anchor == 0) {
            new_sections.push_back(sec);
            continue;
        }
        for (const TIniOption* opt = sec->OPTIONS.get(); opt != nullptr; opt = opt->NEXTOPT.get()) {
            if (opt->LINE == 0) added[anchor].push_back(opt);
        }
    }

    std::string out;
    bool open = false;  // the last line put has no line end yet
    auto put = [&](std::string_view text, std::string_view end) {
        if (open) out += line_end_;
        out += text;
        out += end;
        open = end.empty();
    };
    for (std::uint32_t number = 1; number <= raw_lines_.size(); ++number) {
        const TRawLine& raw = raw_lines_[number - 1];
        if (edited[number] != nullptr) {
            put(entry_line(*edited[number]), raw.end);
        } else {
            put(raw.text, raw.end);
        }
        for (const TIniOption* opt : added[number]) put(entry_line(*opt), line_end_);
    }
    for (const TIniSection* sec : new_sections) {
        // A nameless section needs no header at the top of a file without
        // sections; further down "[]" keeps its entries from joining the
        // section above.
        if (!sec->NAME.empty() || sec != INITREE.get()) put("[" + sec->NAME.str() + "]", line_end_);
        for (const TIniOption* opt = sec->OPTIONS.get(); opt != nullptr; opt = opt->NEXTOPT.get()) {
            put(entry_line(*opt), line_end_);
        }
    }
    out += tail_;
    return out;
}

void TIniFile::WRITEINI() {
    if (!changed_ || path_.empty()) return;
    // A file that is there but could not be read is not replaced by what
    // little the store holds, and a read-only one is left as it is.
    if (source_ != TSource::loaded && source_ != TSource::absent) return;
    if (source_ == TSource::loaded) {
        TIoError err = TIoError::none;
        if (!open_fd(path_, O_WRONLY | O_NONBLOCK, 0, err)) return;
    }
    // Errors are not reported; the old file stays whole when writing fails.
    (void)fsys::write_file_atomic(path_, render());
}

}  // namespace quilt
