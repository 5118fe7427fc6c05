/*
 * Makes a random nonce, signs an answer to it with the device key, and checks such an answer.
 * Signer and verifier both build the signed bytes through challenge_text, so a change there must
 * reach both sides together. Nothing is kept between calls: the verifier's caller passes in the
 * nonce, audience and bind it expects.
 */
#include "vmr/identity/challenge.h"

#include <sodium.h>

#include "sodium_init.h"

namespace vmr::identity {

Result<std::string> new_challenge_nonce() {
  std::array<uint8_t, 32> bytes{};
  VMR_TRY(random_bytes(bytes.data(), bytes.size()));
  return to_hex(bytes);
}

// The byte count before the audience fixes where it ends, even if it holds line feeds: "ab" is
// written as "2:ab". An empty bind adds no line at all, not "0:".
std::string challenge_text(std::string_view nonce, std::string_view audience, std::string_view bind) {
  std::string t(CHALLENGE_SIGNING_LABEL);
  t += '\n';
  t += std::to_string(audience.size());
  t += ':';
  t += audience;
  t += '\n';
  t += nonce;
  if (!bind.empty()) {
    t += '\n';
    t += std::to_string(bind.size());
    t += ':';
    t += bind;
  }
  return t;
}

Response sign_challenge_response(const Identity& identity, std::string_view nonce, std::string_view audience,
                                 std::string_view bind) {
  Response r;
  r.device_key = identity.device_key();
  r.nonce.assign(nonce);
  r.audience.assign(audience);
  r.bind.assign(bind);
  r.sig = to_hex(identity.key.sign(challenge_text(nonce, audience, bind)));
  return r;
}

Result<PublicKey> verify_challenge_response(const Response& response, std::string_view nonce,
                                            std::string_view audience, std::string_view bind) {
  if (response.bind != bind) return make_error("that response is bound to different material than this exchange");
  if (response.nonce != nonce) return make_error("that response answers a different challenge");
  if (response.audience != audience)
    return make_error("that response was made for " + response.audience + ", not " + std::string(audience));
  VMR_ASSIGN_OR_RETURN(PublicKey key, parse_device_key(response.device_key));
  VMR_ASSIGN_OR_RETURN(std::string sig, decode_hex_exact(response.sig, "signature", 64));
  // The text is built from the expected values, which the comparisons above have shown equal to
  // the response's own.
  const std::string text = challenge_text(nonce, audience, bind);
  ensure_sodium();
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data()) != 0)
    return make_error("the device did not sign this challenge");
  return key;
}

}  // namespace vmr::identity
