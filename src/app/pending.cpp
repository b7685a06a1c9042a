// Submissions that could not be made, kept for later runs.
#include "app/pending.h"

#include "app/config.h"
#include "app/quilt.h"
#include "util/fsys.h"
#include "util/generalp.h"
#include "util/syserr.h"
#include "util/textfile.h"

namespace quilt {

namespace {

// Reads the pending file's path from the state file `state` into `file`.
// False when nothing is pending; a state file that is no regular file (it is
// never waited on) or holds no path is logged and ignored.
bool read_pending(const std::string& state, std::string& file) {
    file.clear();
    bool missing = false;
    if (const std::string reason = not_regular_reason(state, &missing); !reason.empty()) {
        if (missing) return false;
        log_undone("Not reading " + quoted(state) + ": " + reason);
        return false;
    }
    TTextReader reader;
    if (!reader.open(state)) {
        log_undone("Could not open " + quoted(state) + ": " + io_error_text(last_io_error()));
        return false;
    }
    std::string_view line;
    if (reader.next_view(line)) file = line;
    if (reader.failed()) {
        log_undone("Could not read " + quoted(state) + ": " + io_error_text(last_io_error()));
        return false;
    }
    if (file.empty()) {
        log_line(1, "Ignoring " + quoted(state) + ": it names no file");
        return false;
    }
    return true;
}

// Makes `file` the pending submission.
void keep_pending(const std::string& state, const std::string& file) {
    if (!fsys::write_file_atomic(state, file + "\n")) {
        log_undone("Could not write " + quoted(state) + ": " + io_error_text(last_io_error()) +
                   "; the submission of " + quoted(file) + " is not tried again");
        return;
    }
    log_line(2, "The submission of " + quoted(file) + " stays pending in " + quoted(state));
}

// Removes the state file: nothing is pending any more.
void drop_pending(const std::string& state) {
    if (!DELFILE(state)) {
        log_undone("Could not delete " + quoted(state) + ": " + io_error_text(last_io_error()));
    }
}

}  // namespace

std::string pending_path() {
    return CFG->MASTERDIR.str() + LOWSTR(SECNAME.view()) + ".pnd";
}

void settle_pending(const TBuildResult& built) {
    const std::string state = pending_path();
    std::string pending;
    const bool have = read_pending(state, pending);

    if (built.published && built.submit_due) {
        // The newer edition is what counts.
        if (have && pending != built.sent) {
            log_line(2, "Dropped the pending submission of " + quoted(pending) +
                            ": a newer edition replaces it");
        }
        if (built.submitted || !built.submit_tried) {
            if (have) drop_pending(state);
        } else {
            keep_pending(state, built.sent);
        }
        return;
    }
    if (!have) return;
    if ((CFG->SUBMIT & k_flag_yes) == 0) {
        log_line(2, "Dropped the pending submission of " + quoted(pending) +
                        ": Submit is not configured");
        drop_pending(state);
        return;
    }
    log_line(3, "Submitting pending " + quoted(pending) + ", left by an earlier run");
    bool missing = false;
    if (const std::string reason = not_regular_reason(pending, &missing); !reason.empty()) {
        log_undone("Dropped the pending submission of " + quoted(pending) + ": " +
                   (missing ? "the file no longer exists" : reason));
        drop_pending(state);
        return;
    }
    if (submit_file(pending)) {
        log_line(3, "Submitted pending " + quoted(pending));
        drop_pending(state);
        return;
    }
    log_line(2, "The submission of " + quoted(pending) + " stays pending in " + quoted(state));
}

}  // namespace quilt
