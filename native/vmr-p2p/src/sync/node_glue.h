// How peer sync meets the daemon's core: the SyncHost built from the
// endpoint and the node state, the peer handlers by which admitted peers'
// sync messages and a listed peer's connection reach the sync code, and the
// automatic sync timer start-up runs. The `sync.now` command is wired in
// src/node/areas.cpp.
#pragma once

#include <memory>

#include "runtime/node_state.h"
#include "endpoint/endpoint.h"
#include "peers/admission.h"
#include "sync/protocol.h"

namespace vmr::p2p {

// Holds the endpoint weakly: a host outliving the endpoint dials nothing.
SyncHost make_sync_host(const std::shared_ptr<Endpoint>& endpoint, const NodeState& node);

// Fills answer_sync_message, sync_joins_run, answer_sync_run and
// sync_after_connect.
void add_sync_peer_handlers(PeerHandlers& handlers);

// Starts the automatic sync timer on a task of its own.
void start_auto_sync(const std::shared_ptr<Endpoint>& endpoint, const NodeState& node);

}  // namespace vmr::p2p
