#pragma once
// Update intake: finds the update of every part in the inbound directory, has
// it checked and answered, and files it as accepted or rejected.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/linecheck.h"
#include "util/fsys.h"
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

// The findings of one update, kept from its check until it is filed and
// answered, in the order they were found. A line with several findings is
// kept once.
class TUpdateFindings {
public:
    void add(std::uint32_t LNUM, std::string_view LINE, std::uint8_t ERROR,
             std::string_view ERRSTR);
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    // Hands every finding to `fn` in order.
    void for_each(const UpdateFindingFn& fn) const;

private:
    struct TEntry {
        std::uint32_t lnum;
        std::uint32_t line_at;  // in text_
        std::uint32_t errstr_at;
        std::uint16_t line_len;
        std::uint16_t errstr_len;
        std::uint8_t code;
    };
    std::vector<TEntry> entries_;
    std::string text_;
};

// What the check of one update found.
struct TUpdateVerdict {
    // Opened and read to its end (or to the limit of what is read). When
    // not, the failure was logged (as a step left undone unless the name
    // was no regular file), and the update is neither filed nor answered.
    bool read = false;
    bool not_regular = false;  // refused when opened: no regular file (a link)
    bool accepted = false;     // read, and no line had an error
    bool warnings = false;
    TUpdateFindings findings;  // for the ERROR receipt
    fsys::TFileId id;          // the file that was read
};

// Checks every configured part's update found in MAILDIR, in configuration
// order, files each into UPDATEDIR (accepted) or BADDIR (rejected), and only
// then answers it, so that a receipt always tells where the update is. An
// update that cannot be filed stays in MAILDIR unanswered, for a later run.
// An update missing from MAILDIR is looked for zipped (zipped_update_names);
// its archive is filed beside the unpacked update, or in BADDIR when
// refused. A symbolic link under any of these names is never followed.
void LOOKFORUPDS();

// Checks one update file line by line, without following a symbolic link
// to it. Writes no receipt: the findings are kept for answer_update.
TUpdateVerdict CHECKUPD(const TUpdFile& E, std::string_view FN);

// Writes the receipts NOTIFYERR and NOTIFYOK ask for about a checked update
// (none when it could not be read): the ERROR receipt quoting every finding,
// or the OK receipt when there was none.
void answer_update(const TUpdFile& E, const TUpdateVerdict& V);

}  // namespace quilt
