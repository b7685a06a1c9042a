#pragma once
// Update intake: finds the update of every part in the inbound directory, has
// it checked and answered, and files it as accepted or rejected.
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/config.h"
#include "app/linecheck.h"
#include "util/textfile.h"

namespace quilt {

// Receives one finding of an update: the number of its line (what the update
// lacks as a whole, and CHK_UPDATE_TOO_LARGE, come on the line after the last
// one read, whose text is then empty), the line as checked (byte-order mark
// dropped), the check code and ERRSTR.
using UpdateFindingFn = std::function<void(std::uint32_t LNUM, std::string_view LINE,
                                           std::uint8_t ERROR, std::string_view ERRSTR)>;

// How reading an update ended.
struct TUpdateLines {
    std::uint32_t lines = 0;     // lines read and checked
    bool read_failed = false;    // a read error ended it; nothing more was reported
    bool limit_reached = false;  // k_max_update_bytes ended it (and was reported)
};

// Checks the update open in `in` line by line, the one check of the intake
// and of the check command: reads at most k_max_update_bytes of it (setting
// the reader's byte limit), drops a byte-order mark from the first line,
// checks every line by `rules` with `first` as the part's own entry, and at
// the end reports CHK_UPDATE_TOO_LARGE when the limit cut the file, else what
// the update lacks as a whole. `in` stays open.
TUpdateLines check_update_lines(TTextReader& in, const TLineRules& rules, TPartEntry first,
                                const UpdateFindingFn& found);

// Checks every configured part's update found in MAILDIR, in configuration
// order, and moves each into UPDATEDIR (accepted) or BADDIR (rejected). An
// update missing from MAILDIR is looked for zipped (find_zipped_update); its
// archive is filed beside the unpacked update, or in BADDIR when refused.
void LOOKFORUPDS();

// Checks one update file line by line and writes the receipts NOTIFYERR and
// NOTIFYOK ask for. True when the file could be read and no line had an error.
bool CHECKUPD(const TUpdFile& E, std::string_view FN);

}  // namespace quilt
