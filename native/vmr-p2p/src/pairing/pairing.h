// Pairing and the identity commands: this machine's person, the offering
// side (offers, codes, the answers to a joiner's hello and response) and the
// joining side (the dial, the proof, the checks and the final writes).
//
// State owned here: the live offers, in memory only, behind the offer lock.
// That lock is held only for the scans and updates of the offer list, never
// across file work, a network wait or the device-list lock. Files written
// here (all through the identity library, under its DeviceListLock, the one
// process-wide device-list lock): devices.jsonl, person.key and person.pub in
// <root>/p2p/identity; and the peer book's peers.json after a join.
//
// A join keeps its pending state (challenge nonce, ephemeral key pair, owner
// flag) with its own call, so overlapping joins never see each other's
// state; the ephemeral secret is wiped when the call ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/ask_peer.h"
#include "peers/trust.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"
#include "vmr/identity/device_list.h"
#include "vmr/identity/transfer.h"

namespace vmr::p2p {

inline constexpr uint64_t OFFER_SECONDS_DEFAULT = 300;
inline constexpr uint64_t OFFER_SECONDS_MAX = 3600;
// Hellos refused for an unknown code, counted from the newest offer; this
// many withdraw every live offer, so codes cannot be guessed at leisure.
inline constexpr unsigned WRONG_CODE_LIMIT = 10;

// How pairing reports: one event object (its "event" key names it), and one
// log line (the text after the daemon's "vmr-p2p: " prefix).
struct PairingHooks {
  std::function<void(Json)> emit_event;
  std::function<void(const std::string&)> log_line;
};

// What pairing needs of this daemon's peer-to-peer endpoint.
class PairingEndpoint {
 public:
  virtual ~PairingEndpoint() = default;
  // The ticket of this endpoint's current address.
  virtual Result<std::string> current_ticket() = 0;
  virtual std::string endpoint_id() const = 0;
  // Decodes the ticket ("that ticket does not decode") and dials it with
  // velmora/vadivo-vudi/0; a failed dial is the endpoint's own error.
  virtual Result<std::unique_ptr<PeerConnection>> dial_ticket(std::string_view ticket) = 0;
};

struct OfferRecord {
  std::string code;
  std::string role;
  std::optional<std::string> nonce;
  uint64_t expires = 0;  // Unix milliseconds from which a hello is refused
  bool used = false;
};

// The pairing part of the node state: one per process.
class Pairing {
 public:
  Pairing(IdentityPlace place, PairingHooks hooks) : place_(std::move(place)), hooks_(std::move(hooks)) {}

  const IdentityPlace& place() const { return place_; }
  void emit(Json event) const;
  void log(const std::string& line) const;

  // The offer list and the wrong-code count, behind the offer lock.
  struct Offers {
    std::mutex mu;
    std::vector<OfferRecord> list;
    unsigned wrong_codes = 0;
  };
  Offers& offers() { return offers_; }

 private:
  IdentityPlace place_;
  PairingHooks hooks_;
  Offers offers_;
};

// What a join keeps between answering the challenge and finishing.
struct PendingJoin {
  std::string nonce;
  identity::EphemeralKey key;
  bool owner = false;
};

uint64_t unix_ms_now();

// --- Messages -------------------------------------------------------------
// "member" or "owner" exactly, else "role must be `member` or `owner`, not "..."".
Result<std::string> parse_role(std::string_view text);
// The non-blank lines of devices.jsonl as JSON values, at most
// DEVICE_LIST_ROW_CAP ("device list is too long to send"). Call under the lock.
Result<std::vector<Json>> read_raw_device_list(const std::string& path);

// --- This machine on the list ----------------------------------------------
// Appends this machine's add entry when it holds the person key and is not
// listed yet; true when it wrote. The caller holds `lock`.
Result<bool> enroll_self(const Pairing& node, const identity::DeviceListLock& lock, std::string_view name,
                         std::string_view kind);
Result<bool> ensure_self_listed(const Pairing& node, std::string_view name, std::string_view kind);

// --- Offering side -----------------------------------------------------------
Result<Json> make_pair_offer(Pairing& node, uint64_t seconds, std::string_view ticket, std::string_view endpoint_id,
                             std::string_view role);
bool has_live_offers(Pairing& node);
Result<Json> answer_pair_message(Pairing& node, const Json& message, std::string_view peer);
// Always an answer: the challenge or result, or {"pair":"failed","reason":R}
// after a log line and a pair_failed event.
Json handle_pair_message(Pairing& node, std::string_view peer, const Json& message);

// --- Joining side -------------------------------------------------------------
Result<Json> parse_pair_payload(const Json* payload);
Result<Json> make_join_hello(const Pairing& node, const Json& payload, std::string_view name, std::string_view kind,
                             std::string_view role);
struct ChallengeAnswer {
  Json response;
  PendingJoin pending;
};
Result<ChallengeAnswer> answer_pair_challenge(const Pairing& node, const Json& challenge, std::string_view name,
                                              std::string_view kind, std::string_view role);
Result<Json> finish_join(const Pairing& node, const Json& payload, const Json& result, const PendingJoin& pending);

// --- Identity commands ----------------------------------------------------------
Result<Json> identity_init(const Pairing& node, std::string_view name, std::string_view kind);
Result<Json> identity_status(const Pairing& node);
Result<Json> identity_revoke(const Pairing& node, std::string_view device_key);

// --- Commands -------------------------------------------------------------------
// identity.init, identity.status, identity.revoke, pair.offer and pair.join
// with their params read and defaulted; none for any other method.
std::optional<Result<Json>> run_pairing_command(Pairing& node, PairingEndpoint& endpoint, std::string_view method,
                                                const Json& params);
Result<Json> pair_join(Pairing& node, PairingEndpoint& endpoint, const Json& params);

}  // namespace vmr::p2p
