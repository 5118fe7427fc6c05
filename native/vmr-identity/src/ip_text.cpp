/*
 * Parses and writes IPv4 and IPv6 addresses as bytes in network order. Parsing filters the
 * characters and then leaves the grammar to inet_pton, while writing is done by hand so that the
 * zero run and the mapped form follow fixed rules.
 */
#include "ip_text.h"

#include <arpa/inet.h>

namespace vmr::identity::detail {

namespace {

// inet_pton reads a C string: anything but these bytes (a NUL above all,
// which would cut the text short) is refused before it is called.
bool only_address_chars(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return false;
  }
  return !text.empty();
}

}  // namespace

bool parse_ipv4(std::string_view text, std::array<uint8_t, 4>& out) {
  if (!only_address_chars(text)) return false;
  // inet_pton returns 1 only for a valid address; the string copy supplies the ending NUL that a
  // string_view lacks.
  return inet_pton(AF_INET, std::string(text).c_str(), out.data()) == 1;
}

bool parse_ipv6(std::string_view text, std::array<uint8_t, 16>& out) {
  if (!only_address_chars(text)) return false;
  return inet_pton(AF_INET6, std::string(text).c_str(), out.data()) == 1;
}

std::string ipv4_text(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string ipv6_text(const std::array<uint8_t, 16>& b, bool mapped_as_ipv4) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xffff;
  if (mapped_as_ipv4 && mapped) return "::ffff:" + ipv4_text(b.data() + 12);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  if (best_len < 2) best = -1;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int nibble = (groups[i] >> shift) & 15;
      // The last digit is written even when zero, so a zero group gives 0.
      if (nibble || started || shift == 0) {
        out.push_back(hex[nibble]);
        started = true;
      }
    }
  }
  return out;
}

}  // namespace vmr::identity::detail
