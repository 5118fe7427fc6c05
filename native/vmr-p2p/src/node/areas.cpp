// Where the areas built into vmr_p2p plug into the core: each area adds one
// call here that fills its hooks (MethodHooks for commands, PeerHooks for
// peers' requests). Runs once at start-up, before the endpoint is bound.
#include "data/namespaces.h"
#include "node/commands.h"
#include "pairing/node_glue.h"
#include "sync/driver.h"
#include "sync/node_glue.h"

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

void register_sync() {
  register_sync_peer_hooks();
  MethodHooks& hooks = method_hooks();
  hooks.sync_now = [](const CommandContext& ctx, const std::string&, const Json& params) {
    return sync_now(make_sync_host(ctx.endpoint, *ctx.node), params);
  };
  hooks.namespace_in_area = [](std::string_view ns, std::string_view area) { return namespace_in_area(ns, area); };
}

}  // namespace

void register_mailbox_area();  // mailbox_area.cpp

void register_areas() {
  register_pairing();
  register_sync();
  register_mailbox_area();
}

}  // namespace vmr::p2p
