/*
 * Builds and reads the small pieces of sync messages, and guards what a peer's words may change
 * here. Refusals are written and recognised in one shape, counts fall back to zero, and a ticket
 * is stored only after its id is checked against the peer.
 */
#include "sync/protocol.h"

#include "data_client/client.h"
#include "peers/peer_book.h"
#include "vmr/identity/keys.h"

namespace vmr::p2p {

Json sync_refusal(std::string_view reason) {
  Json out = Json::object();
  out.set("reason", Json(reason));
  out.set("sync", Json("failed"));
  return out;
}

std::optional<Error> sync_refusal_error(const Json& reply) {
  // A reply with no textual `sync` counts as no refusal, so nullopt does not prove the reply has
  // the expected kind.
  const Json* kind = reply.find("sync");
  if (!kind || !kind->is_string() || kind->as_string() != "failed") return std::nullopt;
  const Json* reason = reply.find("reason");
  return make_error(reason && reason->is_string() ? reason->as_string() : "the peer refused to sync");
}

uint64_t count_member(const Json& message, std::string_view key) {
  const Json* v = message.find(key);
  return v ? v->get_u64().value_or(0) : 0;
}

std::string SyncHost::records_root() const { return p2p::records_root(root, records_root_fallback); }

std::string SyncHost::own_device_key() const {
  // Opens the identity anew on every call; nothing is cached.
  Result<identity::Identity> id = open_device_identity(place());
  return id.ok() ? id->device_key() : std::string();
}

bool fits_one_message(const Json& rows) {
  // Room for the message around the rows.
  constexpr size_t kEnvelope = 1024;
  // Serialises the rows just to measure them; rows of exactly the cap less 1024 bytes still fit.
  return to_json_text(rows).size() + kEnvelope <= PEER_REPLY_CAP;
}

std::optional<std::string> device_list_taken_line(const std::string& peer, const Json& rows,
                                                  const Result<bool>& taken) {
  // The value may be read only after `ok()`; false means not newer and stays silent.
  if (taken.ok() && !*taken) return std::nullopt;
  if (!taken.ok()) return "sync: the device list from " + peer + " was not taken (" + taken.message() + ")";
  return "sync: took the device list from " + peer + " (" + std::to_string(rows.as_array().size()) + " entries)";
}

void remember_peer_ticket(const SyncHost& host, const std::string& peer, const std::string& ticket) {
  if (ticket.empty() || !host.decode_ticket) return;
  Result<identity::EndpointAddress> addr = host.decode_ticket(ticket);
  // The hex form is compared with the normalised key, so differences in how `peer` is written do
  // not reject its own ticket.
  if (!addr.ok() || identity::to_hex(addr->id) != normalize_key_text(peer)) return;
  PeerBook::remember(host.root, peer, ticket);
}

}  // namespace vmr::p2p
