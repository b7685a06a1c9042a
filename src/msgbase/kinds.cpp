/*
 * Turns a kind letter, in either case, into a new back end that is not yet initialised. Any other
 * letter yields null, which the caller has to check before calling INIT.
 */
#include "msgbase/kinds.h"

#include "msgbase/ezycom/ezycom.h"
#include "msgbase/fido/fidomsg.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/jam/jam.h"
#include "msgbase/squish/squish.h"

namespace quilt {

std::unique_ptr<TMsgBase> make_msgbase(char kind) {
    switch (kind) {
        case 'F': case 'f': return std::make_unique<TFidoMsgBase>();
        case 'S': case 's': return std::make_unique<TSquishMsgBase>();
        case 'H': case 'h': return std::make_unique<THudsonMsgBase>();
        case 'E': case 'e': return std::make_unique<TEzyMsgBase>();
        case 'J': case 'j': return std::make_unique<TJamMsgBase>();
        default: return nullptr;
    }
}

}  // namespace quilt
