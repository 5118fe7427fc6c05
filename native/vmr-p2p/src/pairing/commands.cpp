// The identity and pairing commands as the dispatcher calls them: params
// read and defaulted, the parts called in order, and pair.join's dial, two
// exchanges, close, remembered ticket and events.
#include "pairing/pairing.h"
#include "peers/peer_book.h"

namespace vmr::p2p {

namespace {

// A value of the wrong type counts as missing, not as an error: "seconds" sent as the string "600"
// gives the fallback.
uint64_t whole_param(const Json& params, std::string_view key, uint64_t fallback) {
  const Json* v = params.find(key);
  return v != nullptr && v->is_uint() ? v->as_uint() : fallback;
}

Result<Json> pair_offer(Pairing& node, PairingEndpoint& endpoint, const Json& params) {
  const uint64_t seconds = whole_param(params, "seconds", OFFER_SECONDS_DEFAULT);
  const std::string role = text_member(params, "role", "member");
  const std::string name = text_member(params, "name", "this machine");
  const std::string kind = text_member(params, "kind", "reader");
  // Listing comes first, so a machine that was revoked fails here before a ticket or an offer is
  // made. self_listed is true only when this very call added the machine; false also covers one
  // already listed or without the person key.
  VMR_ASSIGN_OR_RETURN(bool self_listed, ensure_self_listed(node, name, kind));
  VMR_ASSIGN_OR_RETURN(std::string ticket, endpoint.current_ticket());
  VMR_ASSIGN_OR_RETURN(Json offer, make_pair_offer(node, seconds, ticket, endpoint.endpoint_id(), role));
  offer.set("self_listed", self_listed);
  return offer;
}

// Steps of a join after the payload was accepted; `peer` is set once the
// connection is up.
Result<Json> join_with(Pairing& node, PairingEndpoint& endpoint, const Json& payload, const std::string& name,
                       const std::string& kind, const std::string& role, std::string& peer) {
  // The hello and the ticket are both settled before dialing, so a payload that fails either costs
  // no connection.
  VMR_ASSIGN_OR_RETURN(Json hello, make_join_hello(node, payload, name, kind, role));
  const Json* ticket = payload.find("ticket");
  if (ticket == nullptr || !ticket->is_string()) return make_error("that pairing payload carries no ticket");
  VMR_ASSIGN_OR_RETURN(std::unique_ptr<PeerConnection> connection, endpoint.dial_ticket(ticket->as_string()));
  peer = connection->remote_id();
  // The early returns hidden in the macros leave only this lambda, so the close below runs whether
  // the exchange succeeded or failed. The order is fixed: the hello brings the challenge, the
  // answer to it brings the outcome, and finish_join checks that outcome against the pending state
  // kept from the answer.
  auto exchange = [&]() -> Result<Json> {
    VMR_ASSIGN_OR_RETURN(Json challenge, ask_peer(*connection, hello));
    // The pending state (nonce, ephemeral key, owner flag) lives in this
    // call only; the ephemeral secret is wiped when `answer` goes away.
    VMR_ASSIGN_OR_RETURN(ChallengeAnswer answer, answer_pair_challenge(node, challenge, name, kind, role));
    VMR_ASSIGN_OR_RETURN(Json outcome, ask_peer(*connection, answer.response));
    return finish_join(node, payload, outcome, answer.pending);
  };
  auto result = exchange();
  connection->close(0, "paired");
  return result;
}

}  // namespace

// A payload that does not parse returns its error without an event. Any failure after that, from
// the hello to finish_join, emits pair_failed and returns the same error to the caller.
Result<Json> pair_join(Pairing& node, PairingEndpoint& endpoint, const Json& params) {
  VMR_ASSIGN_OR_RETURN(Json payload, parse_pair_payload(params.find("payload")));
  const std::string name = text_member(params, "name", "device");
  const std::string kind = text_member(params, "kind", "reader");
  const std::string role = text_member(params, "role", "member");
  std::string peer;
  auto result = join_with(node, endpoint, payload, name, kind, role, peer);
  if (!result.ok()) {
    Json event = Json::object();
    event.set("event", "pair_failed");
    event.set("reason", result.message());
    event.set("role", "joiner");
    node.emit(std::move(event));
    return std::move(result).error();
  }
  Json out = std::move(result).value();
  out.set("peer_on_list", is_peer_on_list(node.place(), peer));
  out.set("peer", peer);
  const Json* ticket = payload.find("ticket");
  // Reached only after a completed join, so a ticket that led nowhere is not remembered. join_with
  // has already refused a payload without a text ticket.
  if (ticket != nullptr && ticket->is_string()) PeerBook::remember(node.place().root, peer, ticket->as_string());
  // The event is a copy because "role" means different things in the two: the reply keeps the role
  // from the outcome, while the event moves it to "granted" and says "joiner" in its place. An
  // outcome with role "member" gives a reply with role "member" and an event with granted
  // "member", role "joiner". An outcome without a role is announced as "member".
  Json event = out;
  const Json* granted = out.find("role");
  event.set("granted", granted != nullptr ? *granted : Json("member"));
  event.set("event", "paired");
  event.set("role", "joiner");
  node.emit(std::move(event));
  return out;
}

// An empty optional means the method is not one of these, so the caller can tell an unknown method
// from a command that ran and failed.
std::optional<Result<Json>> run_pairing_command(Pairing& node, PairingEndpoint& endpoint, std::string_view method,
                                                const Json& params) {
  if (method == "identity.init")
    return identity_init(node, text_member(params, "name", "this machine"), text_member(params, "kind", "reader"));
  if (method == "identity.status") return identity_status(node);
  if (method == "identity.revoke") return identity_revoke(node, text_member(params, "device_key", ""));
  if (method == "pair.offer") return pair_offer(node, endpoint, params);
  if (method == "pair.join") return pair_join(node, endpoint, params);
  return std::nullopt;
}

}  // namespace vmr::p2p
