/*
 * Creates, checks, stores and derives Ed25519 keys. A 32-byte seed is the root of each signing
 * key, and the key files hold just that seed. Public keys read from text pass a length check and
 * then the curve test. The device key comes from an existing file, an enrolled copy or fresh
 * randomness, while a person key can be derived again from its recovery phrase. Libsodium must be
 * initialised before use, so the entry points that need it call ensure_sodium first.
 */
#include "vmr/identity/keys.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <sys/random.h>
#include <sys/stat.h>

#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/text.h"
#include "sodium_init.h"

namespace vmr::identity {

void ensure_sodium() {
  // A function-local static is initialised once even when several threads arrive together.
  // sodium_init returns 1 when it had already run, which also counts as ready.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// ---------------------------------------------------------------------------
// Keys

SigningKey::SigningKey(const Seed& seed) : seed_(seed) {
  ensure_sodium();
  // Both halves follow from the seed, which is why storing the seed alone is enough.
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed_.data());
}
// A copy holds its own seed and secret, and its own destructor wipes them.
SigningKey::SigningKey(const SigningKey& other) = default;
SigningKey& SigningKey::operator=(const SigningKey& other) = default;
SigningKey::~SigningKey() {
  // A plain memset on a dying object may be optimised away; sodium_memzero is not.
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

Signature SigningKey::sign(std::string_view message) const {
  Signature sig{};
  // No length is asked for because an Ed25519 signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  return sig;
}

std::string Identity::device_key() const { return to_hex(key.public_key()); }

std::string to_hex(std::string_view bytes) { return hex_encode(bytes); }
std::string to_hex(const uint8_t* bytes, size_t n) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// The checks run from form to size: odd length, foreign character, wrong byte count. With an odd
// length the last index is named, so abc fails at 2.
Result<std::string> decode_hex_exact(std::string_view text, std::string_view what, size_t n) {
  std::string prefix(what);
  if (text.size() % 2 != 0)
    return make_error(prefix + " is not hex: invalid length at " + std::to_string(text.size() - 1));
  auto bytes = hex_decode(text);
  if (!bytes) {
    // The decoder does not say where it failed, so the text is scanned again: 12g4 gives 2. The
    // unsigned cast is needed because isxdigit is undefined for negative values.
    size_t at = 0;
    while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at]))) ++at;
    return make_error(prefix + " is not hex: invalid symbol at " + std::to_string(at));
  }
  if (bytes->size() != n)
    return make_error(prefix + " is " + std::to_string(bytes->size()) + " bytes, expected " + std::to_string(n));
  return std::move(*bytes);
}

// The decompression test of RFC 8032 section 5.1.3: the low 255 bits give y
// (taken modulo p) and x^2 = (y^2 - 1) / (d y^2 + 1) must have a square root.
// libsodium's point addition decompresses both operands exactly so and checks
// nothing else (unlike its key and scalar functions, which also refuse
// small-order and non-canonical points), so adding the neutral element is
// that test.
bool is_curve_point(const PublicKey& key) {
  ensure_sodium();
  // The neutral element is x = 0, y = 1; y is stored little-endian, hence a first byte of 1 and
  // zeros after it.
  static const unsigned char kNeutral[crypto_core_ed25519_BYTES] = {1};
  unsigned char sum[crypto_core_ed25519_BYTES];
  return crypto_core_ed25519_add(sum, key.data(), kNeutral) == 0;
}

Result<PublicKey> public_key_from_bytes(std::string_view bytes, std::string_view what) {
  // Callers must settle the length first. The copy below writes as many bytes as it is given into
  // a 32-byte array, and the assert vanishes under NDEBUG.
  assert(bytes.size() == 32);
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (!is_curve_point(key))
    return make_error("not a valid " + std::string(what) + ": the bytes are no point of the curve");
  return key;
}

// Hex and length errors name the field, while the curve error names what the key is.
Result<PublicKey> parse_public_key_hex(std::string_view text, std::string_view field, std::string_view what) {
  VMR_ASSIGN_OR_RETURN(std::string bytes, decode_hex_exact(text, field, 32));
  return public_key_from_bytes(bytes, what);
}

Status random_bytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has. On an error the buffer may be partly filled and must not be used.
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_error("no OS randomness: unexpected situation");
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Files

std::string p2p_dir(const std::string& root) { return join_path(root, "p2p"); }
std::string identity_dir(const std::string& root) { return join_path(p2p_dir(root), "identity"); }
std::string devices_path(const std::string& root) { return join_path(identity_dir(root), "devices.jsonl"); }

Status ensure_identity_dir(const std::string& dir) {
  if (!create_dirs(dir, 0700).ok()) return make_error("creating " + dir);
  return {};
}

Result<std::optional<Seed>> read_key_file_optional(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as no key. Other failures, such as denied access, must stay
    // errors, or the caller would go on to create a new key for a device that already has one.
    if (errno == ENOENT) return std::optional<Seed>();
    return make_error(os_error_text(errno));
  }
  VMR_ASSIGN_OR_RETURN(Seed seed, read_key_file(path));
  return std::optional<Seed>(seed);
}

Result<Seed> read_key_file(const std::string& path) {
  auto bytes = vmr::read_file(path);
  if (!bytes.ok()) return make_error("reading " + path);
  // The file holds raw bytes, so even a trailing newline makes it 33 bytes and is refused.
  if (bytes->size() != 32) return make_error(path + " is not 32 bytes");
  Seed seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  // Wipes the file buffer; the returned seed is the caller's to wipe.
  sodium_memzero(bytes->data(), bytes->size());
  return seed;
}

Result<Identity> load_or_adopt_device_key(const std::string& key_file, const std::string& identity_dir) {
  const std::string parent = parent_dir(key_file);
  // Both files are read before anything is decided, so a conflict is found before a key is used or
  // written. An existing key_file is used, otherwise the seed in device.key is adopted, and with
  // neither a random one is made.
  VMR_ASSIGN_OR_RETURN(std::optional<Seed> enrolled, read_key_file_optional(join_path(identity_dir, "device.key")));
  VMR_ASSIGN_OR_RETURN(std::optional<Seed> node, read_key_file_optional(key_file));
  if (node) {
    // Two different seeds mean two device identities, and choosing one silently would drop the
    // other.
    if (enrolled && *enrolled != *node)
      return make_error("conflicting device credentials; preserve both and resolve enrollment explicitly");
    return Identity{SigningKey(*node)};
  }
  if (!create_dirs(parent, 0700).ok()) return make_error("creating " + parent);
  Seed seed{};
  if (enrolled) {
    seed = *enrolled;
  } else {
    VMR_TRY(random_bytes(seed.data(), seed.size()));
  }
  std::array<uint8_t, 16> tag{};
  // A random tag of 16 bytes gives each attempt its own temporary name, so processes starting
  // together do not write to the same file.
  VMR_TRY(random_bytes(tag.data(), tag.size()));
  const std::string temp = join_path(parent, ".device-" + to_hex(tag));
  // The link makes the complete file appear under its name in one step and
  // never replaces a key file another process linked first: its key wins.
  auto written = publish_file(temp, key_file, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()),
                              0600, Publish::create_only);
  // Comes before the result is checked so that the seed is wiped on failure too.
  sodium_memzero(seed.data(), seed.size());
  VMR_TRY(written);
  // Reads the key back instead of using the local seed, because the file may hold the key of
  // another process that was first.
  VMR_ASSIGN_OR_RETURN(Seed stored, read_key_file(key_file));
  // That other key need not be the enrolled one, so the conflict test is repeated.
  if (enrolled && stored != *enrolled) return make_error("conflicting device credentials after creation");
  return Identity{SigningKey(stored)};
}

Result<Identity> load_service_device_key(const std::string& p2p, const std::string& identity_dir) {
  return load_or_adopt_device_key(join_path(p2p, "p2p.key"), identity_dir);
}

bool has_person_key(const std::string& identity_dir) {
  struct stat st;
  // Tests only that the path can be found, not that it holds a usable key; a stat failure of any
  // kind counts as no key. machine_role rests on this answer alone.
  return ::stat(join_path(identity_dir, "person.key").c_str(), &st) == 0;
}

std::string machine_role(const std::string& identity_dir) {
  return has_person_key(identity_dir) ? "owner" : "member";
}

Status write_person_key_files(const std::string& identity_dir, const PersonKey& key) {
  // The secret is written before the public file. If the second write fails, person.key is already
  // in place and the machine counts as owner.
  const std::string secret_path = join_path(identity_dir, "person.key");
  const std::string dir = parent_dir(secret_path);
  if (!create_dirs(dir, 0700).ok()) return make_error("creating " + dir);
  // Whole-file replacement: a crash leaves the old file or the new one, never
  // a short key next to a "has person key" answer.
  const Seed& seed = key.key.seed();
  if (!write_file_atomic(secret_path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), 0600)
           .ok())
    return make_error("writing " + secret_path);
  const std::string pub_path = join_path(identity_dir, "person.pub");
  if (!write_file_atomic(pub_path, hex_of_verifying_key(key) + "\n", 0600).ok())
    return make_error("writing " + pub_path);
  return {};
}

Result<PublicKey> read_person_public_key(const std::string& identity_dir) {
  const std::string path = join_path(identity_dir, "person.pub");
  auto text = vmr::read_file(path);
  if (!text.ok() || !is_valid_utf8(*text)) return make_error("reading " + path);
  // Trimming removes the newline that write_person_key_files adds, which would otherwise make the
  // hex length odd.
  return parse_person_public_key(trim_ascii_space(*text));
}

Result<PersonKey> load_person_key(const std::string& identity_dir) {
  const std::string path = join_path(identity_dir, "person.key");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return make_error("no person key here \xE2\x80\x94 run `vmr-identity init` or `recover` first");
  VMR_ASSIGN_OR_RETURN(Seed seed, read_key_file(path));
  // The public half is computed from the seed, so person.pub is not consulted.
  PersonKey key{SigningKey(seed)};
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<PublicKey> parse_person_public_key(std::string_view text) {
  return parse_public_key_hex(text, "person key", "person key");
}

std::string hex_of_verifying_key(const PersonKey& key) { return to_hex(key.key.public_key()); }

// ---------------------------------------------------------------------------
// Recovery phrase

std::string recovery_phrase_from_entropy(const std::array<uint8_t, 32>& entropy) {
  // 256 entropy bits and 8 checksum bits (the first byte of their SHA-256)
  // make 24 words of 11 bits each.
  std::array<uint8_t, 33> bits{};
  std::copy(entropy.begin(), entropy.end(), bits.begin());
  std::string digest = sha256_raw(std::string_view(reinterpret_cast<const char*>(entropy.data()), entropy.size()));
  bits[32] = static_cast<uint8_t>(digest[0]);
  std::string phrase;
  for (int w = 0; w < 24; ++w) {
    unsigned index = 0;
    for (int b = 0; b < 11; ++b) {
      // Bits are numbered from the top of byte 0. Word 1 starts at bit 11, which is byte 1 shifted
      // right by 4. Word 23 covers bits 253 to 263: the last three entropy bits and the whole
      // checksum byte.
      int bit = w * 11 + b;
      index = index << 1 | ((bits[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1u);
    }
    if (w) phrase.push_back(' ');
    // Eleven bits give an index from 0 to 2047, so the list must have 2048 words in their fixed
    // order.
    phrase += kBip39English[index];
  }
  // Clears the working copy only; the returned phrase is as secret as the entropy.
  sodium_memzero(bits.data(), bits.size());
  return phrase;
}

Result<std::string> new_recovery_phrase() {
  std::array<uint8_t, 32> entropy{};
  VMR_TRY(random_bytes(entropy.data(), entropy.size()));
  std::string phrase = recovery_phrase_from_entropy(entropy);
  sodium_memzero(entropy.data(), entropy.size());
  return phrase;
}

std::array<uint8_t, 64> bip39_seed(std::string_view phrase) {
  std::array<uint8_t, 64> seed{};
  static const char kSalt[] = "mnemonic";  // BIP39: "mnemonic" + an empty passphrase
  // The phrase is hashed byte for byte, with no check of words or checksum, so a different case or
  // an extra space gives a different seed. The salt length of 8 leaves out the ending NUL.
  PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()), reinterpret_cast<const unsigned char*>(kSalt),
                    8, 2048, EVP_sha512(), 64, seed.data());
  return seed;
}

PersonKey person_key_from_phrase(std::string_view phrase) {
  ensure_sodium();
  std::array<uint8_t, 64> seed = bip39_seed(phrase);
  std::array<uint8_t, 64> mac{};
  crypto_auth_hmacsha512_state st;
  // The label is the HMAC key and the BIP39 seed is the message. Changing either, or their roles,
  // would turn existing phrases into different person keys.
  crypto_auth_hmacsha512_init(&st, reinterpret_cast<const unsigned char*>(PERSON_KEY_LABEL.data()),
                              PERSON_KEY_LABEL.size());
  crypto_auth_hmacsha512_update(&st, seed.data(), seed.size());
  crypto_auth_hmacsha512_final(&st, mac.data());
  Seed key_seed;
  // The first half of the 64-byte MAC becomes the Ed25519 seed; the second half is not used.
  std::copy(mac.begin(), mac.begin() + 32, key_seed.begin());
  PersonKey key{SigningKey(key_seed)};
  // The key now has its own copy of the seed, so the intermediate values, including the HMAC
  // state, can be wiped.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(mac.data(), mac.size());
  sodium_memzero(key_seed.data(), key_seed.size());
  sodium_memzero(&st, sizeof st);
  return key;
}

}  // namespace vmr::identity
