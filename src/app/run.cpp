#include "app/intake.h"
#include "app/pending.h"
#include "app/quilt.h"
#include "app/segment.h"

namespace quilt {

// The pending submission of an earlier run is settled after the build: a new
// edition's submission replaces it (sending the older one first would only
// send what is out of date, and wait twice on a busy flag), and a run that
// publishes nothing tries it again.
void RUN() {
    LOOKFORUPDS();
    TBuildResult built;
    if (DOPROCESS) built = CREATEUPD();
    settle_pending(built);
}

}  // namespace quilt
