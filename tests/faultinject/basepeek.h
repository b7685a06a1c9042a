#pragma once
// Reads every message of a netmail area through its kind's read side. The
// reading happens in a child process, so that a damaged area can neither
// crash nor hang the test; what the child cannot read is reported as an
// error text.
#include <memory>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"

namespace quilt::testing {

struct PeekMsg {
    std::string from, to, subject;
    std::string orig, dest;  // zone:net/node.point
    bool local = false, crash = false, fattach = false, killsent = false;
    std::vector<std::string> lines;  // the text, split at CR; LF and NUL dropped
};

struct PeekResult {
    std::string error;  // empty when the area was read
    std::vector<PeekMsg> msgs;
};

// A back end of the kind named by the first letter of NETMAIL (F, S, H, E,
// J), initialised; null for another letter.
std::unique_ptr<TMsgBase> make_msgbase(char kind);

// Where the tests keep a netmail area of each kind below a directory.
struct AreaKind {
    char letter;         // the first letter of NETMAIL
    const char* name;
    const char* number;  // board or area number before the path
    const char* place;   // below the directory
    const char* mkdir;   // made before the area is first used, or ""
    bool precreate;      // the program never creates this kind of area
};
extern const AreaKind k_area_kinds[5];  // Fido, Squish, Hudson, Ezycom, Jam

// The area below `root`, as NETMAIL names it after its letter.
std::string area_location(const AreaKind& kind, const std::string& root);
// NETMAIL for the area below `root`.
std::string area_netmail(const AreaKind& kind, const std::string& root);
// Makes the area below `root` ready for the program: its directory, and the
// area itself where the program would not create it; with `open`, the area
// is also opened once, so that every file of it exists. Empty, or why not.
std::string make_area(const AreaKind& kind, const std::string& root, bool open);

// Every message of the area `location` (NETMAIL after its letter), in the
// order of the area.
PeekResult peek_area(char kind, const std::string& location);

// The serials of the MSGID lines of a message ("0000001a").
std::vector<std::string> msgid_serials(const PeekMsg& msg);

// The message as one text, its MSGID serials masked: two messages with the
// same form say the same thing to the same node.
std::string form_of(const PeekMsg& msg);

}  // namespace quilt::testing
