/*
 * Turns a whole string of hex digits, after an optional plus sign, into a 64-bit number, or into
 * nothing when it is not one.
 */
#include "vmr/common/hex_number.h"

namespace vmr {

std::optional<uint64_t> parse_hex_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // A non-zero top digit would be shifted out, so the number no longer fits; leading zeros do no
    // harm.
    if (v >> 60) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace vmr
