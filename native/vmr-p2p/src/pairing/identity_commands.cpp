// This machine on the person's list, and the identity commands: init,
// status and revoke.
#include <unistd.h>

#include <sys/stat.h>

#include "pairing/pairing.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"

namespace vmr::p2p {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Returns true only when it appended an entry; false means there is no person key here or the
// machine is already listed. The caller passes in the lock it holds, so the search and the append
// happen under one hold and two processes cannot both add the machine.
Result<bool> enroll_self(const Pairing& node, const identity::DeviceListLock& lock, std::string_view name,
                         std::string_view kind_text) {
  const std::string dir = node.place().identity_dir();
  if (!identity::has_person_key(dir)) return false;
  VMR_ASSIGN_OR_RETURN(identity::Identity me, open_device_identity(node.place()));
  const std::string device_key = me.device_key();
  VMR_ASSIGN_OR_RETURN(identity::PersonKey person, identity::load_person_key(dir));
  VMR_ASSIGN_OR_RETURN(auto records, identity::read_device_list(lock.path(), person.key.public_key()));
  // A revoked record is an error, not a reason to add the key again; an active one ends the search
  // with nothing written, whatever name or kind was asked for.
  for (const auto& r : records) {
    if (r.device_key != device_key) continue;
    if (r.revoked) return make_error("this machine was revoked from the person's list — it cannot offer");
    return false;
  }
  VMR_ASSIGN_OR_RETURN(identity::Kind kind, identity::parse_kind(kind_text));
  VMR_TRY(identity::append_signed_entry(lock, person, identity::Op::add, device_key, name, kind));
  return true;
}

Result<bool> ensure_self_listed(const Pairing& node, std::string_view name, std::string_view kind) {
  // Without the person key nothing is read or written, not even the lock file.
  if (!identity::has_person_key(node.place().identity_dir())) return false;
  // Taken before the list is read and held until enroll_self returns, which looks for the person
  // key again under the lock.
  VMR_ASSIGN_OR_RETURN(identity::DeviceListLock lock, identity::DeviceListLock::acquire(node.place().devices_path()));
  return enroll_self(node, lock, name, kind);
}

Result<Json> identity_init(const Pairing& node, std::string_view name, std::string_view kind_text) {
  // Checked first and the value dropped: enroll_self parses the kind again, but only after the
  // person files exist, so a bad one has to stop the command here.
  VMR_TRY(identity::parse_kind(kind_text));
  const IdentityPlace& place = node.place();
  const std::string dir = place.identity_dir();
  // Held to the end, so two inits cannot both pass the test for existing files. That is also why
  // enroll_self is called below with this lock, and not ensure_self_listed, which would acquire it
  // a second time.
  VMR_ASSIGN_OR_RETURN(identity::DeviceListLock lock, identity::DeviceListLock::acquire(place.devices_path()));
  const std::string key_path = join_path(dir, "person.key");
  const std::string pub_path = join_path(dir, "person.pub");
  if (exists(key_path) || exists(pub_path)) return make_error("this machine already belongs to a person");
  VMR_TRY(identity::ensure_identity_dir(dir));
  VMR_ASSIGN_OR_RETURN(std::string words, identity::new_recovery_phrase());
  identity::PersonKey person = identity::person_key_from_phrase(words);

  // The phrase exists only in this reply, so either the caller gets it or
  // nothing is written: what listing this machine could refuse is checked
  // before the person files are written, and what a late failure left is
  // removed again.
  VMR_ASSIGN_OR_RETURN(identity::Identity me, open_device_identity(place));
  VMR_ASSIGN_OR_RETURN(auto records, identity::read_device_list(lock.path(), person.key.public_key()));
  for (const auto& r : records)
    if (r.device_key == me.device_key() && r.revoked)
      return make_error("this machine was revoked from the person's list — it cannot offer");
  // May remove both paths only because the test above found neither of them under the same lock;
  // without that test it could delete an existing person's key. Unlinking a file that was never
  // written merely fails, so a half-finished write is covered too.
  auto undo = [&] {
    ::unlink(key_path.c_str());
    ::unlink(pub_path.c_str());
  };
  if (auto written = identity::write_person_key_files(dir, person); !written.ok()) {
    undo();
    return written.error();
  }
  auto listed = enroll_self(node, lock, name, kind_text);
  if (!listed.ok()) {
    undo();
    return std::move(listed).error();
  }
  Json result = Json::object();
  result.set("listed", *listed);
  result.set("person", identity::hex_of_verifying_key(person));
  result.set("words", words);
  return result;
}

Result<Json> identity_status(const Pairing& node) {
  const IdentityPlace& place = node.place();
  const std::string dir = place.identity_dir();
  Json person = nullptr;
  std::vector<identity::DeviceRecord> records;
  // Without a readable public key the person stays null and the list empty, so the counts below
  // are 0. With one, a list that cannot be read fails the whole command.
  if (auto pub = identity::read_person_public_key(dir); pub.ok()) {
    person = identity::to_hex(*pub);
    VMR_ASSIGN_OR_RETURN(records, identity::read_device_list(place.devices_path(), *pub));
  }
  Json device_key = nullptr;
  bool on_list = false;
  // A device identity that cannot be opened is not an error here: device_key stays null and
  // on_list false.
  if (auto me = open_device_identity(place); me.ok()) {
    device_key = me->device_key();
    for (const auto& r : records)
      if (r.device_key == me->device_key() && !r.revoked) on_list = true;
  }
  // Revoked records are counted but left out of "mine". With 5 records, 2 of them revoked, the
  // reply has devices 5, revoked 2, active 3 and 3 entries in "mine".
  size_t revoked = 0;
  Json mine = Json::array();
  for (const auto& r : records) {
    if (r.revoked) {
      ++revoked;
      continue;
    }
    Json d = Json::object();
    d.set("device_key", r.device_key);
    d.set("kind", std::string(identity::kind_name(r.kind)));
    d.set("name", r.name);
    mine.push_back(std::move(d));
  }
  Json out = Json::object();
  out.set("active", Json(static_cast<unsigned long long>(records.size() - revoked)));
  // can_offer, can_read_mailbox and has_person_key all come from the same test, since holding the
  // person key is what decides each of them.
  out.set("can_offer", identity::has_person_key(dir));
  out.set("can_read_mailbox", identity::has_person_key(dir));
  out.set("device_key", std::move(device_key));
  out.set("devices", Json(static_cast<unsigned long long>(records.size())));
  out.set("has_person_key", identity::has_person_key(dir));
  out.set("mine", std::move(mine));
  out.set("on_list", on_list);
  out.set("person", std::move(person));
  out.set("revoked", Json(static_cast<unsigned long long>(revoked)));
  out.set("role", identity::machine_role(dir));
  out.set("root", utf8_lossy(place.root));
  return out;
}

Result<Json> identity_revoke(const Pairing& node, std::string_view device_key_text) {
  const IdentityPlace& place = node.place();
  const std::string dir = place.identity_dir();
  // Covers both the read of the list and the append, so the entry is written against the list that
  // was just checked.
  VMR_ASSIGN_OR_RETURN(identity::DeviceListLock lock, identity::DeviceListLock::acquire(place.devices_path()));
  // Normalized before any comparison, because the own key and the listed keys are matched as exact
  // text.
  const std::string key = normalize_key_text(device_key_text);
  if (!identity::has_person_key(dir)) return make_error("only your main computer can remove one of your devices");
  if (auto me = open_device_identity(place); me.ok() && me->device_key() == key)
    return make_error("this computer cannot remove itself");
  VMR_ASSIGN_OR_RETURN(identity::PersonKey person, identity::load_person_key(dir));
  VMR_ASSIGN_OR_RETURN(auto records, identity::read_device_list(lock.path(), person.key.public_key()));
  Json out = Json::object();
  out.set("device_key", key);
  // A key that fails this check gets an ordinary reply with revoked false, and nothing is
  // appended.
  auto listed = identity::check_device_listed(records, key);
  if (!listed.ok()) {
    out.set("revoked", false);
    return out;
  }
  // Revoking adds a signed entry and removes none; it repeats the name and kind of the listed
  // record, so the caller needs to give only the key.
  VMR_TRY(identity::append_signed_entry(lock, person, identity::Op::revoke, key, listed->name, listed->kind));
  out.set("revoked", true);
  return out;
}

}  // namespace vmr::p2p
