// The endpoint's connections seen through the narrow PeerConnection view of
// the request exchange (ask_peer.h), for the areas that dial peers.
#pragma once

#include <memory>

#include "endpoint/endpoint.h"
#include "peers/ask_peer.h"
#include "vmr/identity/endpoint_addr.h"

namespace vmr::p2p {

std::unique_ptr<PeerConnection> peer_connection_of(std::shared_ptr<Connection> conn);
// Dials with velmora/vadivo-vudi/0; the endpoint's error text on failure.
Result<std::unique_ptr<PeerConnection>> dial_peer(Endpoint& endpoint, const identity::EndpointAddress& addr);

}  // namespace vmr::p2p
