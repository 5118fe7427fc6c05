// Trust decisions about devices: this machine's device identity and the
// person's verified device list, as admission, the sync code and pairing see
// them. Nothing is cached: every call reads the identity files again and
// verifies the whole list against person.pub. These calls only read; the
// writers of the list and of the person-key files live in pairing and hold
// the identity library's DeviceListLock (the one process-wide device-list
// lock) around their read-check-write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmr/common/json.h"
#include "vmr/common/result.h"
#include "vmr/identity/device_list.h"
#include "vmr/identity/keys.h"

namespace vmr::p2p {

// Most rows of a device list this daemon sends or takes from a peer.
inline constexpr size_t DEVICE_LIST_ROW_CAP = 4096;

// Where this daemon's identity files are. `root` is the directory the daemon
// serves; `key_file` is the key file named on the command line in
// standard-input mode and absent in service mode. The person files and
// devices.jsonl are always under <root>/p2p/identity; the device key is
// there too in service mode, and in standard-input mode in the `identity`
// folder beside the key file (the key file itself being the legacy key).
struct IdentityPlace {
  std::string root;
  std::optional<std::string> key_file;

  std::string identity_dir() const;  // <root>/p2p/identity
  std::string devices_path() const;  // <root>/p2p/identity/devices.jsonl
};

// A device key or peer id as given by a caller or a peer: Unicode white
// space trimmed from both ends, ASCII letters lowered.
std::string normalize_key_text(std::string_view text);

Result<identity::Identity> open_device_identity(const IdentityPlace& place);
// Empty when person.pub does not exist; otherwise the list verified against it.
Result<std::vector<identity::DeviceRecord>> load_device_list(const IdentityPlace& place);
// True when the key names an active device of the list; false when the list
// cannot be read or does not verify.
bool is_peer_on_list(const IdentityPlace& place, std::string_view key);
bool has_active_devices(const IdentityPlace& place);

// --- Passing the list on ------------------------------------------------------
// Every device of the person holds the list whole and can verify any copy of
// it against person.pub, so a list that grew on one device (a revocation, a
// join) reaches the others through the devices they sync with: each side
// names its list by its head, and when the heads differ they swap lists and
// each takes the other's when it is the longer, verified one.
//
// The head of this machine's list: {"rows": <entries>, "sig": <the last
// entry's signature>}; none when there is no person.pub, the list is empty
// or it does not verify.
std::optional<Json> device_list_head(const IdentityPlace& place);
// Whether a peer's head (a JSON value as received; anything but an object
// with a whole `rows` and a text `sig` names no list) names a list other
// than the one `mine` names.
bool device_list_heads_differ(const std::optional<Json>& mine, const Json* theirs);
// The entries of this machine's verified list in their JSON value form, for
// a peer; an error when there is no person.pub, the list does not verify or
// it holds more than DEVICE_LIST_ROW_CAP entries.
Result<Json> device_list_rows(const IdentityPlace& place);
// Takes a list a peer sent (`rows`, an array of entries) in place of this
// machine's, when it is newer: at most DEVICE_LIST_ROW_CAP entries, every
// one signed by this machine's person key and the whole replaying cleanly,
// longer than this machine's list and beginning with every entry of it, and
// carrying this machine as an active device. True when it was taken (the
// file is rewritten whole, atomically, under the device-list lock); false
// when it is not longer than this machine's; an error saying why a longer
// one was refused.
Result<bool> adopt_device_list(const IdentityPlace& place, const Json& rows);

}  // namespace vmr::p2p
