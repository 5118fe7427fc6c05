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

#include "vmr/common/result.h"
#include "vmr/identity/device_list.h"
#include "vmr/identity/keys.h"

namespace vmr::p2p {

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

}  // namespace vmr::p2p
