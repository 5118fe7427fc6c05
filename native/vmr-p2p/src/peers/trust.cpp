#include "peers/trust.h"

#include <sys/stat.h>

#include "vmr/common/files.h"
#include "vmr/common/text.h"

namespace vmr::p2p {

std::string IdentityPlace::identity_dir() const { return identity::identity_dir(root); }
std::string IdentityPlace::devices_path() const { return identity::devices_path(root); }

std::string normalize_key_text(std::string_view text) {
  return ascii_lower(trim_unicode_space(text));
}

Result<identity::Identity> open_device_identity(const IdentityPlace& place) {
  if (!place.key_file) return identity::load_service_device_key(identity::p2p_dir(place.root), place.identity_dir());
  return identity::load_or_adopt_device_key(*place.key_file, join_path(parent_dir(*place.key_file), "identity"));
}

Result<std::vector<identity::DeviceRecord>> load_device_list(const IdentityPlace& place) {
  const std::string dir = place.identity_dir();
  struct stat st;
  if (::stat(join_path(dir, "person.pub").c_str(), &st) != 0) return std::vector<identity::DeviceRecord>{};
  VMR_ASSIGN_OR_RETURN(identity::PublicKey person, identity::read_person_public_key(dir));
  return identity::read_device_list(place.devices_path(), person);
}

bool is_peer_on_list(const IdentityPlace& place, std::string_view key) {
  const std::string wanted = normalize_key_text(key);
  auto list = load_device_list(place);
  if (!list.ok()) return false;
  for (const auto& r : *list)
    if (r.device_key == wanted && !r.revoked) return true;
  return false;
}

bool has_active_devices(const IdentityPlace& place) {
  auto list = load_device_list(place);
  if (!list.ok()) return false;
  for (const auto& r : *list)
    if (!r.revoked) return true;
  return false;
}

}  // namespace vmr::p2p
