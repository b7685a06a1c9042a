#pragma once
// A submission that could not be made (the busy flag stayed, the outbound or
// the netmail area could not be used, the file was not there) stays pending
// in a small state file beside the run lock: MASTERDIR + the section's name
// in lower case + ".pnd", one line with the absolute path of the file to
// send. Every later run tries it again, with or without /P, until it is
// made; a new edition's submission replaces it.
#include <string>

#include "app/segment.h"

namespace quilt {

// The state file of the section's pending submission.
std::string pending_path();

// Settles the pending submission after the run's build (`built`; all false
// when the run built nothing): the submission of a new edition replaces an
// older pending one, becoming pending itself when it failed; otherwise a
// pending submission is tried again, and dropped when its file is gone or
// SUBMIT is no longer configured.
void settle_pending(const TBuildResult& built);

}  // namespace quilt
