#pragma once
// The netmail area and the common frame of every message the program writes:
// opening and closing the area named by NETMAIL, message identifiers kept in
// msgid.dat, the date stamp, and the header and kludge lines.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/netaddr.h"
#include "msgbase/msgbase.h"

namespace quilt {

// Makes the back end for the kind letter of NETMAIL ('F', 'S', 'H', 'E'),
// not yet initialised; null for an unknown letter. Tests install their own
// maker and reset it with an empty function.
using TMsgBaseMaker = std::function<std::unique_ptr<TMsgBase>(char kind)>;
void set_msgbase_maker(TMsgBaseMaker maker);

// Creates, opens and prepares the back end named by NETMAIL in NM. False (and
// a log line, counted as a step left undone) when the area cannot be used;
// NM is then empty.
bool OPENNM();
// At start: has the back end named by NETMAIL repair what an interrupted
// append can leave in the area, logging each repair (and a damaged area) at
// level 1. A consistent or missing area is only read.
void RECOVERNM();
// Closes the area and destroys NM.
void CLOSENM();
// The next serial as 8 lower-case hex digits; advances msgid.dat.
std::string GETMSGID();
void SETDT(TMsgBase& MB);
// The message base's address record for a node address.
void TNETADDR2MSGADDR(const TNetAddr& from, TMsgAddr& to);

// Frame steps 3 to 14 on the open NM: new message, header, flags, date and
// kludge lines for a message from OWNADDR to `dest`.
void start_frame(const TNetAddr& dest, std::string_view subject, std::uint8_t flags,
                 bool fattach);
// Frame steps 17 and 18: WRITEMSG (logging a failure, counted as a step
// left undone) and CLOSENM. True when the message was written.
bool finish_frame();

}  // namespace quilt
