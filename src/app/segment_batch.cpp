// The follow-up steps of a build: the file-attach netmail that submits the
// segment file to the coordinator, and the one-line batch file for an
// external tool.
#include <string>

#include "app/netaddr.h"
#include "app/netmail.h"
#include "app/quilt.h"
#include "app/segment.h"
#include "util/fsys.h"
#include "util/generalp.h"
#include "util/text.h"

namespace quilt {

namespace {

constexpr std::uint32_t seconds_per_week = 604800;

// "h t u": the hundreds, tens and units digit of a day number.
std::string day_digits(std::uint16_t n) {
    return INTTOSTR(n / 100 % 10) + " " + INTTOSTR(n / 10 % 10) + " " + INTTOSTR(n % 10);
}

}  // namespace

void SUBMITUPD(std::string_view path) {
    // The mailer sends the attached file from wherever it runs: the message
    // names it by its full path.
    const Text<128> subject(fsys::absolute_path(path));
    log_line(3, "submitting " + subject.str() + " to " + ADDR2STR(CFG->SUBMITADDR));
    if (!OPENNM()) return;
    start_frame(CFG->SUBMITADDR, subject.view(), CFG->SUBMIT, true);
    finish_frame();
}

// The batch line: CALLBATCH, the segment file's path without its extension,
// "no-diff", the digits of the build's day number and of the day number of
// the date one week ago. The file is replaced whole or not at all.
void DOBATCH(std::string_view UPDNAME, std::uint16_t DAYNUM) {
    const Text<255> updname(UPDNAME);
    const std::string& batch = CFG->CREATEBATCH.str();
    fsys::PathParts parts = fsys::split_path(updname.view());

    TDateTimeRec dt;
    TODAY(dt);
    NOW(dt);
    UNIXTODT(DTTOUNIXDATE(dt) - seconds_per_week, dt);
    const std::uint16_t PREVDAYNUM = DAYOFYEAR(dt);

    std::string line = CFG->CALLBATCH.str() + " " + parts.dir + parts.name + " no-diff " +
                       day_digits(DAYNUM) + " " + day_digits(PREVDAYNUM) + "\r\n";
    if (!fsys::write_file_atomic(batch, line)) {
        log_line(1, "Could not open " + quoted(batch) + "!");
        return;
    }
    log_line(3, "created batch " + batch);
}

}  // namespace quilt
