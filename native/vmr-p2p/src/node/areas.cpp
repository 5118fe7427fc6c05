// Where the areas built into vmr_p2p plug into the core: each area adds one
// call here that fills its hooks (MethodHooks for commands, PeerHooks for
// peers' requests). Runs once at start-up, before the endpoint is bound.
#include "node/commands.h"
#include "pairing/node_glue.h"

namespace vmr::p2p {

namespace {

void register_pairing() {
  register_pairing_peer_hooks();
  MethodHooks& hooks = method_hooks();
  hooks.identity = hooks.pairing = [](const CommandContext& ctx, const std::string& method, const Json& params) {
    return run_pairing_method(*ctx.node, ctx.endpoint, method, params);
  };
  hooks.device_key = [](NodeState& node) -> Result<std::string> {
    VMR_ASSIGN_OR_RETURN(identity::Identity me, open_device_identity(IdentityPlace{node.root, node.key_file}));
    return me.device_key();
  };
}

}  // namespace

void register_areas() { register_pairing(); }

}  // namespace vmr::p2p
