// The offering side: pair.offer's record, the live-offer test that admission
// asks, and the answers to a joiner's hello and response.
#include <sys/stat.h>

#include "pairing/pairing.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/identity/challenge.h"
#include "vmr/identity/wire.h"

namespace vmr::p2p {

namespace {

// The caller holds the offer lock. An offer goes at the very millisecond it expires, the same
// bound answer_hello uses.
void purge_expired(std::vector<OfferRecord>& list, uint64_t now) {
  std::erase_if(list, [now](const OfferRecord& o) { return o.expires <= now; });
}

// Trades a live code for a challenge nonce. The device list is read and the nonce made before the
// offer lock is taken, so file work stays outside it and a failure there does not spend the code.
Result<Json> answer_hello(Pairing& node, const Json& message) {
  const std::string code = text_member(message, "code", "");
  const std::string device_key = text_member(message, "device_key", "");
  VMR_TRY(identity::parse_device_key(device_key));
  VMR_ASSIGN_OR_RETURN(auto list, load_device_list(node.place()));
  const std::string wanted = normalize_key_text(device_key);
  for (const auto& r : list) {
    // A device that is not listed yet passes, as does one listed and active, which may pair again;
    // only a revoked one is stopped, before its code is looked up.
    if (r.device_key != wanted) continue;
    if (r.revoked) return make_error("that device was revoked");
    break;
  }
  VMR_ASSIGN_OR_RETURN(std::string nonce, identity::new_challenge_nonce());
  {
    auto& offers = node.offers();
    std::lock_guard<std::mutex> hold(offers.mu);
    const uint64_t now = unix_ms_now();
    auto it = std::find_if(offers.list.begin(), offers.list.end(), [&](const OfferRecord& o) { return o.code == code; });
    if (it == offers.list.end()) {
      // With the limit at 10, nine wrong codes only raise the count; the tenth empties the list
      // and starts again from zero. Codes that are used or expired do not count as wrong.
      if (++offers.wrong_codes >= WRONG_CODE_LIMIT) {
        offers.list.clear();
        offers.wrong_codes = 0;
        node.log("pair: " + std::to_string(WRONG_CODE_LIMIT) + " wrong codes — every live offer withdrawn");
      }
      return make_error("no such pairing code");
    }
    // Tested before expiry, so a spent code is reported as used even when its time has also run
    // out.
    if (it->used) return make_error("that code has already been used");
    if (it->expires <= now) return make_error("that code has expired");
    // The code is spent by the hello, not by the response: it yields one challenge, and a joiner
    // who drops out here needs a new offer.
    it->used = true;
    it->nonce = nonce;
  }
  Json answer = Json::object();
  answer.set("pair", "challenge");
  answer.set("nonce", nonce);
  return answer;
}

// The offer role of the record holding `nonce`, or none when no record holds it.
std::optional<std::string> role_of_challenge(Pairing& node, const std::string& nonce) {
  auto& offers = node.offers();
  std::lock_guard<std::mutex> hold(offers.mu);
  for (const auto& o : offers.list)
    if (o.nonce && *o.nonce == nonce) return o.role;
  return std::nullopt;
}

// Runs from proof to listing: the role is held to the offer, the signature and connection key are
// checked, the challenge is spent, and then the list is extended under its own lock. Requests
// refused before the spending leave the challenge open for another response.
Result<Json> answer_response(Pairing& node, const Json& message, std::string_view peer) {
  const std::string nonce = text_member(message, "nonce", "");
  auto offer_role = role_of_challenge(node, nonce);
  if (!offer_role) return make_error("that challenge was not issued here");
  VMR_ASSIGN_OR_RETURN(std::string role, parse_role(text_member(message, "role", "member")));
  // The joiner may ask for less than the offer grants, never more: an `owner` offer answered with
  // `member` goes on and hands over no person key.
  if (role == "owner" && *offer_role != "owner")
    return make_error("that pairing code grants `member` — offer `owner` from this machine to hand over the person key");
  const std::string epk = text_member(message, "epk", "");
  if (role == "owner" && epk.empty())
    return make_error("an owner join must carry an ephemeral key to seal the person key to");
  const Json* response_value = message.find("response");
  if (response_value == nullptr) return make_error("no response in that message");
  VMR_ASSIGN_OR_RETURN(identity::Response response, identity::response_from_json(*response_value));
  // Nonce, purpose and `epk` must be the strings the joiner signed in answer_pair_challenge; the
  // key that comes back is the one to be listed.
  VMR_ASSIGN_OR_RETURN(identity::PublicKey proven_key,
                       identity::verify_challenge_response(response, nonce, "pair", epk));
  const std::string proven = identity::to_hex(proven_key);
  if (normalize_key_text(peer) != proven)
    return make_error(
        "the key this device proved is not the one it connected with — it would be listed under a key it does not "
        "talk with");
  const std::string name = text_member(message, "name", "device");
  VMR_ASSIGN_OR_RETURN(identity::Kind kind, identity::parse_kind(text_member(message, "kind", "reader")));

  // Spend the challenge: the check that it is still issued and its clearing
  // are one hold of the offer lock, so of two responses carrying one nonce
  // exactly one goes on to list a device.
  {
    auto& offers = node.offers();
    std::lock_guard<std::mutex> hold(offers.mu);
    bool held = false;
    for (auto& o : offers.list) {
      if (o.nonce && *o.nonce == nonce) {
        // Clearing the nonce leaves `used` set, so a failure further down cannot be retried with
        // this code.
        o.nonce.reset();
        held = true;
      }
    }
    if (!held) return make_error("that challenge was not issued here");
  }

  const IdentityPlace& place = node.place();
  // The offer lock is already released, so the two locks are never nested here. This one is held
  // until return, so the entry prepared below still fits the end of the list when it is appended.
  VMR_ASSIGN_OR_RETURN(identity::DeviceListLock lock, identity::DeviceListLock::acquire(place.devices_path()));
  VMR_ASSIGN_OR_RETURN(identity::PersonKey person, identity::load_person_key(place.identity_dir()));
  VMR_ASSIGN_OR_RETURN(auto records, identity::read_device_list(lock.path(), person.key.public_key()));
  // The answer is built and measured before the list changes: a device is
  // listed only when the list that says so can be sent back to it.
  std::optional<identity::Entry> added;
  // A device already active gets no second entry: `added` stays empty, the file is left alone and
  // the current list is sent again.
  if (auto found = identity::find_device_record(records, proven)) {
    if (found->revoked) return make_error("that device was revoked");
  } else {
    VMR_ASSIGN_OR_RETURN(added,
                         identity::prepare_signed_entry(lock, person, identity::Op::add, proven, name, kind));
  }
  VMR_ASSIGN_OR_RETURN(std::vector<Json> rows, read_raw_device_list(lock.path()));
  if (added) {
    // A full list can still be sent to a device that is on it, but takes no new one: the joiner
    // refuses anything above the same cap.
    if (rows.size() >= DEVICE_LIST_ROW_CAP) return make_error("device list is too long to send");
    // The new entry is written out and parsed back so that it joins the answer in the same form as
    // the rows read from the file.
    std::string line;
    identity::entry_write_json(*added, line);
    VMR_ASSIGN_OR_RETURN(Json row, parse_json_text(line));
    rows.push_back(std::move(row));
  }
  const std::string person_id = identity::to_hex(person.key.public_key());
  Json secret;
  if (role == "owner") {
    const std::string context = identity::transfer_context(person_id, proven, nonce);
    // Sealed to the joiner's ephemeral key under a context of person, device and nonce;
    // finish_join rebuilds the same context to open it.
    VMR_ASSIGN_OR_RETURN(identity::Sealed sealed, identity::seal_person_key(person.key.seed(), epk, context));
    secret = identity::sealed_to_json(sealed);
  }
  Json result = Json::object();
  result.set("pair", "ok");
  result.set("person", person_id);
  result.set("device_key", proven);
  result.set("name", name);
  const Json* kind_value = message.find("kind");
  result.set("kind", kind_value != nullptr ? *kind_value : Json("reader"));
  result.set("role", role);
  result.set("secret", std::move(secret));
  result.set("devices", Json(std::move(rows)));
  std::string answer;
  write_json_value(result, answer);
  if (answer.size() > PEER_REPLY_CAP)
    return make_error("device list is too long to send: the answer would be " + std::to_string(answer.size()) +
                      " bytes, more than the " + std::to_string(PEER_REPLY_CAP) + " a peer reads");
  // The only change to the file, made after every check that could refuse. If the append fails,
  // the joiner gets the error instead of a list naming it.
  if (added) VMR_TRY(identity::append_prepared_entry(lock, *added));
  return result;
}

}  // namespace

Result<Json> make_pair_offer(Pairing& node, uint64_t seconds, std::string_view ticket, std::string_view endpoint_id,
                             std::string_view role_text) {
  VMR_ASSIGN_OR_RETURN(std::string role, parse_role(role_text));
  const std::string dir = node.place().identity_dir();
  if (!identity::has_person_key(dir))
    return make_error(
        "this machine holds no person key — run `vmr-identity init` here, or pair INTO a person from the machine "
        "that has one");
  VMR_ASSIGN_OR_RETURN(identity::PublicKey person, identity::read_person_public_key(dir));
  // Capped before the multiplication below, which therefore cannot overflow: 7200 seconds become
  // 3600, or 3,600,000 ms.
  const uint64_t lifetime = std::min(seconds, OFFER_SECONDS_MAX);
  // Six random bytes are 48 bits, which base64url turns into 8 characters with no padding to
  // strip.
  uint8_t raw[6];
  VMR_TRY(identity::random_bytes(raw, sizeof raw));
  const std::string code = base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  const uint64_t expires = unix_ms_now() + lifetime * 1000;
  {
    auto& offers = node.offers();
    std::lock_guard<std::mutex> hold(offers.mu);
    // Only expired offers are dropped, so earlier live ones stay valid beside the new one.
    // Resetting the count gives them all a fresh allowance of wrong codes.
    purge_expired(offers.list, unix_ms_now());
    offers.list.push_back(OfferRecord{code, role, std::nullopt, expires, false});
    offers.wrong_codes = 0;
  }
  Json offer = Json::object();
  offer.set("v", 1);
  offer.set("ticket", std::string(ticket));
  offer.set("endpoint_id", std::string(endpoint_id));
  offer.set("code", code);
  offer.set("person", identity::to_hex(person));
  offer.set("role", role);
  offer.set("expires", Json(static_cast<unsigned long long>(expires)));
  return offer;
}

// A used offer still counts until it expires, so the answer stays true for a joiner between its
// hello and its response.
bool has_live_offers(Pairing& node) {
  auto& offers = node.offers();
  std::lock_guard<std::mutex> hold(offers.mu);
  purge_expired(offers.list, unix_ms_now());
  return !offers.list.empty();
}

Result<Json> answer_pair_message(Pairing& node, const Json& message, std::string_view peer) {
  const Json* pair = message.find("pair");
  if (pair != nullptr && pair->is_string()) {
    if (pair->as_string() == "hello") return answer_hello(node, message);
    if (pair->as_string() == "respond") return answer_response(node, message, peer);
  }
  return make_error("that is not a pairing message");
}

Json handle_pair_message(Pairing& node, std::string_view peer, const Json& message) {
  auto answer = answer_pair_message(node, message, peer);
  if (!answer.ok()) {
    const std::string& reason = answer.message();
    node.log("pair_failed " + std::string(peer) + ": " + reason);
    Json event = Json::object();
    event.set("event", "pair_failed");
    event.set("role", "offerer");
    event.set("peer", std::string(peer));
    event.set("reason", reason);
    node.emit(std::move(event));
    Json failure = Json::object();
    failure.set("pair", "failed");
    failure.set("reason", reason);
    return failure;
  }
  const Json* pair = answer->find("pair");
  // Only a finished join is announced; a challenge goes back without an event.
  if (pair != nullptr && pair->is_string() && pair->as_string() == "ok") {
    Json event = *answer;
    // The event is a copy, so the sealed key is removed from what is reported but stays in the
    // answer to the peer.
    event.as_object().erase("secret");
    const Json* role = answer->find("role");
    // The joiner's role moves to `granted` because `role` is overwritten below with this machine's
    // part in the pairing. It is read from the answer, which keeps its own value.
    event.set("granted", role != nullptr ? *role : Json("member"));
    event.set("event", "paired");
    event.set("role", "offerer");
    event.set("peer", std::string(peer));
    const Json* devices = answer->find("devices");
    // The event carries the number of rows in place of the rows themselves.
    event.set("devices", Json(static_cast<unsigned long long>(devices != nullptr && devices->is_array()
                                                                   ? devices->as_array().size()
                                                                   : 0)));
    node.emit(std::move(event));
  }
  return std::move(answer).value();
}

}  // namespace vmr::p2p
