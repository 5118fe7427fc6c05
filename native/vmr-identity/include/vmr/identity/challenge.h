// Device challenges: a device proves it holds its device key by signing a
// verifier's fresh nonce, an audience naming the purpose, and optionally a
// binding to other material of the same exchange (the joiner's ephemeral
// transfer key in pairing).
//
// Challenge text: CHALLENGE_SIGNING_LABEL "\n" <len>:<audience> "\n" <nonce>
// and, only for a non-empty binding, "\n" <len>:<binding>; no final line feed.
#pragma once

#include <string>
#include <string_view>

#include "vmr/common/result.h"
#include "vmr/identity/keys.h"
#include "vmr/identity/wire.h"

namespace vmr::identity {

Result<std::string> new_challenge_nonce();  // 64 lowercase hex digits
std::string challenge_text(std::string_view nonce, std::string_view audience, std::string_view bind);
Response sign_challenge_response(const Identity& identity, std::string_view nonce, std::string_view audience,
                                 std::string_view bind);
// Checks the answer against what this side asked (byte for byte) and answers
// the signer's public key.
Result<PublicKey> verify_challenge_response(const Response& response, std::string_view nonce,
                                            std::string_view audience, std::string_view bind);

}  // namespace vmr::identity
