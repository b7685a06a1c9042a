// The follow-up steps of a build: the file-attach netmail that submits the
// segment file to the coordinator, and the one-line batch file for an
// external tool.
#include <string>

#include "app/archive.h"
#include "app/netaddr.h"
#include "app/netmail.h"
#include "app/outbound.h"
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

TFlavour submit_flavour(std::uint8_t flags) {
    if (flags & k_flag_crash) return TFlavour::crash;
    if (flags & k_flag_hold) return TFlavour::hold;
    if (flags & k_flag_direct) return TFlavour::direct;
    if (flags & k_flag_immediate) return TFlavour::immediate;
    return TFlavour::normal;
}

// The file goes straight into the flow file of the coordinator, with no
// netmail, so that no tosser sends it a second time.
void attach_in_outbound(const std::string& file) {
    const TNetAddr& to = CFG->SUBMITADDR;
    const TAttachResult r =
        attach_to_outbound(TOutbound{CFG->OUTBOUND, CFG->OUTBOUNDZONE}, CFG->OWNADDR.ZONE,
                           TBsoAddr{to.ZONE, to.NET, to.NODE, to.POINT}, submit_flavour(CFG->SUBMIT), file);
    switch (r.status) {
        case TAttachStatus::attached:
        case TAttachStatus::present:
            log_line(4, "attached through flow file " + quoted(r.flow_file));
            if (!ok(r.error)) {
                log_line(1, "Could not remove " + quoted(r.busy_flag) + ": " + io_error_text(r.error));
            }
            return;
        case TAttachStatus::busy:
            log_line(1, "Could not attach " + quoted(file) + ": " + quoted(r.busy_flag) + " stays busy");
            return;
        case TAttachStatus::failed:
            log_line(1, "Could not attach " + quoted(file) + ": " + io_error_text(r.error));
            return;
    }
}

}  // namespace

void SUBMITUPD(std::string_view path) {
    // The mailer sends the attached file from wherever it runs: the message
    // names it by its full path. With ARCHIVE=ZIP the archive travels instead.
    const std::string full =
        fsys::absolute_path(CFG->ARCHIVE == ARCHIVE_ZIP ? zip_name(path) : std::string(path));
    const Text<128> subject(full);
    log_line(3, "submitting " + (CFG->OUTBOUND.empty() ? subject.str() : full) + " to " +
                    ADDR2STR(CFG->SUBMITADDR));
    if (!CFG->OUTBOUND.empty()) {
        attach_in_outbound(full);
        return;
    }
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
