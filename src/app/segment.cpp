// The segment build: the body of the segment is collected in a work file,
// its CRC-16 goes into the header line (of a composite list, or of every
// list under the current standard), and the output file is written under a
// temporary name beside its final one and renamed into place only when it is
// complete, so a crash or a full disk never leaves a cut segment where a
// mailer or the next coordinator may take it.
#include "app/segment.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "app/linecheck.h"
#include "app/quilt.h"
#include "util/fsys.h"
#include "util/generalp.h"
#include "util/textfile.h"

namespace quilt {

namespace {

constexpr int end_of_text = 0x1A;  // ends a text file; nothing after it is read
constexpr std::string_view crlf = "\r\n";

bool write_line(std::FILE* f, std::string_view line) {
    return std::fwrite(line.data(), 1, line.size(), f) == line.size() &&
           std::fwrite(crlf.data(), 1, crlf.size(), f) == crlf.size();
}

// A year of two digits from the clock: below 38 it is 20xx, else 19xx.
std::uint16_t normalised_year(std::uint16_t year) {
    if (year < 38) return static_cast<std::uint16_t>(2000 + year);
    if (year < 1900) return static_cast<std::uint16_t>(1900 + year);
    return year;
}

// The build in progress: its date and its open work file.
struct TBuild {
    TDateTimeRec DT;
    std::FILE* work = nullptr;
    bool work_ok = true;  // every write to the work file succeeded

    void put(std::string_view line) {
        if (!write_line(work, line)) work_ok = false;
    }

    // Appends the text file FNAME to the work file, dropping empty lines (and
    // comment lines when SKIPCOMMENTS); in the copyright notice (ISCPY) the
    // first "####" of a line becomes the build's year.
    void COPYFILE(const std::string& FNAME, bool ISCPY, bool SKIPCOMMENTS) {
        TTextReader reader;
        if (!reader.open(FNAME)) {
            log_line(1, "Could not open " + quoted(FNAME) + "!");
            return;
        }
        std::string line;
        bool first = true;
        while (reader.next(line)) {
            // A byte-order mark would stand in the middle of the segment.
            if (first) drop_utf8_bom(line);
            first = false;
            if (line.empty() || line[0] == end_of_text) continue;
            if (SKIPCOMMENTS && line[0] == ';') continue;
            if (ISCPY) {
                std::size_t at = line.find("####");
                if (at != std::string::npos) line.replace(at, 4, INTTOSTR(DT.YEAR));
            }
            put(line);
        }
        bool ok = !reader.failed();
        if (!reader.close()) ok = false;
        if (!ok) log_line(1, "Could not close " + quoted(FNAME) + "!");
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
    for (std::size_t i = 0; i < cfg.NUMDATA && i < MAXDATA; ++i) {
        const std::string& data = cfg.DATA[i].str();
        if (data.empty() || data[0] == end_of_text) continue;
        check.check(data, [&](std::uint8_t code, std::string_view errstr) {
            log_line(1, "DATA line " + INTTOSTR(static_cast<std::int32_t>(i + 1)) + " > " + data);
            log_line(1, finding_text(code, errstr));
        });
    }
}

}  // namespace

void CREATEUPD() {
    const TCfg& cfg = *CFG;
    const bool composite = cfg.NLTYPE == NL_COMPOSITE;
    const bool with_header = composite || cfg.STANDARD == STD_FTS5000;
    TBuild build;
    TODAY(build.DT);
    NOW(build.DT);
    build.DT.YEAR = normalised_year(build.DT.YEAR);
    const std::uint16_t day = DAYOFYEAR(build.DT);
    std::cout << "Day #" << day << std::endl;

    const std::string work_path =
        cfg.OUTPATH.str() + fsys::split_path(cfg.OUTFILE.view()).name + ".tmp";
    std::string out_path = cfg.OUTPATH.str() + cfg.OUTFILE.str();
    if (cfg.OUTFILE.view().find('.') == std::string_view::npos) out_path += "." + INTTOSTR03(day);

    build.work = std::fopen(work_path.c_str(), "wb");
    if (build.work == nullptr) {
        log_line(1, "Could not open " + quoted(work_path) + "!");
        return;
    }
    if (composite && !cfg.COPYRIGHT.empty()) build.COPYFILE(cfg.COPYRIGHT.str(), true, false);
    if (composite && !cfg.PROLOG.empty()) build.COPYFILE(cfg.PROLOG.str(), false, false);
    if (cfg.STANDARD != STD_CLASSIC) check_data_lines(cfg);
    for (std::size_t i = 0; i < cfg.NUMDATA && i < MAXDATA; ++i) {
        const std::string& data = cfg.DATA[i].str();
        if (!data.empty() && data[0] != end_of_text) build.put(data);
    }
    build.put(";A");
    for (std::size_t i = 0; i < cfg.NUMFILES && i < MAXFILES; ++i) {
        const TUpdFile& part = cfg.FILES[i];
        std::string upd = cfg.UPDATEDIR.str() + part.UPD.str();
        if (!FILEEXIST(upd)) continue;
        build.COPYFILE(upd, false, part.SKIPCOMMENTS);
        build.put(";A");
    }
    if (composite && !cfg.EPILOG.empty()) build.COPYFILE(cfg.EPILOG.str(), false, false);
    bool work_ok = build.work_ok && std::fflush(build.work) == 0 && !std::ferror(build.work);
    if (std::fclose(build.work) != 0) work_ok = false;
    build.work = nullptr;
    if (!work_ok) {
        // A body that could not be written whole is not published.
        log_line(1, "Could not close " + quoted(work_path) + "!");
        return;
    }

    const std::uint16_t crc = GETCRC16(work_path);

    fsys::TAtomicFile out(out_path);
    if (!out.open()) {
        log_line(1, "Could not open " + quoted(out_path) + "!");
        return;
    }
    TTextReader work;
    if (!work.open(work_path)) {
        log_line(1, "Could not open " + quoted(work_path) + "!");
        return;
    }
    bool out_ok = true;
    if (with_header) out_ok = write_line(out.file(), header_line(build.DT, day, crc, cfg.STANDARD));
    std::string line;
    while (out_ok && work.next(line)) {
        if (line.empty() || line[0] == end_of_text) continue;
        out_ok = write_line(out.file(), line);
    }
    const bool work_read_ok = !work.failed();
    if (!work.close() || !work_read_ok) {
        log_line(1, "Could not close " + quoted(work_path) + "!");
        out_ok = false;
    }
    // The work file goes before the output is renamed into place: with an
    // OUTFILE such as NET123.tmp both carry the same name.
    if (!DELFILE(work_path)) log_line(1, "Could not delete " + quoted(work_path) + "!");
    if (!out_ok || !out.commit()) {
        // Nothing cut is published: the previous file of that name stays.
        out.discard();
        log_line(1, "Could not close " + quoted(out_path) + "!");
        return;
    }
    log_line(4, "created UPD " + out_path);

    if (cfg.SUBMIT & FLAG_YES) SUBMITUPD(out_path);
    if (!cfg.CREATEBATCH.empty() && !cfg.CALLBATCH.empty()) DOBATCH(out_path, day);
}

}  // namespace quilt
