/*
 * Answers who this machine is, which devices its person trusts, and whether a peer's copy of the
 * device list should replace the local one. The trust queries go through load_device_list, while
 * the calls that pass the list on go through verified_entries, which keeps the signed entries
 * rather than the resulting records. Failures lean towards refusal: a list that cannot be read or
 * verified yields no trusted peer and no head. adopt_device_list is the one call here that writes,
 * and it does so only under the device-list lock.
 */
#include "peers/trust.h"

#include <sys/stat.h>

#include "vmr/common/files.h"
#include "vmr/common/text.h"
#include "vmr/identity/wire.h"

namespace vmr::p2p {

std::string IdentityPlace::identity_dir() const { return identity::identity_dir(root); }
std::string IdentityPlace::devices_path() const { return identity::devices_path(root); }

std::string normalize_key_text(std::string_view text) {
  return ascii_lower(trim_unicode_space(text));
}

Result<identity::Identity> open_device_identity(const IdentityPlace& place) {
  // Without a key file the service's own key under the root is used; with one, the identity folder
  // is looked for beside that file, not under the root.
  if (!place.key_file) return identity::load_service_device_key(identity::p2p_dir(place.root), place.identity_dir());
  return identity::load_or_adopt_device_key(*place.key_file, join_path(parent_dir(*place.key_file), "identity"));
}

Result<std::vector<identity::DeviceRecord>> load_device_list(const IdentityPlace& place) {
  const std::string dir = place.identity_dir();
  struct stat st;
  // Belonging to no person yet is a success with no devices, unlike a person key or list that
  // fails to read, which is an error.
  if (::stat(join_path(dir, "person.pub").c_str(), &st) != 0) return std::vector<identity::DeviceRecord>{};
  VMR_ASSIGN_OR_RETURN(identity::PublicKey person, identity::read_person_public_key(dir));
  return identity::read_device_list(place.devices_path(), person);
}

bool is_peer_on_list(const IdentityPlace& place, std::string_view key) {
  // Record keys are compared exactly, so the caller's text has to be normalized first.
  const std::string wanted = normalize_key_text(key);
  auto list = load_device_list(place);
  if (!list.ok()) return false;
  for (const auto& r : *list)
    if (r.device_key == wanted && !r.revoked) return true;
  return false;
}

namespace {

bool has_person(const IdentityPlace& place) {
  struct stat st;
  return ::stat(join_path(place.identity_dir(), "person.pub").c_str(), &st) == 0;
}

// This machine's entries, verified against person.pub.
Result<std::vector<identity::Entry>> verified_entries(const IdentityPlace& place) {
  if (!has_person(place)) return make_error("this machine belongs to no person yet");
  VMR_ASSIGN_OR_RETURN(identity::PublicKey person, identity::read_person_public_key(place.identity_dir()));
  VMR_ASSIGN_OR_RETURN(std::vector<identity::Entry> entries, identity::read_entries(place.devices_path()));
  // Run only for its verdict: the records it yields are dropped, and a failure keeps unverified
  // entries from being returned.
  VMR_TRY(identity::replay_device_list(entries, person));
  return entries;
}

}  // namespace

std::optional<Json> device_list_head(const IdentityPlace& place) {
  auto entries = verified_entries(place);
  if (!entries.ok() || entries->empty()) return std::nullopt;
  Json head = Json::object();
  head.set("rows", Json(static_cast<uint64_t>(entries->size())));
  head.set("sig", Json(entries->back().sig));
  return head;
}

bool device_list_heads_differ(const std::optional<Json>& mine, const Json* theirs) {
  if (theirs == nullptr) return false;
  const Json* rows = theirs->find("rows");
  const Json* sig = theirs->find("sig");
  // A malformed head counts as no difference, so it does not set off an exchange of lists.
  if (!rows || !rows->get_u64() || !sig || !sig->is_string()) return false;
  if (!mine) return true;
  // The count alone is not enough: two lists of 4 rows with different last signatures still
  // differ. `mine` must have the form device_list_head builds, as its members are used without a
  // null check.
  return *rows->get_u64() != mine->find("rows")->get_u64().value_or(0) ||
         sig->as_string() != mine->find("sig")->as_string();
}

Result<Json> device_list_rows(const IdentityPlace& place) {
  VMR_ASSIGN_OR_RETURN(std::vector<identity::Entry> entries, verified_entries(place));
  if (entries.size() > DEVICE_LIST_ROW_CAP) return make_error("device list is too long to send");
  Json rows = Json::array();
  for (const identity::Entry& e : entries) rows.push_back(identity::entry_to_json(e));
  return rows;
}

Result<bool> adopt_device_list(const IdentityPlace& place, const Json& rows) {
  if (!rows.is_array()) return make_error("no device list came back");
  const size_t n = rows.as_array().size();
  // Checked before any row is parsed or verified, so an oversized list costs little to refuse.
  if (n > DEVICE_LIST_ROW_CAP)
    return make_error("that device list is implausibly long (" + std::to_string(n) + " entries)");
  if (!has_person(place)) return make_error("this machine belongs to no person yet");
  // A list no longer than this machine's is not looked at further (and
  // looked at again under the lock when it is longer).
  if (auto local = identity::read_entries(place.devices_path()); local.ok() && n <= local->size()) return false;
  // The person key is read from this machine's own file, not taken from the peer, so a list signed
  // by another person fails the replay.
  VMR_ASSIGN_OR_RETURN(identity::PublicKey person, identity::read_person_public_key(place.identity_dir()));
  VMR_ASSIGN_OR_RETURN(std::vector<identity::Entry> entries, identity::collect_device_rows(rows.as_array()));
  VMR_ASSIGN_OR_RETURN(std::vector<identity::DeviceRecord> records, identity::replay_device_list(entries, person));
  VMR_ASSIGN_OR_RETURN(identity::Identity me, open_device_identity(place));
  // Refuses a list under which this machine would no longer be an accepted device, even if its
  // signatures hold.
  if (auto listed = identity::check_device_listed(records, me.device_key()); !listed.ok())
    return make_error("that list does not carry this device: " + listed.message());

  // Taken only after the slow verification. Another writer may have extended the file in the
  // meantime, so the local entries are read afresh and both length and content are judged on that
  // copy.
  VMR_ASSIGN_OR_RETURN(identity::DeviceListLock lock, identity::DeviceListLock::acquire(place.devices_path()));
  VMR_ASSIGN_OR_RETURN(std::vector<identity::Entry> local, identity::read_entries(lock.path()));
  if (entries.size() <= local.size()) return false;
  // The local list must be a prefix of the new one: with 3 local entries and 5 sent, entries 0 to
  // 2 must match and 3 and 4 are the additions. The length check above keeps entries[i] in range.
  for (size_t i = 0; i < local.size(); ++i) {
    if (!(local[i] == entries[i])) return make_error("that list does not continue the one this computer has");
  }
  // The lock is still held here, so the file being replaced is the one just compared.
  VMR_TRY(identity::replace_device_list(lock, entries));
  return true;
}

// An unreadable list counts as having no active device, the same answer as an empty or wholly
// revoked one.
bool has_active_devices(const IdentityPlace& place) {
  auto list = load_device_list(place);
  if (!list.ok()) return false;
  for (const auto& r : *list)
    if (!r.revoked) return true;
  return false;
}

}  // namespace vmr::p2p
