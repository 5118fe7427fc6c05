// How pairing meets the daemon's core: its state on the node, the endpoint
// in pairing's terms, the identity and pairing commands, and the peer
// handlers by which the connections consult the device list and the offers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/node_state.h"
#include "endpoint/endpoint.h"
#include "pairing/pairing.h"
#include "peers/admission.h"

namespace vmr::p2p {

// The node's pairing state (offers, identity place, event hooks), made on
// first use from the node's root and key file.
Pairing& pairing_of(NodeState& node);

// identity.init, identity.status, identity.revoke, pair.offer and pair.join.
Result<Json> run_pairing_method(NodeState& node, const std::shared_ptr<Endpoint>& endpoint, std::string_view method,
                                const Json& params);

// Fills is_peer_on_list, has_active_devices, has_live_offers and
// handle_pair_message.
void add_pairing_peer_handlers(PeerHandlers& handlers);

}  // namespace vmr::p2p
