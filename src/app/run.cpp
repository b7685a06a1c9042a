#include "app/intake.h"
#include "app/quilt.h"
#include "app/segment.h"

namespace quilt {

void RUN() {
    LOOKFORUPDS();
    if (DOPROCESS) CREATEUPD();
}

}  // namespace quilt
