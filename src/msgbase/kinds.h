#pragma once
// The one place that knows every kind of message base: makes the back end
// for the kind letter of a netmail setting.
#include <memory>

#include "msgbase/msgbase.h"

namespace quilt {

// 'F' *.msg folder, 'S' Squish, 'H' Hudson, 'E' Ezycom, 'J' JAM, in either
// case; not yet initialised. Null for any other letter.
std::unique_ptr<TMsgBase> make_msgbase(char kind);

}  // namespace quilt
