// Update intake: finding, checking and filing the parts' updates, plain or
// zipped. A zipped update is unpacked into a private directory, checked like
// any other, and filed unpacked with its archive beside it.
#include "app/intake.h"

#include "app/archive.h"
#include "app/quilt.h"
#include "util/fsys.h"
#include "util/generalp.h"
#include "util/nameindex.h"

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
// log line, when nothing was filed. A copy filed across file systems whose
// source cannot be deleted is filed: the next run finds the source to be a
// copy of the filed update (already_filed).
bool move_into(const std::string& source, const std::string& dir, std::string_view name) {
    const std::string target = dir + std::string(name);
    fsys::TMoved how = fsys::TMoved::moved;
    const int err = fsys::move_replacing(source, target, &how);
    if (how == fsys::TMoved::name_removed) {
        log_line(2, quoted(source) + " was another name of " + quoted(target) +
                        "; that name is removed");
        return true;
    }
    if (how == fsys::TMoved::source_kept) {
        log_line(1, "Could not delete " + quoted(source) + " (filed as " + quoted(target) +
                        "): " + io_error_text(io_error_from_errno(err)));
        return true;
    }
    if (err != 0) {
        log_line(1, "Could not move " + quoted(source));
        log_line(1, "to " + quoted(target) + "!");
        return false;
    }
    return true;
}

// True when `source` in the inbound directory was filed before under `name`
// in UPDATEDIR or BADDIR: another name of that very file (a hard or symbolic
// link), or the source of a move across file systems that could not be
// deleted: byte-identical to the filed copy and unchanged since before that
// copy was made. (An update sent again arrives after the filing, so the same
// bytes sent twice are checked and answered twice.) The inbound name is then
// removed, never checked or answered again, and the filed update stays as it
// is.
bool already_filed(const std::string& source, std::string_view name) {
    for (const std::string* dir : {&CFG->UPDATEDIR.str(), &CFG->BADDIR.str()}) {
        // Filing there moves nothing: the update is its own target.
        if (fsys::same_directory(*dir, CFG->MAILDIR.str())) continue;
        const std::string target = *dir + std::string(name);
        const char* what = nullptr;
        if (fsys::same_file(source, target)) {
            what = " is another name of ";
        } else if (fsys::changed_before(source, target) && fsys::same_contents(source, target)) {
            what = " is a copy of ";
        } else {
            continue;
        }
        if (!DELFILE(source)) {
            log_line(1, "Could not delete " + quoted(source) + ", already filed as " +
                            quoted(target));
            return true;
        }
        log_line(2, quoted(source) + what + quoted(target) +
                        ", filed before; removed without a second check");
        return true;
    }
    return false;
}

// Logs a name under a part's update name that is no regular file (a FIFO, a
// device, a directory, a link to one of them or to nothing): it is never
// opened, and left where it is.
void log_not_regular(const std::string& path) {
    log_line(1, "Not a regular file: " + quoted(path) + "; left where it is");
}

void log_found(const TUpdFile& E, const std::string& path) {
    log_line(3, "Found " + quoted(path) + " (" + ADDR2STR(E.NOTIFYADDR) + ")");
}

void take_plain_update(const TUpdFile& E, const std::string& source) {
    log_found(E, source);
    if (already_filed(source, E.UPD.view())) return;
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
    if (already_filed(archive, archive_name)) return;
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
    // The inbound directory is read once for every name a part's update may
    // arrive under, plain or zipped; each part then finds its names in
    // memory. When the directory cannot be listed, each name is looked up on
    // its own.
    std::vector<std::string> wanted;
    for (std::size_t i = 0; i < CFG->NUMFILES; ++i) {
        const TUpdFile& E = CFG->FILES[i];
        if (E.UPD.empty()) continue;
        wanted.push_back(E.UPD.str());
        for (std::string& zipped : zipped_update_names(E.UPD.view())) wanted.push_back(std::move(zipped));
    }
    TNameIndex inbound;
    const bool listed = inbound.load(CFG->MAILDIR.view(), wanted);
    const auto lookup = [&](std::string_view name) {
        return listed ? inbound.find(name) : fsys::find_nocase(CFG->MAILDIR.str() + std::string(name));
    };

    for (std::size_t i = 0; i < CFG->NUMFILES; ++i) {
        const TUpdFile& E = CFG->FILES[i];
        if (E.UPD.empty()) continue;
        const std::string source = lookup(E.UPD.view());
        if (!source.empty()) {
            if (!fsys::is_regular_file(source)) {
                log_not_regular(source);
            } else if (FILEEXIST(source)) {
                take_plain_update(E, source);
                continue;
            }
        }
        // The zipped forms are only ever taken as regular files; anything
        // else under their names is named in the log.
        std::string archive;
        for (const std::string& zipped : zipped_update_names(E.UPD.view())) {
            const std::string found = lookup(zipped);
            if (found.empty() || found == source) continue;
            if (!fsys::is_regular_file(found)) {
                log_not_regular(found);
            } else if (archive.empty()) {
                archive = found;
            }
        }
        if (!archive.empty()) take_zipped_update(E, archive);
    }
}

}  // namespace quilt
