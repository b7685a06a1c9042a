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

std::string errno_text(int err) { return io_error_text(io_error_from_errno(err)); }

// True, after a log line, when the update or bad directory is the inbound
// directory itself. An update filed there would stay in the inbound, and
// every later run would find it, check it and answer it again; so nothing
// found under a part's names is taken while that is so, and the run counts
// it as left undone.
bool inbound_is_filing_dir(const std::string& found) {
    const struct {
        const std::string* dir;
        const char* what;
    } dirs[] = {{&CFG->UPDATEDIR.str(), "update"}, {&CFG->BADDIR.str(), "bad"}};
    for (const auto& d : dirs) {
        if (!fsys::same_directory(*d.dir, CFG->MAILDIR.str())) continue;
        log_undone("Not taking " + quoted(found) + ": the " + d.what +
                   " directory is the inbound directory; left where it is");
        return true;
    }
    return false;
}

const std::string& filing_dir(bool accepted) {
    return accepted ? CFG->UPDATEDIR.str() : CFG->BADDIR.str();
}

// Moves `source` to `dir` + `name`, replacing the file of that name in the
// same step, so that a failure leaves both where they were. False, after a
// log line that gives the reason and counts the step as left undone, when
// nothing was filed. A copy filed across file systems whose source cannot
// be deleted is filed: the next run finds the source to be a copy of the
// filed update (already_filed).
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
                        "): " + errno_text(err));
        return true;
    }
    if (err != 0) {
        log_undone("Could not move " + quoted(source) + " to " + quoted(target) + ": " +
                   errno_text(err));
        return false;
    }
    return true;
}

// True when `source` in the inbound directory was filed before under `name`
// in UPDATEDIR or BADDIR: another name of that very file (a hard link), or
// the source of a move across file systems that could not be deleted:
// byte-identical to the filed copy and unchanged since before that copy was
// made. (An update sent again arrives after the filing, so the same bytes
// sent twice are checked and answered twice.) The inbound name is then
// removed, never checked or answered again, and the filed update stays as it
// is. `source` is a regular file, not a link.
bool already_filed(const std::string& source, std::string_view name) {
    for (const std::string* dir : {&CFG->UPDATEDIR.str(), &CFG->BADDIR.str()}) {
        // There the update would be its own filed copy.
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
        if (const int err = fsys::remove_name(source); err != 0) {
            log_undone("Could not delete " + quoted(source) + ", already filed as " +
                       quoted(target) + ": " + errno_text(err));
            return true;
        }
        log_line(2, quoted(source) + what + quoted(target) +
                        ", filed before; removed without a second check");
        return true;
    }
    return false;
}

// Logs a name under a part's update name that is no regular file (a FIFO, a
// device, a directory, a symbolic link to anything or to nothing): it is
// never opened, and left where it is.
void log_not_regular(const std::string& path) {
    log_line(1, "Not a regular file: " + quoted(path) + "; left where it is");
}

// True when `path` still names the file `id` that was read from it. When it
// does not (the sender replaced it while it was checked, or the name was
// swapped for something else), it is left for the next run, unanswered.
bool still_the_file_read(const std::string& path, const fsys::TFileId& id) {
    if (fsys::names_file(path, id)) return true;
    log_line(2, quoted(path) + " was replaced while it was checked; left for the next run");
    return false;
}

void log_found(const TUpdFile& E, const std::string& path) {
    log_line(3, "Found " + quoted(path) + " (" + ADDR2STR(E.NOTIFYADDR) + ")");
}

// Checks, files and then answers the update `source`. An update that could
// not be read stays where it is, unanswered, for the next run.
void take_plain_update(const TUpdFile& E, const std::string& source) {
    log_found(E, source);
    if (inbound_is_filing_dir(source) || already_filed(source, E.UPD.view())) return;
    const TUpdateVerdict V = CHECKUPD(E, source);
    if (V.not_regular) log_not_regular(source);
    if (!V.read || !still_the_file_read(source, V.id)) return;
    if (!move_into(source, filing_dir(V.accepted), E.UPD.view())) return;
    answer_update(E, V);
}

// True when `archive` is one whose update was filed before by a run that
// could not file the archive beside it: what it holds (the unpacked update
// at `unpacked`) is byte for byte the update filed under the part's name,
// and the archive is unchanged since before that was filed. The archive is
// then moved to its update (a failure logged), and nothing is checked or
// answered again.
bool update_filed_before(const TUpdFile& E, const std::string& archive,
                         std::string_view archive_name, const std::string& unpacked) {
    for (const std::string* dir : {&CFG->UPDATEDIR.str(), &CFG->BADDIR.str()}) {
        const std::string filed = *dir + E.UPD.str();
        if (!fsys::changed_before(archive, filed) || !fsys::same_contents(unpacked, filed)) continue;
        log_line(2, quoted(archive) + " holds " + quoted(filed) +
                        ", filed before; filed beside it without a second check");
        (void)move_into(archive, *dir, archive_name);
        return true;
    }
    return false;
}

// The part's update inside `archive`. The unpacked update and the archive
// are filed, then the update is answered; an archive refused unread is filed
// in BADDIR alone, unanswered. Nothing is left in the inbound directory
// unless a move fails; when the update cannot be read or filed, the archive
// stays, and nothing is answered.
void take_zipped_update(const TUpdFile& E, const std::string& archive) {
    log_found(E, archive);
    const fsys::PathParts parts = fsys::split_path(archive);
    const std::string archive_name = parts.name + parts.ext;
    if (inbound_is_filing_dir(archive) || already_filed(archive, archive_name)) return;
    TPrivateDir unpacked;
    if (TIoError err = unpacked.create(); !ok(err)) {
        // Left in the inbound directory for the next run.
        log_undone("Could not unpack " + quoted(archive) + ": " + io_error_text(err));
        return;
    }
    const TUnzipResult u = extract_member(archive, E.UPD.view(), unpacked);
    if (u.not_regular) {
        log_not_regular(archive);
        return;
    }
    if (!u.ok) {
        log_line(1, "Refused " + quoted(archive) + ": " + u.reason);
        (void)move_into(archive, CFG->BADDIR.str(), archive_name);
        return;
    }
    if (update_filed_before(E, archive, archive_name, u.path)) return;
    const TUpdateVerdict V = CHECKUPD(E, u.path);
    if (!V.read || !still_the_file_read(archive, u.archive_id)) return;
    const std::string& dir = filing_dir(V.accepted);
    if (!move_into(u.path, dir, E.UPD.view())) return;
    // The update is filed and is answered even when its archive stays behind:
    // the next run finds that archive's update filed before.
    (void)move_into(archive, dir, archive_name);
    answer_update(E, V);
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
            // A symbolic link is never followed, whatever it points to.
            if (!fsys::is_plain_file(source)) {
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
            if (!fsys::is_plain_file(found)) {
                log_not_regular(found);
            } else if (archive.empty()) {
                archive = found;
            }
        }
        if (!archive.empty()) take_zipped_update(E, archive);
    }
}

}  // namespace quilt
