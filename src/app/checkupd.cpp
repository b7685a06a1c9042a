// The update check and its receipts.
#include <algorithm>
#include <string>

#include "app/intake.h"
#include "app/linecheck.h"
#include "app/netmail.h"
#include "app/quilt.h"
#include "util/generalp.h"
#include "util/text.h"
#include "util/textfile.h"

namespace quilt {

namespace {

// A receipt's text is stored NUL-terminated by several message bases, so a
// byte 0 quoted from an update would cut off everything after it. Such bytes
// are shown as "?".
std::string printable(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c == '\0') c = '?';
    }
    return s;
}

void body_line(std::string_view text) { NM->DOSTRINGLN(Text<255>(printable(text)).view()); }

std::string tear_line() { return "--- " + banner(); }

// The netmail area could not be opened for the ERROR receipt of the update
// being answered: it is not tried again for each further finding, which
// would log the failure and wait for a busy area once per finding.
bool receipt_failed = false;

// Adds one finding to the ERROR receipt of the update, starting the receipt
// with the first finding.
void MARK(const TUpdFile& E, std::uint32_t LNUM, std::string_view LINE, std::uint8_t ERROR,
          std::string_view ERRSTR) {
    if ((CFG->NOTIFYERR & k_flag_yes) == 0) return;
    if (!NMOPEN) {
        if (receipt_failed) return;
        log_line(3, "sending ERROR-receipt to " + ADDR2STR(E.NOTIFYADDR));
        if (!OPENNM()) {
            receipt_failed = true;
            return;
        }
        start_frame(E.NOTIFYADDR, E.UPD.str() + " received: contained ERRORS!", CFG->NOTIFYERR,
                    false);
        body_line("Your nodelist update, " + E.UPD.str() + ", contained the following mistakes: ");
        body_line("");
        NMOPEN = true;
    }
    body_line("Line " + std::to_string(LNUM) + " > " + std::string(LINE));
    body_line(finding_text(ERROR, ERRSTR));
    body_line("");
}

void SENDOK(const TUpdFile& E) {
    log_line(3, "sending OK-receipt to " + ADDR2STR(E.NOTIFYADDR));
    if (!OPENNM()) return;
    start_frame(E.NOTIFYADDR, E.UPD.str() + " received: No errors", CFG->NOTIFYOK, false);
    body_line("Your nodelist update, " + E.UPD.str() +
              ", has been received and processed without errors.");
    body_line(tear_line());
    (void)finish_frame();
}

std::uint16_t short_length(std::string_view text) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xFFFF));
}

}  // namespace

TUpdateLines check_update_lines(TTextReader& in, const TLineRules& rules, TPartEntry first,
                                const UpdateFindingFn& found) {
    TUpdateLines result;
    in.set_byte_limit(k_max_update_bytes);
    TUpdateCheck check(rules, first);
    std::string line;
    std::uint32_t at = 0;  // the line findings are reported on
    const MarkFn mark = [&](std::uint8_t code, std::string_view errstr) {
        found(at, line, code, errstr);
    };
    while (in.next(line)) {
        at = ++result.lines;
        // A byte-order mark is no part of the first line; the filed update
        // keeps it all the same.
        if (result.lines == 1) drop_utf8_bom(line);
        check.check(line, mark);
    }
    // A file that cannot be read to its end is not accepted.
    result.read_failed = in.failed();
    if (result.read_failed) return result;
    result.limit_reached = in.limit_reached();
    line.clear();
    at = result.lines + 1;
    if (result.limit_reached) {
        mark(CHK_UPDATE_TOO_LARGE, "");
    } else {
        // What the update lacks as a whole is reported after its last line.
        check.finish(mark);
    }
    return result;
}

void TUpdateFindings::add(std::uint32_t LNUM, std::string_view LINE, std::uint8_t ERROR,
                          std::string_view ERRSTR) {
    TEntry e{};
    e.lnum = LNUM;
    e.code = ERROR;
    e.line_len = short_length(LINE);
    // The findings of one line follow each other: its text is kept once.
    if (!entries_.empty() && entries_.back().lnum == LNUM &&
        std::string_view(text_).substr(entries_.back().line_at, entries_.back().line_len) ==
            LINE.substr(0, e.line_len)) {
        e.line_at = entries_.back().line_at;
    } else {
        e.line_at = static_cast<std::uint32_t>(text_.size());
        text_.append(LINE.substr(0, e.line_len));
    }
    e.errstr_len = short_length(ERRSTR);
    e.errstr_at = static_cast<std::uint32_t>(text_.size());
    text_.append(ERRSTR.substr(0, e.errstr_len));
    entries_.push_back(e);
}

void TUpdateFindings::for_each(const UpdateFindingFn& fn) const {
    const std::string_view text(text_);
    for (const TEntry& e : entries_) {
        fn(e.lnum, text.substr(e.line_at, e.line_len), e.code, text.substr(e.errstr_at, e.errstr_len));
    }
}

TUpdateVerdict CHECKUPD(const TUpdFile& E, std::string_view FN) {
    TUpdateVerdict V;
    bool BAD = false;

    TTextReader in;
    // A symbolic link is refused even here, where the name was found to be a
    // regular file a moment ago: it may have been swapped since.
    if (!in.open(FN, TTextReader::TLinks::refuse)) {
        if (in.not_regular()) {
            V.not_regular = true;
        } else {
            log_undone("Could not open " + quoted(FN) + ": " + io_error_text(in.error()));
        }
        return V;
    }
    V.id = in.id();
    const TUpdateLines read = check_update_lines(
        in, line_rules(*CFG), part_entry(E),
        [&](std::uint32_t lnum, std::string_view line, std::uint8_t code, std::string_view errstr) {
            if (is_warning(code))
                V.warnings = true;
            else
                BAD = true;
            V.findings.add(lnum, line, code, errstr);
        });
    // A file that cannot be read to its end is neither accepted nor
    // rejected: its findings so far may not be all of them.
    V.read = !read.read_failed;
    if (!V.read) {
        log_undone("Could not read " + quoted(FN) + ": " + io_error_text(in.error()));
    } else if (read.limit_reached) {
        log_line(1, "Update " + quoted(FN) + " is larger than 16 MiB; rejected");
    }
    if (!in.close()) log_line(1, "Could not close " + quoted(FN) + ": " + io_error_text(in.error()));
    V.accepted = V.read && !BAD;
    return V;
}

void answer_update(const TUpdFile& E, const TUpdateVerdict& V) {
    if (!V.read) return;
    NMOPEN = false;
    receipt_failed = false;
    V.findings.for_each(
        [&](std::uint32_t lnum, std::string_view line, std::uint8_t code, std::string_view errstr) {
            MARK(E, lnum, line, code, errstr);
        });
    if (NMOPEN) {
        body_line("");
        body_line(tear_line());
        (void)finish_frame();
    }
    NMOPEN = false;
    if (V.accepted && !V.warnings && (CFG->NOTIFYOK & k_flag_yes) != 0) SENDOK(E);
}

}  // namespace quilt
