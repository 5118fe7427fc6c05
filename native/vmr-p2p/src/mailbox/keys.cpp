/*
 * Derives the mailbox's two keys from a person seed through labelled HMACs, then uses them to name
 * and seal batches. The seed becomes one root value and the root becomes both keys; from there the
 * names key feeds only the tags and the data key only the encryption. Sealing and opening rely on
 * the same byte offsets and the same associated data, so a layout change must be made in both. No
 * state is kept between calls: the caller holds the MailboxKeys.
 */
#include "mailbox/keys.h"

#include <chrono>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "vmr/common/encoding.h"
#include "vmr/identity/keys.h"

namespace vmr::mailbox {
namespace {

// md must produce at least 32 bytes, since exactly 32 are copied out: SHA-512's 64 are cut in
// half, SHA-256's 32 are taken whole. The scratch buffer is wiped because it still holds key
// material, including the half that is not returned.
Key32 hmac32(const EVP_MD* md, std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  Key32 k{};
  std::copy(out, out + 32, k.begin());
  sodium_memzero(out, sizeof out);
  return k;
}

std::string_view bytes_of(const Key32& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

}  // namespace

MailboxKeys::~MailboxKeys() {
  sodium_memzero(names.data(), names.size());
  sodium_memzero(data.data(), data.size());
}

Key32 hmac_sha512_32(std::string_view key, std::string_view message) { return hmac32(EVP_sha512(), key, message); }
Key32 hmac_sha256(const Key32& key, std::string_view message) { return hmac32(EVP_sha256(), bytes_of(key), message); }

MailboxKeys mailbox_keys_from_seed(const std::array<uint8_t, 32>& seed) {
  // The label is the HMAC key and the secret is the message, here and in the two steps below.
  // Swapping them would give other keys, and existing objects would no longer open.
  Key32 root = hmac_sha512_32(MAILBOX_ROOT_LABEL, {reinterpret_cast<const char*>(seed.data()), seed.size()});
  MailboxKeys keys;
  keys.names = hmac_sha512_32(MAILBOX_NAMES_LABEL, bytes_of(root));
  keys.data = hmac_sha512_32(MAILBOX_DATA_LABEL, bytes_of(root));
  // root is a plain array without a wiping destructor, and both keys can be recomputed from it.
  sodium_memzero(root.data(), root.size());
  return keys;
}

Result<MailboxKeys> derive_mailbox_keys(const std::string& root) {
  auto person = identity::load_person_key(identity::identity_dir(root));
  if (!person.ok())
    return make_error(
        "this device does not hold the person key, so it cannot read the mailbox — recover the person here with "
        "the recovery phrase");
  return mailbox_keys_from_seed(person->key.seed());  // the PersonKey wipes its copy
}

std::string mailbox_tag(const MailboxKeys& keys, std::string_view bytes) {
  // The first 8 of the 32 MAC bytes become 16 hex digits. The tag depends on the names key alone,
  // so equal bytes get equal tags on each device of the person.
  Key32 mac = hmac_sha256(keys.names, bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), 8));
}

std::string namespace_prefix(std::string_view prefix, std::string_view ns_tag) {
  std::string out(prefix);
  out.append("m1/").append(ns_tag).push_back('/');
  return out;
}

std::string mailbox_object_key(std::string_view prefix, std::string_view ns_tag, uint64_t created_ms,
                               std::string_view content_tag) {
  std::string ms = std::to_string(created_ms);
  // Padding makes byte order match time order for stamps of up to 13 digits: 5 becomes
  // 0000000000005. The size test also keeps 13 - ms.size() from wrapping for longer stamps, which
  // stay as they are.
  if (ms.size() < 13) ms.insert(0, 13 - ms.size(), '0');
  std::string key = namespace_prefix(prefix, ns_tag);
  key.append(ms).append("-").append(content_tag);
  return key;
}

Result<std::string> seal_mailbox_batch(const MailboxKeys& keys, std::string_view text) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return make_error("mailbox: could not seal that batch");
  std::string out(MAILBOX_MAGIC);
  out.resize(MAILBOX_MAGIC.size() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + text.size() +
             crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // Taken after the resize, which may move the buffer. The nonce lies in the object itself at
  // bytes 8 to 31, and the ciphertext starts at 32.
  auto* nonce = reinterpret_cast<uint8_t*>(out.data() + MAILBOX_MAGIC.size());
  VMR_TRY(identity::random_bytes(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES));
  unsigned long long clen = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<uint8_t*>(out.data() + 32), &clen, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
      reinterpret_cast<const uint8_t*>(MAILBOX_MAGIC.data()), MAILBOX_MAGIC.size(), nullptr, nonce, keys.data.data());
  if (rc != 0 || clen != text.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES)
    return make_error("mailbox: could not seal that batch");
  return out;
}

Result<Json> open_mailbox_object(const MailboxKeys& keys, std::string_view object) {
  // The length test must come first: it keeps the subtraction below from wrapping. An object of
  // exactly 48 bytes passes and decrypts to an empty text, which then fails as JSON.
  if (object.size() < MAILBOX_OVERHEAD || object.substr(0, 8) != MAILBOX_MAGIC)
    return make_error("that object is not a Velmora mailbox object");
  if (sodium_init() < 0) return make_error("that mailbox object was not written by this person's key");
  std::string plain(object.size() - MAILBOX_OVERHEAD, '\0');
  unsigned long long plen = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<uint8_t*>(plain.data()), &plen, nullptr,
      reinterpret_cast<const uint8_t*>(object.data() + 32), object.size() - 32,
      reinterpret_cast<const uint8_t*>(MAILBOX_MAGIC.data()), MAILBOX_MAGIC.size(),
      reinterpret_cast<const uint8_t*>(object.data() + 8), keys.data.data());
  // A wrong key and a changed nonce, ciphertext or tag all end here alike, so the parser below
  // sees only authenticated bytes.
  if (rc != 0) return make_error("that mailbox object was not written by this person's key");
  auto value = parse_json_bytes(plain);
  if (!value.ok()) return make_error("a mailbox object did not hold JSON: " + value.message());
  return std::move(value).value();
}

uint64_t unix_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace vmr::mailbox
