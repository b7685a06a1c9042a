#pragma once
// The segment build: the segment file with its header line and CRC, the
// submission by file-attach netmail, and the batch file.
#include <cstdint>
#include <string_view>

namespace quilt {

// Compiles the segment from CFG, with its nodediff (OUTDIFF) and the ZIP
// archives of both (ARCHIVE=ZIP) when configured; logs every failure; then
// submits and writes the batch file when configured.
void CREATEUPD();
// Sends the segment file at `path`, or with ARCHIVE=ZIP its archive, to
// SUBMITADDR: by file-attach netmail, or through the flow file in OUTBOUND.
void SUBMITUPD(std::string_view path);
// Writes the batch file CREATEBATCH for the segment file and its day number.
void DOBATCH(std::string_view UPDNAME, std::uint16_t DAYNUM);

}  // namespace quilt
