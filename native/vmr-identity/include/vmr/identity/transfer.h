// Sealing the person key for a joining owner device.
//
// The joiner makes an X25519 key pair and sends its public half (bound into
// its signed challenge answer). The sealer makes its own pair, derives
//   key = HMAC-SHA512(TRANSFER_KEY_LABEL,
//                     shared(32) || sealer public(32) || joiner public(32) || context)[0..32]
// where `context` is the transfer context's bytes as they are, with no length
// prefix (it is the last input, so its length is implied). Both sides use
// exactly this reading. The seed is encrypted with XChaCha20-Poly1305 (IETF)
// under that key, a random 24-byte nonce and the associated data
// TRANSFER_KEY_LABEL "\n" context.
//
// Transfer context: lowercase person id "\n" lowercase device key "\n" nonce.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "vmr/common/result.h"
#include "vmr/identity/keys.h"
#include "vmr/identity/wire.h"

namespace vmr::identity {

// An X25519 key pair for one pairing; the secret is wiped on destruction.
class EphemeralKey {
 public:
  EphemeralKey(const std::array<uint8_t, 32>& secret);
  EphemeralKey(const EphemeralKey&) = default;
  ~EphemeralKey();
  const std::array<uint8_t, 32>& secret() const { return secret_; }
  const std::array<uint8_t, 32>& public_key() const { return public_; }

 private:
  std::array<uint8_t, 32> secret_{};
  std::array<uint8_t, 32> public_{};
};

Result<EphemeralKey> new_ephemeral_key();
std::string hex_of_ephemeral_public(const EphemeralKey& key);
std::string transfer_context(std::string_view person_id, std::string_view device_key, std::string_view nonce);
std::string transfer_aad(std::string_view context);
std::array<uint8_t, 32> derive_transfer_key(const std::array<uint8_t, 32>& shared,
                                             const std::array<uint8_t, 32>& sealer_public,
                                             const std::array<uint8_t, 32>& joiner_public, std::string_view context);
Result<Sealed> seal_person_key(const Seed& person_seed, std::string_view joiner_public_hex, std::string_view context);
Result<PersonKey> open_person_key(const EphemeralKey& joiner, const Sealed& sealed, std::string_view context,
                                  std::string_view expected_person_id);

}  // namespace vmr::identity
