// The segment build: the body of the segment is produced twice from the same
// files, once for its CRC-16 and once into the output; the CRC goes into the
// header line (of a composite list, or of every
// list under the current standard), and the output file is written under a
// temporary name beside its final one and renamed into place only when it is
// complete, so a crash or a full disk never leaves a cut segment where a
// mailer or the next coordinator may take it. The nodediff from the previous
// segment and the ZIP archives follow the published segment.
#include "app/segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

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
        return ok_;
    }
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
        if (ok_ && !ok(write_all(fd_, buf_.data(), buf_.size()))) ok_ = false;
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
    bool ok_ = true;
};

// A year of two digits from the clock: below 38 it is 20xx, else 19xx.
std::uint16_t normalised_year(std::uint16_t year) {
    if (year < 38) return static_cast<std::uint16_t>(2000 + year);
    if (year < 1900) return static_cast<std::uint16_t>(1900 + year);
    return year;
}

void check_data_lines(const TCfg& cfg);

// The build in progress: its date, and the sink of the pass under way. The
// body is produced twice from the same files, once for its CRC and once into
// the output file; a file that cannot be read is logged in the first pass
// only.
struct TBuild {
    TDateTimeRec DT;
    TBodySink* sink = nullptr;
    bool quiet = false;

    void put(std::string_view line) { sink->put(line); }

    // Appends the text file FNAME to the body, dropping empty lines (and
    // comment lines when SKIPCOMMENTS); in the copyright notice (ISCPY) the
    // first "####" of a line becomes the build's year.
    void COPYFILE(const std::string& FNAME, bool ISCPY, bool SKIPCOMMENTS) {
        TTextReader reader;
        if (!reader.open(FNAME)) {
            if (!quiet) log_line(1, "Could not open " + quoted(FNAME) + "!");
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
        bool ok = !reader.failed();
        if (!reader.close()) ok = false;
        if (!ok && !quiet) log_line(1, "Could not close " + quoted(FNAME) + "!");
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
        log_line(1, "Could not create diff " + quoted(shown) + ": " + r.error);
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
        log_line(1, "Could not create archive " + quoted(zip) + ": " + r.error);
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
            log_line(1, "Could not create diff " + quoted(diff_path) + ": " + io_error_text(err));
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
        if (fsys::move_replacing(staged_, diff_path) != 0) {
            log_line(1, "Could not move " + quoted(staged_));
            log_line(1, "to " + quoted(diff_path) + "!");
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
        log_line(1, "Not writing diff " + quoted(diff_path) + ": it would replace the segment");
        return {};
    }
    return diff_path;
}

}  // namespace

void CREATEUPD() {
    const TCfg& cfg = *CFG;
    const bool with_header = cfg.NLTYPE == k_nl_composite || cfg.STANDARD == STD_FTS5000;
    TBuild build;
    TODAY(build.DT);
    NOW(build.DT);
    build.DT.YEAR = normalised_year(build.DT.YEAR);
    const std::uint16_t day = DAYOFYEAR(build.DT);
    std::cout << "Day #" << day << std::endl;

    const bool dotted = cfg.OUTFILE.view().find('.') != std::string_view::npos;
    std::string out_path = cfg.OUTPATH.str() + cfg.OUTFILE.str();
    if (!dotted) out_path += "." + INTTOSTR03(day);

    // First pass: the CRC of the body, for the header that comes before it.
    TBodySink counted;
    build.sink = &counted;
    build.body(cfg);
    (void)counted.finish();

    fsys::TAtomicFile out(out_path);
    if (!out.open()) {
        log_line(1, "Could not open " + quoted(out_path) + "!");
        return;
    }
    // Second pass: header and body into the output file.
    TBodySink written(::fileno(out.file()));
    if (with_header) written.put_header(header_line(build.DT, day, counted.crc(), cfg.STANDARD));
    build.sink = &written;
    build.quiet = true;
    build.body(cfg);
    bool out_ok = written.finish();
    if (out_ok && (written.crc() != counted.crc() || written.bytes() != counted.bytes())) {
        // A file changed between the passes: the header would not match.
        log_line(1, "Not publishing " + quoted(out_path) + ": an update changed while it was read");
        out_ok = false;
    }
    const std::string diff_path = diff_path_of(out_path, day);
    TStagedDiff staged;
    if (out_ok && dotted && !diff_path.empty()) out_ok = staged.prepare(out, out_path, diff_path);
    if (!out_ok || !out.commit()) {
        // Nothing cut is published: the previous file of that name stays,
        // and so does the diff that led to it.
        out.discard();
        log_line(1, "Could not close " + quoted(out_path) + "!");
        return;
    }
    log_line(4, "created UPD " + out_path);

    bool diff_written = false;
    if (!diff_path.empty()) {
        if (dotted) {
            diff_written = staged.publish(diff_path);
        } else if (const std::string prev =
                       find_previous_segment(cfg.OUTPATH.view(), cfg.OUTFILE.view(), out_path);
                   prev.empty()) {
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
        // A stale archive of the same name is never sent in place of this build.
        if (archived) {
            SUBMITUPD(out_path);
        } else {
            log_line(1, "Not submitting " + quoted(zip_name(out_path)) + ": it was not written");
        }
    }
    if (!cfg.CREATEBATCH.empty() && !cfg.CALLBATCH.empty()) DOBATCH(out_path, day);
}

}  // namespace quilt
