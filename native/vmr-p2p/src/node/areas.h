// The areas built into vmr_p2p, wired for one run of the daemon: the
// program's start-up builds one AreaWiring and hands its parts down (the
// methods to the command dispatcher, the peer handlers to the connection
// tasks). Nothing of it is kept process-wide, so a test wires exactly the
// parts it exercises.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/node_state.h"
#include "endpoint/endpoint.h"
#include "node/commands.h"
#include "peers/admission.h"

namespace vmr::p2p {

struct AreaWiring {
  AreaMethods methods;
  PeerHandlers peers;
  // Started once after `ready`, in both modes (the automatic sync timer).
  std::function<void(std::shared_ptr<Endpoint>, std::shared_ptr<NodeState>)> start_background;
  // Service start: the mailbox part of the status counters from the root.
  std::function<void(const NodeState& node)> load_mailbox_counters;
};

// Pairing, sync and the mailbox, each filling its parts.
AreaWiring built_in_areas();

// The mailbox's parts (mailbox_area.cpp).
void add_mailbox_area(AreaWiring& wiring);

}  // namespace vmr::p2p
