// Update intake: finding, checking and filing the parts' updates, plain or
// zipped. A zipped update is unpacked into a private directory, checked like
// any other, and filed unpacked with its archive beside it.
#include "app/intake.h"

#include "app/archive.h"
#include "app/quilt.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

namespace {

// The directory an update goes to. Empty, after a log line, when that is the
// inbound directory itself: moving would replace the update by itself, so
// `source` stays where it is.
std::string filing_dir(const std::string& source, bool accepted) {
    const std::string& dir = accepted ? CFG->UPDATEDIR.str() : CFG->BADDIR.str();
    if (fsys::same_directory(dir, CFG->MAILDIR.str())) {
        log_line(
            1, "Not moving " + quoted(source) + ": its target directory is the inbound directory");
        return {};
    }
    return dir;
}

// Moves `source` to `dir` + `name`, replacing the file of that name in the
// same step, so that a failure leaves both where they were. False, after a
// log line, on failure.
bool move_into(const std::string& source, const std::string& dir, std::string_view name) {
    const std::string target = dir + std::string(name);
    if (fsys::move_replacing(source, target) != 0) {
        log_line(1, "Could not move " + quoted(source));
        log_line(1, "to " + quoted(target) + "!");
        return false;
    }
    return true;
}

void log_found(const TUpdFile& E, const std::string& path) {
    log_line(3, "Found " + quoted(path) + " (" + ADDR2STR(E.NOTIFYADDR) + ")");
}

void take_plain_update(const TUpdFile& E, const std::string& source) {
    log_found(E, source);
    const bool accepted = CHECKUPD(E, source);
    const std::string dir = filing_dir(source, accepted);
    if (!dir.empty()) (void)move_into(source, dir, E.UPD.view());
}

// The part's update inside `archive`. The archive is filed with the update
// it held, or in BADDIR alone when it is refused unread; either way nothing
// is left in the inbound directory unless a move fails.
void take_zipped_update(const TUpdFile& E, const std::string& archive) {
    log_found(E, archive);
    const fsys::PathParts parts = fsys::split_path(archive);
    const std::string archive_name = parts.name + parts.ext;
    TPrivateDir unpacked;
    if (TIoError err = unpacked.create(); !ok(err)) {
        // Left in the inbound directory for the next run.
        log_line(1, "Could not unpack " + quoted(archive) + ": " + io_error_text(err));
        return;
    }
    const TUnzipResult u = extract_member(archive, E.UPD.view(), unpacked);
    if (!u.ok) {
        log_line(1, "Refused " + quoted(archive) + ": " + u.reason);
        const std::string dir = filing_dir(archive, false);
        if (!dir.empty()) (void)move_into(archive, dir, archive_name);
        return;
    }
    const bool accepted = CHECKUPD(E, u.path);
    const std::string dir = filing_dir(archive, accepted);
    if (dir.empty()) return;
    if (move_into(u.path, dir, E.UPD.view())) (void)move_into(archive, dir, archive_name);
}

}  // namespace

void LOOKFORUPDS() {
    for (std::size_t i = 0; i < CFG->NUMFILES; ++i) {
        const TUpdFile& E = CFG->FILES[i];
        if (E.UPD.empty()) continue;
        const std::string source = fsys::find_nocase(CFG->MAILDIR.str() + E.UPD.str());
        if (!source.empty() && !fsys::is_directory(source) && FILEEXIST(source)) {
            take_plain_update(E, source);
            continue;
        }
        const std::string archive = find_zipped_update(CFG->MAILDIR.view(), E.UPD.view());
        if (!archive.empty()) take_zipped_update(E, archive);
    }
}

}  // namespace quilt
