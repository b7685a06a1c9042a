// Update intake: finding, checking and filing the parts' updates.
#include "app/intake.h"

#include "app/quilt.h"
#include "util/fsys.h"
#include "util/generalp.h"

namespace quilt {

namespace {

void file_update(const TUpdFile& E, const std::string& source, bool accepted) {
    const std::string& dir = accepted ? CFG->UPDATEDIR.str() : CFG->BADDIR.str();
    const std::string target = dir + E.UPD.str();
    // With the target directory being the inbound directory itself, moving
    // would replace the update by itself: it stays where it is.
    if (fsys::same_directory(dir, CFG->MAILDIR.str())) {
        log_line(1, "Not moving " + quoted(source) + ": its target directory is the inbound directory");
        return;
    }
    // The previous update of the part is replaced in the same step in which
    // the new one arrives, so a failure leaves both where they were.
    if (fsys::move_replacing(source, target) != 0) {
        log_line(1, "Could not move " + quoted(source));
        log_line(1, "to " + quoted(target) + "!");
    }
}

}  // namespace

void LOOKFORUPDS() {
    for (std::size_t i = 0; i < CFG->NUMFILES; ++i) {
        const TUpdFile& E = CFG->FILES[i];
        if (E.UPD.empty()) continue;
        const std::string source = fsys::find_nocase(CFG->MAILDIR.str() + E.UPD.str());
        if (source.empty() || fsys::is_directory(source) || !FILEEXIST(source)) continue;
        log_line(3, "Found " + quoted(source) + " (" + ADDR2STR(E.NOTIFYADDR) + ")");
        const bool accepted = CHECKUPD(E, source);
        file_update(E, source, accepted);
    }
}

}  // namespace quilt
