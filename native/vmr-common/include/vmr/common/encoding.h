// Byte encodings shared by both programs: hexadecimal (written lowercase, read
// in either case), standard Base64 with padding (RFC 4648 section 4),
// unpadded base64url (section 5), unpadded base32 (RFC 4648 alphabet), SHA-256
// and UTF-8 checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmr/common/byte_buffer.h"
#include "vmr/common/result.h"

namespace vmr {

std::string hex_encode(std::string_view bytes);
// None when the length is odd or a character is not a hex digit.
std::optional<std::string> hex_decode(std::string_view hex);
bool is_lower_hex(std::string_view s, size_t length);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// Standard Base64 written piece by piece into `out`: after finish(), the
// text appended equals base64_encode of all the pieces joined.
class Base64Writer {
 public:
  explicit Base64Writer(ByteBuffer& out) : out_(out) {}
  void add(std::string_view bytes);
  // Writes the last partial group with its padding; add() must not follow.
  void finish();

 private:
  ByteBuffer& out_;
  unsigned char group_[3] = {0, 0, 0};
  size_t carried_ = 0;  // 0..2 bytes of group_ waiting for a whole group
};
std::string base64url_encode_unpadded(std::string_view bytes);
std::optional<std::string> base64url_decode_unpadded(std::string_view text);
// The same decoding with the fault named: "invalid symbol at N" (no "=",
// white space, "+" or "/"), "invalid length at N" for 4k+1 characters,
// "non-zero trailing bits at N" when the last symbol's unused bits are set.
Result<std::string> base64url_decode_strict(std::string_view text);
std::string base32_encode_unpadded(std::string_view bytes);       // uppercase
std::optional<std::string> base32_decode_unpadded(std::string_view text);  // uppercase only

std::string sha256_raw(std::string_view bytes);  // 32 bytes
std::string sha256_hex(std::string_view bytes);  // 64 lowercase hex digits

bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);
// Appends the UTF-8 form of a code point (the caller keeps it valid: at most
// U+10FFFF and no surrogate).
void append_utf8(uint32_t cp, std::string& out);

}  // namespace vmr
