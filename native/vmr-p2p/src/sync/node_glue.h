// How peer sync meets the daemon's core: the SyncHost built from the
// endpoint and the node state, and the peer hooks by which admitted peers'
// sync messages, a listed peer's connection and start-up reach the sync
// code. The `sync.now` command is wired in src/node/areas.cpp.
#pragma once

#include <memory>

#include "core/node_state.h"
#include "endpoint/endpoint.h"
#include "sync/protocol.h"

namespace vmr::p2p {

// Holds the endpoint weakly: a host outliving the endpoint dials nothing.
SyncHost make_sync_host(const std::shared_ptr<Endpoint>& endpoint, const NodeState& node);

// Fills the peer hooks answer_sync_message, sync_after_connect and
// start_background (the automatic sync timer).
void register_sync_peer_hooks();

}  // namespace vmr::p2p
