#pragma once
// Update intake: finds the update of every part in the inbound directory, has
// it checked and answered, and files it as accepted or rejected.
#include <string_view>

#include "app/config.h"

namespace quilt {

// Checks every configured part's update found in MAILDIR, in configuration
// order, and moves each into UPDATEDIR (accepted) or BADDIR (rejected). An
// update missing from MAILDIR is looked for zipped (find_zipped_update); its
// archive is filed beside the unpacked update, or in BADDIR when refused.
void LOOKFORUPDS();

// Checks one update file line by line and writes the receipts NOTIFYERR and
// NOTIFYOK ask for. True when the file could be read and no line had an error.
bool CHECKUPD(const TUpdFile& E, std::string_view FN);

}  // namespace quilt
