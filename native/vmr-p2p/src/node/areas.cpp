// Where the areas built into vmr_p2p plug into the core: each area adds one
// call here that fills its hooks (MethodHooks for commands, PeerHooks for
// peers' requests). Runs once at start-up, before the endpoint is bound.
#include "node/commands.h"

namespace vmr::p2p {

void register_areas() {}

}  // namespace vmr::p2p
