// The segment build: the body of the segment is produced twice from the same
// files, once for its CRC-16 and once into the output; the CRC goes into the
// header line (of a composite list, or of every
// list under the current standard), and the output file is written under a
// temporary name beside its final one and renamed into place only when it is
// complete, so a crash or a full disk never leaves a cut segment where a
// mailer or the next coordinator may take it. The nodediff from the previous
// segment and the ZIP archives follow the published segment.
//
// Before anything is written the new segment is compared with the previous
// one (the file the nodediff starts from): a segment from which the entry of
// a part that stood in the previous one is gone, or whose node lines fall by
// more than MAXSHRINK percent, is held back, so that a broken update
// directory or configuration never publishes a list that deletes half a net.
#include "app/segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "app/archive.h"
#include "app/linecheck.h"
#include "app/nodediff.h"
#include "app/quilt.h"
#include "util/fd.h"
#include "util/fsys.h"
#include "util/generalp.h"
#include "util/textfile.h"

namespace quilt {

namespace {

constexpr int end_of_text = 0x1A;  // ends a text file; nothing after it is read
constexpr std::string_view crlf = "\r\n";

// Where the body of the segment goes: into the CRC alone (the first pass),
// or also into the output file in large blocks (the second). Both passes
// count the bytes, so that a body that came out otherwise the second time is
// told apart.
class TBodySink {
public:
    static constexpr std::size_t k_block = std::size_t{256} * 1024;
    // Disk writes are started every this many bytes, so that the flush
    // before publishing finds most of the file already on its way.
    static constexpr std::uint64_t k_writeback_step = std::uint64_t{8} << 20;

    // -1: the CRC and count only.
    explicit TBodySink(int fd = -1) : fd_(fd) { buf_.reserve(k_block); }
    // The CRC is taken a block at a time in both passes: far faster than
    // line by line.
    void put(std::string_view line) {
        if (buf_.size() + line.size() + crlf.size() > k_block) flush_block();
        buf_.append(line);
        buf_.append(crlf);
    }
    // Writes the header line, which no CRC covers.
    void put_header(std::string_view line) {
        put_raw(line);
        put_raw(crlf);
    }
    // Writes out what is held; false when any write failed.
    [[nodiscard]] bool finish() {
        flush_block();
        return ok(error_);
    }
    // The first write failure, or none.
    TIoError error() const { return error_; }
    std::uint16_t crc() const { return crc_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    void put_raw(std::string_view text) {
        if (buf_.size() + text.size() > k_block) flush_block();
        buf_.append(text);
        header_ += text.size();
    }
    void flush_block() {
        if (buf_.empty()) return;
        const std::size_t body = buf_.size() - header_;
        crc_ = crc16_update(crc_, reinterpret_cast<const unsigned char*>(buf_.data() + header_), body);
        bytes_ += body;
        header_ = 0;
        if (fd_ < 0) {
            buf_.clear();
            return;
        }
        if (ok(error_)) error_ = write_all(fd_, buf_.data(), buf_.size());
        written_ += buf_.size();
        buf_.clear();
        if (written_ - started_ >= k_writeback_step) {
            (void)::sync_file_range(fd_, static_cast<off_t>(started_),
                                    static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
            started_ = written_;
        }
    }

    int fd_;
    std::string buf_;
    std::size_t header_ = 0;  // bytes of the header line at the front of buf_
    std::uint16_t crc_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;  // bytes whose writing to disk has been started
    TIoError error_ = TIoError::none;
};

// A year of two digits from the clock: below 38 it is 20xx, else 19xx.
std::uint16_t normalised_year(std::uint16_t year) {
    if (year < 38) return static_cast<std::uint16_t>(2000 + year);
    if (year < 1900) return static_cast<std::uint16_t>(1900 + year);
    return year;
}

void check_data_lines(const TCfg& cfg);

// Why the text file at `path` could not be opened for reading.
std::string open_failure(const std::string& path) {
    std::string reason = not_regular_reason(path);
    if (!reason.empty()) return reason;
    // A regular file: opening it again only asks for the reason.
    TIoError err = TIoError::none;
    TFd fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, err);
    return io_error_text(ok(err) ? TIoError::io : err);
}

// "Hub 100 (HUB100.UPD)": a part as log lines name it, by its entry and its
// update file; a node part by its update file alone.
std::string part_text(const TUpdFile& part) {
    const TPartEntry entry = part_entry(part);
    const char* keyword = nullptr;
    switch (entry.kind) {
    case ENTRY_ZONE: keyword = "Zone"; break;
    case ENTRY_REGION: keyword = "Region"; break;
    case ENTRY_HOST: keyword = "Host"; break;
    case ENTRY_HUB: keyword = "Hub"; break;
    case ENTRY_NONE: break;
    }
    if (keyword == nullptr) return part.UPD.str();
    return std::string(keyword) + " " + INTTOSTR(entry.number) + " (" + part.UPD.str() + ")";
}

// The administrative entry a data line starts with (its keyword and number,
// the keyword in any case, blanks around the number allowed); false for any
// other line.
bool entry_of(std::string_view line, TPartEntry& entry) {
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) return false;
    const std::string_view keyword = line.substr(0, comma);
    const auto is = [&](std::string_view name) {
        if (keyword.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if ((keyword[i] | 0x20) != (name[i] | 0x20)) return false;
        }
        return true;
    };
    if (is("Zone")) {
        entry.kind = ENTRY_ZONE;
    } else if (is("Region")) {
        entry.kind = ENTRY_REGION;
    } else if (is("Host")) {
        entry.kind = ENTRY_HOST;
    } else if (is("Hub")) {
        entry.kind = ENTRY_HUB;
    } else {
        return false;
    }
    std::string_view field = line.substr(comma + 1);
    field = field.substr(0, field.find(','));
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    if (field.empty() || field.size() > 5 ||
        field.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const std::uint32_t number = static_cast<std::uint32_t>(std::stoul(std::string(field)));
    if (number > 0xFFFF) return false;
    entry.number = static_cast<std::uint16_t>(number);
    return true;
}

// What the guard compares of a segment: its node lines (the lines that are
// not empty and no comment) and which of the parts' own entries stand in it.
class TCensus {
public:
    explicit TCensus(const TCfg& cfg) {
        for (std::size_t i = 0; i < cfg.NUMFILES && i < k_max_files; ++i) {
            const TPartEntry entry = part_entry(cfg.FILES[i]);
            if (entry.kind != ENTRY_NONE) wanted_.push_back({entry, i, false});
        }
    }

    // Counts one line of the segment (line end removed).
    void see(std::string_view line) {
        if (line.empty() || line[0] == ';' || line[0] == end_of_text) return;
        ++node_lines_;
        // Only a line starting like Zone, Region, Host or Hub is looked at.
        const char c = static_cast<char>(line[0] | 0x20);
        if (wanted_.empty() || (c != 'z' && c != 'r' && c != 'h')) return;
        TPartEntry entry;
        if (!entry_of(line, entry)) return;
        for (TWanted& w : wanted_) {
            if (w.entry.kind == entry.kind && w.entry.number == entry.number) w.seen = true;
        }
    }

    std::uint64_t node_lines() const { return node_lines_; }
    // Whether any part has an entry of its own to look for.
    bool has_entries() const { return !wanted_.empty(); }
    // The configuration index of each part whose entry was seen.
    std::vector<std::size_t> seen_parts() const {
        std::vector<std::size_t> parts;
        for (const TWanted& w : wanted_) {
            if (w.seen) parts.push_back(w.part);
        }
        return parts;
    }
    bool seen(std::size_t part) const {
        for (const TWanted& w : wanted_) {
            if (w.part == part) return w.seen;
        }
        return false;
    }

private:
    struct TWanted {
        TPartEntry entry;
        std::size_t part;  // index in CFG->FILES
        bool seen;
    };
    std::vector<TWanted> wanted_;
    std::uint64_t node_lines_ = 0;
};

// The build in progress: its date, and the sink of the pass under way. The
// body is produced twice from the same files, once for its CRC and once into
// the output file; a file that cannot be read is logged in the first pass
// only, which also takes the census of the body for the guard.
struct TBuild {
    TDateTimeRec DT;
    TBodySink* sink = nullptr;
    TCensus* census = nullptr;
    bool quiet = false;

    void put(std::string_view line) {
        if (census != nullptr) census->see(line);
        sink->put(line);
    }

    // Appends the text file FNAME to the body, dropping empty lines (and
    // comment lines when SKIPCOMMENTS); in the copyright notice (ISCPY) the
    // first "####" of a line becomes the build's year. A file that cannot be
    // read is a step left undone: the segment goes out without it.
    void COPYFILE(const std::string& FNAME, bool ISCPY, bool SKIPCOMMENTS) {
        TTextReader reader;
        if (!reader.open(FNAME)) {
            if (!quiet) log_undone("Could not open " + quoted(FNAME) + ": " + open_failure(FNAME));
            return;
        }
        std::string_view line;
        std::string owned;  // a line that is changed before it goes out
        bool first = true;
        while (reader.next_view(line)) {
            if (first) {
                // A byte-order mark would stand in the middle of the segment.
                owned = line;
                drop_utf8_bom(owned);
                line = owned;
                first = false;
            }
            if (line.empty() || line[0] == end_of_text) continue;
            if (SKIPCOMMENTS && line[0] == ';') continue;
            if (ISCPY) {
                owned = line;
                std::size_t at = owned.find("####");
                if (at != std::string::npos) owned.replace(at, 4, INTTOSTR(DT.YEAR));
                line = owned;
            }
            put(line);
        }
        if (reader.failed()) {
            const TIoError err = last_io_error();
            if (!quiet) log_undone("Could not read " + quoted(FNAME) + ": " + io_error_text(err));
        }
        if (!reader.close() && !quiet) {
            log_undone("Could not close " + quoted(FNAME) + ": " + io_error_text(last_io_error()));
        }
    }

    // The whole body: copyright, prolog, the DATA lines, ";A", each part's
    // accepted update followed by ";A", epilog.
    void body(const TCfg& cfg) {
        const bool composite = cfg.NLTYPE == k_nl_composite;
        if (composite && !cfg.COPYRIGHT.empty()) COPYFILE(cfg.COPYRIGHT.str(), true, false);
        if (composite && !cfg.PROLOG.empty()) COPYFILE(cfg.PROLOG.str(), false, false);
        if (!quiet && cfg.STANDARD != STD_CLASSIC) check_data_lines(cfg);
        for (std::size_t i = 0; i < cfg.NUMDATA && i < k_max_data; ++i) {
            const std::string& data = cfg.DATA[i].str();
            if (!data.empty() && data[0] != end_of_text) put(data);
        }
        put(";A");
        for (std::size_t i = 0; i < cfg.NUMFILES && i < k_max_files; ++i) {
            const TUpdFile& part = cfg.FILES[i];
            std::string upd = cfg.UPDATEDIR.str() + part.UPD.str();
            if (!FILEEXIST(upd)) continue;
            COPYFILE(upd, false, part.SKIPCOMMENTS);
            put(";A");
        }
        if (composite && !cfg.EPILOG.empty()) COPYFILE(cfg.EPILOG.str(), false, false);
    }
};

// The header line. The current standard asks for it on every segment, with
// the day number in three digits and the CRC in five; the classic one writes
// both without leading zeros.
std::string header_line(const TDateTimeRec& dt, std::uint16_t day, std::uint16_t crc,
                        TStandard standard) {
    const bool padded = standard == STD_FTS5000;
    std::string crc_text = INTTOSTR(crc);
    if (padded && crc_text.size() < 5) crc_text.insert(0, 5 - crc_text.size(), '0');
    return ";A " + CFG->NETNAME.str() + " Nodelist for " + WKDAYSENG[dt.DAYOFWEEK % 7] + ", " +
           MONTHSENG[dt.MONTH <= 12 ? dt.MONTH : 0] + " " + INTTOSTR(dt.DAY) + ", " +
           INTTOSTR(dt.YEAR) + " -- Day number " + (padded ? INTTOSTR03(day) : INTTOSTR(day)) +
           " : " + crc_text;
}

// The coordinator's own DATA lines, checked by the segment's rules while the
// segment is built. Each finding is logged with its line; the lines go into
// the segment as they stand.
void check_data_lines(const TCfg& cfg) {
    TUpdateCheck check(line_rules(cfg));
    for (std::size_t i = 0; i < cfg.NUMDATA && i < k_max_data; ++i) {
        const std::string& data = cfg.DATA[i].str();
        if (data.empty() || data[0] == end_of_text) continue;
        check.check(data, [&](std::uint8_t code, std::string_view errstr) {
            log_line(1, "DATA line " + INTTOSTR(static_cast<std::int32_t>(i + 1)) + " > " + data);
            log_line(1, finding_text(code, errstr));
        });
    }
}

// The file name of a path, without its directory.
std::string file_name(std::string_view path) {
    const fsys::PathParts parts = fsys::split_path(path);
    return parts.name + parts.ext;
}

// Writes the nodediff from `prev` to `next` into `target`; false, after a log
// line naming `shown` (where the diff is published), when that fails.
bool write_diff(const std::string& prev, const std::string& next, const std::string& target,
                const std::string& shown) {
    const TDiffResult r = write_nodediff(prev, next, target);
    if (!r.ok) {
        log_undone("Could not create diff " + quoted(shown) + ": " + r.error);
        return false;
    }
    if (r.coarse) log_line(4, "diff " + shown + " is coarse: the comparison reached its limit");
    return true;
}

// The ZIP archive of `file` beside it; false, after a log line, when it
// cannot be written (an archive of the same name stays as it was).
bool write_archive(const std::string& file) {
    const std::string zip = zip_name(file);
    const TZipResult r = write_zip(file, zip);
    if (!r.ok) {
        log_undone("Could not create archive " + quoted(zip) + ": " + r.error);
        return false;
    }
    log_line(4, "created archive " + zip);
    return true;
}

void log_no_previous() {
    log_line(4, "no previous segment: no diff written");
}

// The nodediff of a build whose OUTFILE has a dot. The commit replaces the
// previous segment, so the diff is made from it while it still stands,
// against the new segment's temporary file, into a directory of its own
// beside the segment; it is published only once the new segment is.
class TStagedDiff {
public:
    // False when the output could not be flushed for reading.
    [[nodiscard]] bool prepare(fsys::TAtomicFile& out, const std::string& out_path,
                               const std::string& diff_path) {
        if (!fsys::is_regular_file(out_path)) {
            no_previous_ = true;
            return true;
        }
        if (!out.flush()) return false;
        if (TIoError err = dir_.create(CFG->OUTPATH.str()); !ok(err)) {
            log_undone("Could not create diff " + quoted(diff_path) + ": " + io_error_text(err));
            return true;
        }
        const std::string staged = dir_.file(file_name(diff_path));
        if (write_diff(out_path, out.temp_path(), staged, diff_path)) staged_ = staged;
        return true;
    }

    // After the commit: moves the diff into place. True when it is there.
    bool publish(const std::string& diff_path) {
        if (no_previous_) log_no_previous();
        if (staged_.empty()) return false;
        if (const int err = fsys::move_replacing(staged_, diff_path); err != 0) {
            log_undone("Could not create diff " + quoted(diff_path) + ": " +
                       io_error_text(io_error_from_errno(err)));
            return false;
        }
        return true;
    }

private:
    TPrivateDir dir_;  // removed, with a diff never published, when the build ends
    std::string staged_;
    bool no_previous_ = false;
};

// The nodediff's path, or empty when none is to be written. A name that
// would replace the segment or its archive is refused with a log line.
std::string diff_path_of(const std::string& out_path, std::uint16_t day) {
    if (CFG->OUTDIFF.empty()) return {};
    std::string diff_path = CFG->OUTPATH.str() + nodediff_name(CFG->OUTDIFF.view(), day);
    const std::string diff_name = UPSTR(file_name(diff_path));
    if (diff_name == UPSTR(file_name(out_path)) ||
        diff_name == UPSTR(file_name(zip_name(out_path)))) {
        log_undone("Not writing diff " + quoted(diff_path) + ": it would replace the segment");
        return {};
    }
    return diff_path;
}

// The moment the file at `path` last changed (its ctime: data, name or
// status, which no program can set), in nanoseconds since 1970; false when
// it is no regular file.
bool changed_at(const std::string& path, std::int64_t& ns) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

// Logs each part without an accepted update: none filed at all, or (with a
// previous segment) none filed since that segment was published. An
// update is filed by a rename, so its change time is when it was accepted.
void report_parts_without_update(const TCfg& cfg, const std::string& prev) {
    std::int64_t published = 0;
    const bool dated = !prev.empty() && changed_at(prev, published);
    for (std::size_t i = 0; i < cfg.NUMFILES && i < k_max_files; ++i) {
        const TUpdFile& part = cfg.FILES[i];
        const std::string upd = cfg.UPDATEDIR.str() + part.UPD.str();
        std::int64_t filed = 0;
        if (!changed_at(upd, filed)) {
            log_line(1, "No accepted update of part " + part_text(part));
        } else if (dated && filed < published) {
            log_line(1, "No accepted update of part " + part_text(part) + " since " + quoted(prev) +
                            "; the last was filed " + local_time_text(filed / 1000000000));
        }
    }
}

// Why the new segment, whose census is `next`, must not replace the previous
// segment `prev`; empty when nothing speaks against it. A previous segment
// that cannot be read is logged and not compared with.
std::string hold_reason(const TCfg& cfg, const TCensus& next, const std::string& prev) {
    // Nothing to compare: no entries, and no shrinking is too much.
    if (!next.has_entries() && cfg.MAXSHRINK >= 100) return {};
    TCensus before(cfg);
    TTextReader reader;
    if (!reader.open(prev)) {
        log_line(1, "Could not open " + quoted(prev) + ": " + open_failure(prev) +
                        "; the new segment is not compared with it");
        return {};
    }
    std::string_view line;
    while (reader.next_view(line)) before.see(line);
    if (reader.failed()) {
        log_line(1, "Could not read " + quoted(prev) + ": " + io_error_text(last_io_error()) +
                        "; the new segment is not compared with it");
        return {};
    }

    std::string reason;
    std::string missing;
    std::size_t missing_count = 0;
    for (const std::size_t part : before.seen_parts()) {
        if (next.seen(part)) continue;
        missing += (missing.empty() ? "" : ", ") + part_text(cfg.FILES[part]);
        ++missing_count;
    }
    if (missing_count != 0) {
        reason = (missing_count == 1 ? "part " : "parts ") + missing + " would be missing";
    }
    const std::uint64_t was = before.node_lines();
    const std::uint64_t now = next.node_lines();
    if (now < was && (was - now) * 100 > static_cast<std::uint64_t>(cfg.MAXSHRINK) * was) {
        // In tenths of a percent, rounded.
        const std::uint64_t tenths = ((was - now) * 2000 + was) / (2 * was);
        if (!reason.empty()) reason += "; ";
        reason += "its node lines would fall from " + std::to_string(was) + " to " +
                  std::to_string(now) + " (by " + std::to_string(tenths / 10) + "." +
                  std::to_string(tenths % 10) + "%, more than MaxShrink " +
                  INTTOSTR(cfg.MAXSHRINK) + "%)";
    }
    return reason;
}

}  // namespace

std::string not_regular_reason(std::string_view path, bool* missing) {
    if (missing != nullptr) *missing = false;
    struct stat st{};
    if (::stat(std::string(path).c_str(), &st) != 0) {
        const TIoError err = last_io_error();
        if (missing != nullptr) *missing = err == TIoError::not_found;
        return io_error_text(err);
    }
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return {};
}

std::string local_time_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return "?";
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return "?";
    return buf;
}

TBuildResult CREATEUPD() {
    const TCfg& cfg = *CFG;
    TBuildResult result;
    const bool with_header = cfg.NLTYPE == k_nl_composite || cfg.STANDARD == STD_FTS5000;
    TBuild build;
    TODAY(build.DT);
    NOW(build.DT);
    build.DT.YEAR = normalised_year(build.DT.YEAR);
    const std::uint16_t day = DAYOFYEAR(build.DT);
    if (!QUIET) std::cout << "Day #" << day << std::endl;

    const bool dotted = cfg.OUTFILE.view().find('.') != std::string_view::npos;
    std::string out_path = cfg.OUTPATH.str() + cfg.OUTFILE.str();
    if (!dotted) out_path += "." + INTTOSTR03(day);
    // The segment this build follows: the file it replaces, or the newest
    // earlier day's file.
    const std::string prev =
        dotted ? (fsys::is_regular_file(out_path) ? out_path : std::string())
               : find_previous_segment(cfg.OUTPATH.view(), cfg.OUTFILE.view(), out_path);

    // First pass: the CRC of the body, for the header that comes before it,
    // and its census for the guard.
    TBodySink counted;
    TCensus census(cfg);
    build.sink = &counted;
    build.census = &census;
    build.body(cfg);
    (void)counted.finish();
    build.census = nullptr;

    report_parts_without_update(cfg, prev);
    if (!prev.empty()) {
        if (const std::string reason = hold_reason(cfg, census, prev); !reason.empty()) {
            // Two lines: a log line holds at most 255 characters.
            if (!FORCE) {
                log_undone("Not publishing " + quoted(out_path) + ": " + reason);
                log_line(1, "The previous segment " + quoted(prev) +
                                " stays; /F publishes the new one anyway");
                return result;
            }
            log_line(1, "Publishing " + quoted(out_path) + " as forced by /F; it would be held: " +
                            reason);
            log_line(1, "The previous segment was " + quoted(prev));
        }
    }

    fsys::TAtomicFile out(out_path);
    if (!out.open()) {
        log_undone("Could not open " + quoted(out_path) + ": " + io_error_text(last_io_error()));
        return result;
    }
    // Second pass: header and body into the output file.
    TBodySink written(::fileno(out.file()));
    if (with_header) written.put_header(header_line(build.DT, day, counted.crc(), cfg.STANDARD));
    build.sink = &written;
    build.quiet = true;
    build.body(cfg);
    if (written.finish() && (written.crc() != counted.crc() || written.bytes() != counted.bytes())) {
        // A file changed between the passes: the header would not match.
        // Nothing is published: the previous file of that name stays.
        out.discard();
        log_undone("Not publishing " + quoted(out_path) + ": an update changed while it was read");
        return result;
    }
    TIoError out_err = written.error();
    const std::string diff_path = diff_path_of(out_path, day);
    TStagedDiff staged;
    if (ok(out_err) && dotted && !diff_path.empty() && !staged.prepare(out, out_path, diff_path)) {
        out_err = last_io_error();
    }
    if (!ok(out_err) || !out.commit()) {
        if (ok(out_err)) out_err = last_io_error();
        // Nothing cut is published: the previous file of that name stays,
        // and so does the diff that led to it.
        out.discard();
        log_undone("Could not close " + quoted(out_path) + ": " + io_error_text(out_err));
        return result;
    }
    log_line(4, "created UPD " + out_path);
    result.published = true;

    bool diff_written = false;
    if (!diff_path.empty()) {
        if (dotted) {
            diff_written = staged.publish(diff_path);
        } else if (prev.empty()) {
            log_no_previous();
        } else {
            diff_written = write_diff(prev, out_path, diff_path, diff_path);
        }
        if (diff_written) log_line(4, "created diff " + diff_path);
    }
    bool archived = true;
    if (cfg.ARCHIVE == ARCHIVE_ZIP) {
        archived = write_archive(out_path);
        if (diff_written) (void)write_archive(diff_path);
    }

    if (cfg.SUBMIT & k_flag_yes) {
        result.submit_due = true;
        result.sent = submission_file(out_path);
        // A stale archive of the same name is never sent in place of this build.
        if (archived) {
            result.submit_tried = true;
            result.submitted = SUBMITUPD(out_path);
        } else {
            log_undone("Not submitting " + quoted(zip_name(out_path)) + ": it was not written");
        }
    }
    if (!cfg.CREATEBATCH.empty() && !cfg.CALLBATCH.empty()) DOBATCH(out_path, day);
    return result;
}

}  // namespace quilt
