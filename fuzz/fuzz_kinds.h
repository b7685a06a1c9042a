#pragma once
// The message base kinds as the fuzz targets and their seed generator use
// them: where each keeps its area below a directory, and one small message.
#include <memory>
#include <string>

#include "msgbase/msgbase.h"

namespace quilt::fuzz {

// A back end of the kind (F, S, H, E, J), initialised; null when it cannot
// be set up.
std::unique_ptr<TMsgBase> make_base(char kind);
// The area of that kind below `dir`, as NETMAIL names it after its letter.
std::string area_location(char kind, const std::string& dir);
// Makes what the kind needs before it opens (its directory).
void prepare_area(char kind, const std::string& dir);
// Writes one receipt-like netmail message into the open base.
void write_small_message(TMsgBase& base);
// Reads every message of the open base to its end, with limits that turn a
// loop into a failure.
void read_every_message(TMsgBase& base);

}  // namespace quilt::fuzz
