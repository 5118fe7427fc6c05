// The endpoint's QUIC connections seen through the narrow PeerConnection
// view that the request exchange (ask_peer) and its callers use.
#pragma once

#include <memory>

#include "endpoint/endpoint.h"
#include "peers/ask_peer.h"

namespace vmr::p2p {

// Owns the connection; closing or dropping the view closes nothing else.
std::unique_ptr<PeerConnection> peer_connection(std::unique_ptr<Connection> connection);

}  // namespace vmr::p2p
