// This machine's device key, the person key with its recovery phrase, and the
// identity files that hold them.
//
// Files (all under the identity directory <root>/p2p/identity unless noted):
//   node key file   32 raw bytes, the device's Ed25519 seed; created once by
//                   load_or_adopt_device_key, never overwritten (mode 0600)
//   device.key      32 raw bytes, an enrolled seed; only ever read here
//   person.key      32 raw bytes, the person's Ed25519 seed; owner machines
//                   only; written whole through temp file + fsync + rename
//   person.pub      the person id (64 lowercase hex digits) and a line feed
// Directories this library creates for them get mode 0700. Nothing here is
// cached: every call reads its files again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/result.h"

namespace vmr::identity {

// Fixed labels of this system. They separate the uses of the keys from one
// another and from any other protocol; changing one breaks every person key,
// device list, challenge or transfer made under the old value, so a test pins
// them.
inline constexpr std::string_view PERSON_KEY_LABEL = "velmora person key v1";
inline constexpr std::string_view ENTRY_SIGNING_LABEL = "velmora device entry v1";
inline constexpr std::string_view TRANSFER_KEY_LABEL = "velmora person transfer v1";
inline constexpr std::string_view CHALLENGE_SIGNING_LABEL = "velmora device challenge v1";
static_assert(PERSON_KEY_LABEL.size() == 21);
static_assert(ENTRY_SIGNING_LABEL.size() == 23);
static_assert(TRANSFER_KEY_LABEL.size() == 26);
static_assert(CHALLENGE_SIGNING_LABEL.size() == 27);

using Seed = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// An Ed25519 key pair from its 32-byte seed. The secret half is wiped when
// the object goes away.
class SigningKey {
 public:
  explicit SigningKey(const Seed& seed);
  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);
  ~SigningKey();

  const Seed& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }
  Signature sign(std::string_view message) const;

 private:
  Seed seed_{};
  PublicKey public_{};
  std::array<uint8_t, 64> secret_{};  // libsodium's seed||public form
};

// This machine's device key. Its public key in hex is the device key text and
// the peer-to-peer endpoint id; its seed is the endpoint's secret key.
struct Identity {
  SigningKey key;
  std::string device_key() const;  // to_hex(public key)
};

// The person's key; the seed leaves the machine only sealed for a joiner.
struct PersonKey {
  SigningKey key;
};

std::string to_hex(std::string_view bytes);
std::string to_hex(const uint8_t* bytes, size_t n);
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& a) { return to_hex(a.data(), N); }

// Hex in either case to exactly n bytes: "{what} is not hex: {cause}" or
// "{what} is {length} bytes, expected {n}".
Result<std::string> decode_hex_exact(std::string_view text, std::string_view what, size_t n);

// True when the 32 bytes decompress to a point of the Ed25519 curve. Only
// that: small-order points pass here; signature verification refuses them.
bool is_curve_point(const PublicKey& key);
// The public key in 32 bytes (exactly), or "not a valid {what}: ..." when
// they are no curve point.
Result<PublicKey> public_key_from_bytes(std::string_view bytes, std::string_view what);
// decode_hex_exact(text, field, 32) and then public_key_from_bytes(.., what):
// the one parser behind device keys and person public keys.
Result<PublicKey> parse_public_key_hex(std::string_view text, std::string_view field, std::string_view what);

// 32 bytes from the operating system's random source, or
// "no OS randomness: {cause}".
Status random_bytes(uint8_t* out, size_t n);

std::string p2p_dir(const std::string& root);
std::string identity_dir(const std::string& root);
std::string devices_path(const std::string& root);
Status ensure_identity_dir(const std::string& dir);

Result<std::optional<Seed>> read_key_file_optional(const std::string& path);
Result<Seed> read_key_file(const std::string& path);
Result<Identity> load_or_adopt_device_key(const std::string& key_file, const std::string& identity_dir);
Result<Identity> load_service_device_key(const std::string& p2p_dir, const std::string& identity_dir);

bool has_person_key(const std::string& identity_dir);
std::string machine_role(const std::string& identity_dir);  // "owner" or "member"
Status write_person_key_files(const std::string& identity_dir, const PersonKey& key);
Result<PublicKey> read_person_public_key(const std::string& identity_dir);
Result<PersonKey> load_person_key(const std::string& identity_dir);
Result<PublicKey> parse_person_public_key(std::string_view text);
std::string hex_of_verifying_key(const PersonKey& key);

// 24 BIP39 English words for 32 random bytes, separated by single spaces.
Result<std::string> new_recovery_phrase();
// The BIP39 phrase of 32 bytes of entropy (checksum in the last word).
std::string recovery_phrase_from_entropy(const std::array<uint8_t, 32>& entropy);
// The 64-byte BIP39 seed of a phrase with an empty passphrase.
std::array<uint8_t, 64> bip39_seed(std::string_view phrase);
// The person key of a phrase: HMAC-SHA512(PERSON_KEY_LABEL, BIP39 seed)[0..32].
PersonKey person_key_from_phrase(std::string_view phrase);

// The BIP39 English word list (2048 words), compiled in at build time.
extern const char* const kBip39English[2048];

}  // namespace vmr::identity
