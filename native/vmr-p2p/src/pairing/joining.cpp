// The joining side: the payload, the hello, the answer to the challenge and
// the checks and writes that finish a join.
#include <sys/stat.h>

#include "pairing/pairing.h"
#include "vmr/common/files.h"
#include "vmr/identity/challenge.h"
#include "vmr/identity/wire.h"

namespace vmr::p2p {

namespace {

// The pointer aims into `value`, so it is good only while that Json lives unchanged. A missing key
// and a member that is not a string both give null, so callers need one test for either.
const std::string* string_at(const Json& value, std::string_view key) {
  const Json* v = value.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Takes the payload either as JSON text or as an object already parsed. Only this outer form is
// settled here; `code`, `person`, `role` and `expires` are checked by make_join_hello and
// finish_join.
Result<Json> parse_pair_payload(const Json* payload) {
  if (payload != nullptr && payload->is_string()) {
    auto parsed = parse_json_text(payload->as_string());
    if (!parsed.ok()) return make_error("that pairing payload is not the JSON `pair.offer` printed");
    return std::move(parsed).value();
  }
  if (payload != nullptr && payload->is_object()) return *payload;
  return make_error("pair.join needs a payload from the other machine's pair.offer");
}

Result<Json> make_join_hello(const Pairing& node, const Json& payload, std::string_view name, std::string_view kind,
                             std::string_view role_text) {
  VMR_ASSIGN_OR_RETURN(std::string role, parse_role(role_text));
  const std::string* offered = string_at(payload, "role");
  // Asking for `owner` needs a payload that says `owner` outright; a payload without a role is
  // refused. The reverse passes: a `member` join may use an `owner` code.
  if (role == "owner" && (offered == nullptr || *offered != "owner"))
    return make_error("that pairing code grants `member` — ask the other machine for an `owner` offer");
  const std::string* code = string_at(payload, "code");
  if (code == nullptr) return make_error("that pairing payload carries no code");
  if (string_at(payload, "person") == nullptr) return make_error("that pairing payload names no person");
  // Called for its verdict alone: the parsed kind is dropped and the text itself goes into the
  // hello, where an unknown kind would otherwise surface only after the code was spent.
  VMR_TRY(identity::parse_kind(kind));
  const Json* expires = payload.find("expires");
  // An early check by this machine's clock. A payload whose `expires` is missing or not an
  // unsigned number passes, because answer_hello tests its own record anyway. The bound is
  // exclusive: with `expires` 1000, time 999 passes and 1000 is refused.
  if (expires != nullptr) {
    if (auto at = expires->get_u64(); at && unix_ms_now() >= *at) return make_error("that code has expired");
  }
  VMR_ASSIGN_OR_RETURN(identity::Identity me, open_device_identity(node.place()));
  Json hello = Json::object();
  hello.set("pair", "hello");
  hello.set("code", *code);
  hello.set("device_key", me.device_key());
  hello.set("name", std::string(name));
  hello.set("kind", std::string(kind));
  hello.set("role", role);
  return hello;
}

Result<ChallengeAnswer> answer_pair_challenge(const Pairing& node, const Json& challenge, std::string_view name,
                                              std::string_view kind, std::string_view role_text) {
  VMR_ASSIGN_OR_RETURN(std::string role, parse_role(role_text));
  const std::string* nonce = string_at(challenge, "nonce");
  if (nonce == nullptr) return make_error("the offering side sent no challenge");
  VMR_ASSIGN_OR_RETURN(identity::Identity me, open_device_identity(node.place()));
  VMR_ASSIGN_OR_RETURN(identity::EphemeralKey key, identity::new_ephemeral_key());
  const bool owner = role == "owner";
  // Only an owner join sends its public half. A member sends the empty string, which is also what
  // answer_response reads for a missing `epk`, so both sides sign and verify over the same text.
  const std::string epk = owner ? identity::hex_of_ephemeral_public(key) : std::string();
  identity::Response signed_answer = identity::sign_challenge_response(me, *nonce, "pair", epk);
  Json response = Json::object();
  response.set("pair", "respond");
  response.set("nonce", *nonce);
  response.set("name", std::string(name));
  response.set("kind", std::string(kind));
  response.set("role", role);
  response.set("epk", epk);
  response.set("response", identity::response_to_json(signed_answer));
  // The nonce and the ephemeral key pair travel on to finish_join, which needs exactly these to
  // open the sealed person key; a pair made anew there could not open it.
  return ChallengeAnswer{std::move(response), PendingJoin{*nonce, key, owner}};
}

// Everything that came over the wire is checked, and the person key opened, before the first
// write, so a refused answer leaves this computer's identity files as they were.
Result<Json> finish_join(const Pairing& node, const Json& payload, const Json& result, const PendingJoin& pending) {
  const std::string* payload_person = string_at(payload, "person");
  if (payload_person == nullptr) return make_error("that pairing payload names no person");
  const std::string person = normalize_key_text(*payload_person);
  const std::string* result_person = string_at(result, "person");
  // The person named in the code is the anchor: the answer must name the same one, and the device
  // list is then replayed against that key, not one the answer chose. A missing `person` compares
  // as empty text.
  if (normalize_key_text(result_person != nullptr ? *result_person : std::string()) != person)
    return make_error("the other side answered for a different person than the code named");
  VMR_ASSIGN_OR_RETURN(identity::PublicKey person_key, identity::parse_person_public_key(person));
  const Json* devices = result.find("devices");
  if (devices == nullptr || !devices->is_array()) return make_error("no device list came back");
  // The cap is applied before any row is parsed. A list of exactly DEVICE_LIST_ROW_CAP rows is
  // accepted, matching what the offering side may send.
  if (devices->as_array().size() > DEVICE_LIST_ROW_CAP)
    return make_error("that device list is implausibly long (" + std::to_string(devices->as_array().size()) +
                      " entries)");
  VMR_ASSIGN_OR_RETURN(std::vector<identity::Entry> entries, identity::collect_device_rows(devices->as_array()));
  VMR_ASSIGN_OR_RETURN(auto records, identity::replay_device_list(entries, person_key));
  const IdentityPlace& place = node.place();
  VMR_ASSIGN_OR_RETURN(identity::Identity me, open_device_identity(place));
  const std::string device_key = me.device_key();
  if (auto listed = identity::check_device_listed(records, device_key); !listed.ok())
    return make_error("the list that came back does not carry this device: " + listed.message());

  std::optional<identity::PersonKey> opened;
  if (pending.owner) {
    const Json* secret = result.find("secret");
    if (secret == nullptr || secret->is_null())
      return make_error("this join asked to be an owner, but the other machine handed over no person key");
    auto sealed = identity::sealed_from_json(*secret);
    if (!sealed.ok()) return make_error("the sealed person key is malformed: " + sealed.message());
    // Must be built from the same person, device key and nonce that answer_response sealed under.
    // `person` is in normalized form here, as the offering side uses its own hex text.
    const std::string context = identity::transfer_context(person, device_key, pending.nonce);
    VMR_ASSIGN_OR_RETURN(identity::PersonKey key, identity::open_person_key(pending.key, *sealed, context, person));
    opened = std::move(key);
  }

  const std::string dir = place.identity_dir();
  // Held until return, so the local list compared below is the very one that gets replaced.
  VMR_ASSIGN_OR_RETURN(identity::DeviceListLock lock, identity::DeviceListLock::acquire(place.devices_path()));
  if (exists(join_path(dir, "person.pub"))) {
    auto mine = identity::read_person_public_key(dir);
    if (!mine.ok()) return make_error("this computer's person cannot be read: " + mine.message());
    if (identity::to_hex(*mine) != person) return make_error("this computer already belongs to another person");
  }
  if (exists(lock.path())) {
    VMR_ASSIGN_OR_RETURN(std::vector<Json> local, read_raw_device_list(lock.path()));
    // The local list may not be longer than the received one: 3 local rows against 2 received are
    // refused on size alone, and only 3 against 3 or more reach the prefix comparison.
    if (local.size() > entries.size() || identity::list_prefix_differs(local, entries))
      return make_error("that list is older than the one this computer has");
  }
  VMR_TRY(identity::ensure_identity_dir(dir));
  if (opened) {
    // person.pub gets the same text here: the opened key is the code's person.
    VMR_TRY(identity::write_person_key_files(dir, *opened));
  } else {
    const std::string pub_path = join_path(dir, "person.pub");
    if (!write_file_atomic(pub_path, person + "\n", 0600).ok()) return make_error("writing " + pub_path);
  }
  // The list goes last: if writing the person fails, the old list stays. If this step fails,
  // person.pub already names the same person, so a repeated join still passes the check above.
  VMR_TRY(identity::replace_device_list(lock, entries));

  size_t active = 0;
  // `devices` counts every replayed record and `active` those not revoked: 3 records with 1
  // revoked report 3 and 2.
  for (const auto& r : records) active += r.revoked ? 0 : 1;
  Json out = Json::object();
  out.set("person", person);
  out.set("device_key", device_key);
  out.set("role", identity::machine_role(dir));
  out.set("devices", Json(static_cast<unsigned long long>(records.size())));
  out.set("active", Json(static_cast<unsigned long long>(active)));
  return out;
}

}  // namespace vmr::p2p
