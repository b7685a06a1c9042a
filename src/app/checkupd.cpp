// The update check and its receipts.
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
// being checked: it is not tried again for each further finding, which would
// log the failure and wait for a busy area once per finding.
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
              ", has been received and processsed without errors.");
    body_line(tear_line());
    finish_frame();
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

bool CHECKUPD(const TUpdFile& E, std::string_view FN) {
    bool BAD = false;
    bool WARNINGS = false;
    NMOPEN = false;
    receipt_failed = false;

    TTextReader in;
    if (!in.open(FN)) {
        log_line(1, "Could not open " + quoted(FN) + "!");
        return false;
    }
    const TUpdateLines read = check_update_lines(
        in, line_rules(*CFG), part_entry(E),
        [&](std::uint32_t lnum, std::string_view line, std::uint8_t code, std::string_view errstr) {
            if (is_warning(code))
                WARNINGS = true;
            else
                BAD = true;
            MARK(E, lnum, line, code, errstr);
        });
    if (read.read_failed) {
        log_line(1, "Could not read " + quoted(FN) + "!");
        BAD = true;
    } else if (read.limit_reached) {
        log_line(1, "Update " + quoted(FN) + " is larger than 16 MiB; rejected");
    }
    if (!in.close()) log_line(1, "Could not close " + quoted(FN) + "!");

    const bool result = !BAD;
    if (NMOPEN) {
        body_line("");
        body_line(tear_line());
        finish_frame();
    }
    NMOPEN = false;
    if (!BAD && !WARNINGS && (CFG->NOTIFYOK & k_flag_yes) != 0) SENDOK(E);
    return result;
}

}  // namespace quilt
