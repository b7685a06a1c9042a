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
// netmail, so that no tosser sends it a second time. True when the flow
// file lists it.
bool attach_in_outbound(const std::string& file) {
    const TNetAddr& to = CFG->SUBMITADDR;
    const TAttachResult r = attach_to_outbound(
        TOutbound{CFG->OUTBOUND, CFG->OUTBOUNDZONE, CFG->BUSYSTALE}, CFG->OWNADDR.ZONE,
        TBsoAddr{to.ZONE, to.NET, to.NODE, to.POINT}, submit_flavour(CFG->SUBMIT), file);
    if (!r.removed_flag.empty()) {
        log_line(2, "Removed " + quoted(r.busy_flag) + " (\"" + r.removed_flag +
                        "\"), left by a run that ended early");
    }
    switch (r.status) {
        case TAttachStatus::attached:
        case TAttachStatus::present:
            log_line(4, "attached through flow file " + quoted(r.flow_file));
            if (!ok(r.error)) {
                log_line(1, "Could not remove " + quoted(r.busy_flag) + ": " + io_error_text(r.error));
            }
            return true;
        case TAttachStatus::busy:
            if (r.busy_since != 0) {
                log_line(1, quoted(r.busy_flag) + " has been busy since " +
                                local_time_text(r.busy_since) +
                                (r.busy_holder.empty() ? "" : " (\"" + r.busy_holder + "\")") +
                                "; left in place");
            }
            log_undone("Could not attach " + quoted(file) + ": " + quoted(r.busy_flag) + " stays busy");
            return false;
        case TAttachStatus::refused:
            log_undone("Could not attach " + quoted(file) + ": " + quoted(r.flow_file) +
                       " is not a regular file");
            return false;
        case TAttachStatus::failed:
            log_undone("Could not attach " + quoted(file) + ": " + io_error_text(r.error));
            return false;
    }
    return false;
}

}  // namespace

std::string submission_file(std::string_view path) {
    return fsys::absolute_path(CFG->ARCHIVE == ARCHIVE_ZIP ? zip_name(path) : std::string(path));
}

bool submit_file(const std::string& file) {
    // The mailer sends the attached file from wherever it runs: the message
    // names it by its full path.
    const Text<128> subject(file);
    log_line(3, "submitting " + (CFG->OUTBOUND.empty() ? subject.str() : file) + " to " +
                    ADDR2STR(CFG->SUBMITADDR));
    if (const std::string reason = not_regular_reason(file); !reason.empty()) {
        log_undone("Could not submit " + quoted(file) + ": " + reason);
        return false;
    }
    if (!CFG->OUTBOUND.empty()) return attach_in_outbound(file);
    if (!OPENNM()) return false;
    start_frame(CFG->SUBMITADDR, subject.view(), CFG->SUBMIT, true);
    return finish_frame();
}

bool SUBMITUPD(std::string_view path) {
    // With ARCHIVE=ZIP the archive travels instead of the segment.
    return submit_file(submission_file(path));
}

// The batch line: CALLBATCH, the segment file's path without its extension,
// "no-diff", the digits of the build's day number and of the day number of
// the date one week ago. The file is replaced whole or not at all, and only
// when it is a regular file or not there yet.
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
    // Only a regular file is replaced: a FIFO, a device or a directory under
    // the name is someone else's and stays.
    bool missing = false;
    if (const std::string reason = not_regular_reason(batch, &missing); !reason.empty() && !missing) {
        log_undone("Could not open " + quoted(batch) + ": " + reason);
        return;
    }
    if (!fsys::write_file_atomic(batch, line)) {
        log_undone("Could not open " + quoted(batch) + ": " + io_error_text(last_io_error()));
        return;
    }
    log_line(3, "created batch " + batch);
}

}  // namespace quilt
