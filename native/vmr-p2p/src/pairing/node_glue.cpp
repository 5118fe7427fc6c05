/*
 * Binds the pairing code to the running node. One Pairing per node is built on first use and
 * shared by the commands and the peer handlers, so an offer made by a command is the one a
 * connecting peer's hello is matched against. Commands reach the network through a short-lived
 * adapter around the shared endpoint, while the handlers need only the node they are called with.
 */
#include "pairing/node_glue.h"

#include "runtime/events.h"
#include "endpoint/ticket.h"
#include "peers/admission.h"
#include "peers/endpoint_peer.h"

namespace vmr::p2p {

namespace {

struct PairingSlot {
  std::once_flag once;
  std::unique_ptr<Pairing> pairing;
};

class NodeEndpoint : public PairingEndpoint {
 public:
  explicit NodeEndpoint(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  Result<std::string> current_ticket() override { return encode_ticket(ep_->address()); }
  std::string endpoint_id() const override { return ep_->id_text(); }
  Result<std::unique_ptr<PeerConnection>> dial_ticket(std::string_view ticket) override {
    auto addr = decode_ticket(ticket);
    if (!addr.ok()) return make_error("that ticket does not decode");
    return dial_peer(*ep_, *addr);
  }

 private:
  std::shared_ptr<Endpoint> ep_;
};

}  // namespace

Pairing& pairing_of(NodeState& node) {
  auto slot = node.slot<PairingSlot>();
  // Commands and peer handlers may arrive here together; call_once lets one build the Pairing
  // while the others wait. If construction throws, the flag stays unset and the next call tries
  // again.
  std::call_once(slot->once, [&] {
    slot->pairing = std::make_unique<Pairing>(
        IdentityPlace{node.root, node.key_file},
        PairingHooks{[](Json event) { emit_event(event); }, [](const std::string& line) { log_line(line); }});
  });
  return *slot->pairing;  // the slot lives as long as the node
}

Result<Json> run_pairing_method(NodeState& node, const std::shared_ptr<Endpoint>& endpoint, std::string_view method,
                                const Json& params) {
  NodeEndpoint ep(endpoint);
  auto outcome = run_pairing_command(pairing_of(node), ep, method, params);
  // An empty outcome means the method is not a pairing one; a command that failed comes back as a
  // filled outcome holding its error.
  if (!outcome) return make_error("unknown method " + std::string(method));
  return std::move(*outcome);
}

void add_pairing_peer_handlers(PeerHandlers& handlers) {
  handlers.is_peer_on_list = [](NodeState& node, const std::string& peer) {
    return is_peer_on_list(pairing_of(node).place(), peer);
  };
  handlers.has_active_devices = [](NodeState& node) { return has_active_devices(pairing_of(node).place()); };
  handlers.has_live_offers = [](NodeState& node) { return has_live_offers(pairing_of(node)); };
  handlers.handle_pair_message = [](NodeState& node, const std::string& peer, const Json& request) {
    return handle_pair_message(pairing_of(node), peer, request);
  };
}

}  // namespace vmr::p2p
