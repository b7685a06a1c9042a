#pragma once
// The segment build: the segment file with its header line and CRC, the
// submission by file-attach netmail, and the batch file.
#include <cstdint>
#include <string>
#include <string_view>

namespace quilt {

// What a build did with the segment, for the run to settle a submission
// left pending by an earlier run.
struct TBuildResult {
    bool published = false;     // a new segment was published
    bool submit_due = false;    // it was to be submitted (SUBMIT)
    bool submit_tried = false;  // its submission was tried
    bool submitted = false;     // and made
    std::string sent;           // the file the submission sends, absolute
};

// Compiles the segment from CFG, with its nodediff (OUTDIFF) and the ZIP
// archives of both (ARCHIVE=ZIP) when configured; logs every failure; then
// submits and writes the batch file when configured. A segment that would
// lose a part the previous segment had, or shrink by more than MAXSHRINK
// percent of its node lines, is held back unless FORCE.
TBuildResult CREATEUPD();
// Sends the segment file at `path`, or with ARCHIVE=ZIP its archive, to
// SUBMITADDR: by file-attach netmail, or through the flow file in OUTBOUND.
// True when the submission was made.
bool SUBMITUPD(std::string_view path);
// The file SUBMITUPD sends for the segment file at `path`, absolute.
std::string submission_file(std::string_view path);
// Sends exactly `file` (an absolute path) as SUBMITUPD does; a file that is
// not there, or is no regular file, is not sent. True when it was sent; a
// failure is logged and counted as a step left undone.
bool submit_file(const std::string& file);
// Writes the batch file CREATEBATCH for the segment file and its day number.
void DOBATCH(std::string_view UPDNAME, std::uint16_t DAYNUM);

// Why `path` cannot be used as a regular file ("not found", "not a regular
// file", or the reason the look-up failed); empty when it is one. Nothing
// is opened. `missing`, when given, tells whether nothing has the name.
std::string not_regular_reason(std::string_view path, bool* missing = nullptr);
// A moment in seconds since 1970 as log lines give it, in local time:
// "2026-12-18 10:00".
std::string local_time_text(std::int64_t seconds);

}  // namespace quilt
