/*
 * Moves a person's seed to another device by encrypting it under a key that both ends derive from
 * an ephemeral key exchange. The joiner makes an EphemeralKey and shows its public half;
 * seal_person_key makes a second one, derives the key and returns public key, nonce and ciphertext
 * as hex; open_person_key repeats the derivation from the joiner's side and checks who arrived.
 * Both ends must pass the same context, because it feeds the derived key and the additional data
 * alike. Shared secrets and derived keys are wiped as soon as they have been used.
 */
#include "vmr/identity/transfer.h"

#include <sodium.h>

#include <algorithm>

#include "sodium_init.h"
#include "vmr/common/encoding.h"
#include "vmr/common/text.h"

namespace vmr::identity {

namespace {
const char kNotOpen[] = "the sealed person key does not open \xE2\x80\x94 it was altered in flight";
}  // namespace

// Copies the secret, so the caller still has to wipe its own array, as new_ephemeral_key does.
EphemeralKey::EphemeralKey(const std::array<uint8_t, 32>& secret) : secret_(secret) {
  ensure_sodium();
  crypto_scalarmult_base(public_.data(), secret_.data());
}

EphemeralKey::~EphemeralKey() { sodium_memzero(secret_.data(), secret_.size()); }

Result<EphemeralKey> new_ephemeral_key() {
  std::array<uint8_t, 32> secret{};
  VMR_TRY(random_bytes(secret.data(), secret.size()));
  EphemeralKey key(secret);
  sodium_memzero(secret.data(), secret.size());
  return key;
}

std::string hex_of_ephemeral_public(const EphemeralKey& key) { return to_hex(key.public_key()); }

// The two identifiers are lowercased so that hex case cannot make the ends disagree; the nonce is
// used byte for byte, so its case matters.
std::string transfer_context(std::string_view person_id, std::string_view device_key, std::string_view nonce) {
  return ascii_lower(person_id) + "\n" + ascii_lower(device_key) + "\n" + std::string(nonce);
}

std::string transfer_aad(std::string_view context) { return std::string(TRANSFER_KEY_LABEL) + "\n" + std::string(context); }

std::array<uint8_t, 32> derive_transfer_key(const std::array<uint8_t, 32>& shared,
                                             const std::array<uint8_t, 32>& sealer_public,
                                             const std::array<uint8_t, 32>& joiner_public, std::string_view context) {
  ensure_sodium();
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, reinterpret_cast<const unsigned char*>(TRANSFER_KEY_LABEL.data()),
                              TRANSFER_KEY_LABEL.size());
  // Both ends must feed these in the same order, sealer before joiner whichever side is running;
  // swapping the public keys would give a different key.
  crypto_auth_hmacsha512_update(&st, shared.data(), shared.size());
  crypto_auth_hmacsha512_update(&st, sealer_public.data(), sealer_public.size());
  crypto_auth_hmacsha512_update(&st, joiner_public.data(), joiner_public.size());
  crypto_auth_hmacsha512_update(&st, reinterpret_cast<const unsigned char*>(context.data()), context.size());
  std::array<uint8_t, 64> mac{};
  crypto_auth_hmacsha512_final(&st, mac.data());
  std::array<uint8_t, 32> key;
  // HMAC-SHA-512 yields 64 bytes and the first 32 become the key; the rest is wiped along with the
  // hash state.
  std::copy(mac.begin(), mac.begin() + 32, key.begin());
  sodium_memzero(mac.data(), mac.size());
  sodium_memzero(&st, sizeof st);
  return key;
}

Result<Sealed> seal_person_key(const Seed& person_seed, std::string_view joiner_public_hex, std::string_view context) {
  // The exact length matters, because the decoded bytes are copied into a fixed 32-byte array.
  VMR_ASSIGN_OR_RETURN(std::string joiner_bytes, decode_hex_exact(joiner_public_hex, "ephemeral key", 32));
  std::array<uint8_t, 32> joiner_public;
  std::copy(joiner_bytes.begin(), joiner_bytes.end(), joiner_public.begin());
  // A new key pair is made for each seal. Its secret half is not returned, only the public half
  // that the joiner needs to reach the same shared secret.
  VMR_ASSIGN_OR_RETURN(EphemeralKey sealer, new_ephemeral_key());
  std::array<uint8_t, 32> shared{};
  // libsodium refuses (non-zero) when the shared secret is all zero.
  if (crypto_scalarmult(shared.data(), sealer.secret().data(), joiner_public.data()) != 0)
    return make_error("that ephemeral key is not usable for a key exchange");
  auto key = derive_transfer_key(shared, sealer.public_key(), joiner_public, context);
  sodium_memzero(shared.data(), shared.size());
  std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  // This early return has to wipe the key itself, as the wipe after encryption is not reached.
  if (Status st = random_bytes(nonce.data(), nonce.size()); !st.ok()) {
    sodium_memzero(key.data(), key.size());
    return st.error();
  }
  const std::string aad = transfer_aad(context);
  // The ciphertext is the 32-byte seed plus a 16-byte tag: 48 bytes, or 96 hex digits in Sealed.
  std::array<uint8_t, 32 + crypto_aead_xchacha20poly1305_ietf_ABYTES> ct{};
  unsigned long long ct_len = 0;
  // The result is held in rc so that the key is wiped before success or failure is decided.
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &ct_len, person_seed.data(), person_seed.size(),
                                                      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                                      nullptr, nonce.data(), key.data());
  sodium_memzero(key.data(), key.size());
  if (rc != 0 || ct_len != ct.size()) return make_error("could not seal the person key for that device");
  return Sealed{to_hex(sealer.public_key()), to_hex(nonce), to_hex(ct)};
}

Result<PersonKey> open_person_key(const EphemeralKey& joiner, const Sealed& sealed, std::string_view context,
                                  std::string_view expected_person_id) {
  VMR_ASSIGN_OR_RETURN(std::string epk_bytes, decode_hex_exact(sealed.epk, "ephemeral key", 32));
  VMR_ASSIGN_OR_RETURN(std::string nonce, decode_hex_exact(sealed.nonce, "transfer nonce", 24));
  // Unlike the two fields above, the ciphertext is decoded at whatever length it has; its size is
  // judged later, with different messages.
  auto ct = hex_decode(sealed.ct);
  if (!ct) {
    // Decoded again only to obtain the error text. The empty label leaves " is not hex: " at the
    // front, which is cut off, so this line depends on the wording of decode_hex_exact.
    auto cause = decode_hex_exact(sealed.ct, "", sealed.ct.size() / 2);
    return make_error("the sealed person key is not hex: " + cause.message().substr(std::string(" is not hex: ").size()));
  }
  std::array<uint8_t, 32> sealer_public;
  std::copy(epk_bytes.begin(), epk_bytes.end(), sealer_public.begin());
  std::array<uint8_t, 32> shared{};
  // X25519 gives the same result from this secret and the sealer's public key as the sealer got
  // from the opposite halves.
  if (crypto_scalarmult(shared.data(), joiner.secret().data(), sealer_public.data()) != 0)
    return make_error("that transfer used an unusable ephemeral key");
  auto key = derive_transfer_key(shared, sealer_public, joiner.public_key(), context);
  sodium_memzero(shared.data(), shared.size());
  // Without this test the subtraction that sizes plain would wrap around for a ciphertext shorter
  // than its tag.
  if (ct->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    sodium_memzero(key.data(), key.size());
    return make_error(kNotOpen);
  }
  const std::string aad = transfer_aad(context);
  std::string plain(ct->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plain_len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
      reinterpret_cast<const unsigned char*>(ct->data()), ct->size(), reinterpret_cast<const unsigned char*>(aad.data()),
      aad.size(), reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
  sodium_memzero(key.data(), key.size());
  // Altered ciphertext, a different context and the wrong joiner key all fail the tag check and
  // share this message.
  if (rc != 0) return make_error(kNotOpen);
  // The tag proves only that the sender had the key, not that a seed was sent; the check also
  // keeps the 32-byte copy below within plain.
  if (plain_len != 32) {
    sodium_memzero(plain.data(), plain.size());
    return make_error("that transfer does not carry a person key");
  }
  Seed seed;
  std::copy(plain.begin(), plain.begin() + 32, seed.begin());
  sodium_memzero(plain.data(), plain.size());
  PersonKey person{SigningKey(seed)};  // wipes its copy when it goes away
  sodium_memzero(seed.data(), seed.size());
  // Decryption alone does not show whose key this is, so the public key derived from the seed must
  // match the person the caller expected. Only the expected text is lowercased here.
  if (hex_of_verifying_key(person) != ascii_lower(expected_person_id))
    return make_error("the key that arrived is not the person this pairing named");
  return person;
}

}  // namespace vmr::identity
