// Where the areas built into vmr_p2p plug into the daemon: each area adds one
// call here that fills its parts of the wiring (AreaMethods for commands,
// PeerHandlers for peers' requests). Runs once at start-up, before the
// endpoint is bound.
#include "node/areas.h"

#include "data_client/namespaces.h"
#include "pairing/node_glue.h"
#include "sync/driver.h"
#include "sync/node_glue.h"

namespace vmr::p2p {

namespace {

void add_pairing(AreaWiring& wiring) {
  add_pairing_peer_handlers(wiring.peers);
  AreaMethods& methods = wiring.methods;
  methods.identity = methods.pairing = [](const CommandContext& ctx, const std::string& method, const Json& params) {
    return run_pairing_method(*ctx.node, ctx.endpoint, method, params);
  };
  methods.device_key = [](NodeState& node) -> Result<std::string> {
    VMR_ASSIGN_OR_RETURN(identity::Identity me, open_device_identity(IdentityPlace{node.root, node.key_file}));
    return me.device_key();
  };
}

void add_sync(AreaWiring& wiring) {
  add_sync_peer_handlers(wiring.peers);
  wiring.start_background = [](std::shared_ptr<Endpoint> ep, std::shared_ptr<NodeState> node) {
    start_auto_sync(ep, *node);
  };
  AreaMethods& methods = wiring.methods;
  methods.sync_now = [](const CommandContext& ctx, const std::string&, const Json& params) {
    return sync_now(make_sync_host(ctx.endpoint, *ctx.node), params);
  };
  methods.namespace_in_area = [](std::string_view ns, std::string_view area) { return namespace_in_area(ns, area); };
}

}  // namespace

AreaWiring built_in_areas() {
  AreaWiring wiring;
  add_pairing(wiring);
  add_sync(wiring);
  add_mailbox_area(wiring);
  return wiring;
}

}  // namespace vmr::p2p
