#include "vmr/common/encoding.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace vmr {

namespace {

const char kHexDigits[] = "0123456789abcdef";
const char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverse table of an alphabet: byte -> value, or -1.
std::array<int8_t, 256> reverse_of(const char* alphabet, int size) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < size; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// Two symbols for each 12-bit value, first symbol in the first byte.
struct SymbolPairs {
  uint16_t pair[4096];
  explicit SymbolPairs(const char* alphabet) {
    for (unsigned i = 0; i < 4096; ++i) {
      const auto hi = static_cast<unsigned char>(alphabet[i >> 6]);
      const auto lo = static_cast<unsigned char>(alphabet[i & 63]);
      const unsigned char both[2] = {hi, lo};
      std::memcpy(&pair[i], both, 2);
    }
  }
};

const SymbolPairs& pairs_of(const char* alphabet) {
  static const SymbolPairs std_pairs(kBase64Std);
  static const SymbolPairs url_pairs(kBase64Url);
  return alphabet == kBase64Std ? std_pairs : url_pairs;
}

uint64_t load_be64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Writes `groups` whole 3-byte groups as 4 symbols each: two groups (six
// bytes, read as one eight-byte word while eight are left) at a time through
// the table of symbol pairs, the rest one group at a time.
void encode_groups(const unsigned char* in, size_t groups, const char* alphabet, char* o) {
  const uint16_t* t = pairs_of(alphabet).pair;
  size_t k = 0;
  for (; k + 3 <= groups; k += 2, in += 6, o += 8) {  // the word's last two bytes stay in range
    const uint64_t w = load_be64(in);
    const uint16_t s[4] = {t[(w >> 52) & 0xFFF], t[(w >> 40) & 0xFFF], t[(w >> 28) & 0xFFF], t[(w >> 16) & 0xFFF]};
    std::memcpy(o, s, 8);
  }
  for (; k < groups; ++k, in += 3, o += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    const uint16_t s[2] = {t[v >> 12], t[v & 0xFFF]};
    std::memcpy(o, s, 4);
  }
}

std::string b64_encode(std::string_view bytes, const char* alphabet, bool pad) {
  // Sized once and filled through a pointer: Arrow replies run megabytes
  // through here, and per-character appends dominated that path.
  const size_t full = bytes.size() / 3;
  const size_t rest = bytes.size() - full * 3;
  const size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  std::string out(full * 4 + tail, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  encode_groups(in, full, alphabet, o);
  in += full * 3;
  o += full * 4;
  if (rest != 0) {
    const uint32_t v = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

// Decodes unpadded text of `width`-bit symbols (6 for base64, 5 for base32);
// bits left over in the last symbol must be zero so each byte string has
// exactly one accepted encoding. The caller has refused impossible lengths.
std::optional<std::string> decode_symbols(std::string_view text, const std::array<int8_t, 256>& rev, int width) {
  std::string out;
  out.reserve(text.size() * static_cast<size_t>(width) / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << width) | static_cast<uint32_t>(v);
    bits += width;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> b64_decode_unpadded(std::string_view text, const std::array<int8_t, 256>& rev) {
  if (text.size() % 4 == 1) return std::nullopt;
  return decode_symbols(text, rev, 6);
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_nibble(hex[i]), lo = hex_nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

bool is_lower_hex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string base64_encode(std::string_view bytes) { return b64_encode(bytes, kBase64Std, true); }

void Base64Writer::add(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (carried_ > 0) {
    while (carried_ < 3 && n > 0) {
      group_[carried_++] = *in++;
      --n;
    }
    if (carried_ < 3) return;
    encode_groups(group_, 1, kBase64Std, out_.extend(4));
    carried_ = 0;
  }
  const size_t full = n / 3;
  encode_groups(in, full, kBase64Std, out_.extend(full * 4));
  in += full * 3;
  n -= full * 3;
  while (n-- > 0) group_[carried_++] = *in++;
}

void Base64Writer::finish() {
  if (carried_ == 0) return;
  out_.append(b64_encode(std::string_view(reinterpret_cast<const char*>(group_), carried_), kBase64Std, true));
  carried_ = 0;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const auto rev = reverse_of(kBase64Std, 64);
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  if (pad == 1 && text.size() >= 2 && text[text.size() - 2] == '=') return std::nullopt;
  return b64_decode_unpadded(text.substr(0, text.size() - pad), rev);
}

std::string base64url_encode_unpadded(std::string_view bytes) { return b64_encode(bytes, kBase64Url, false); }

std::optional<std::string> base64url_decode_unpadded(std::string_view text) {
  static const auto rev = reverse_of(kBase64Url, 64);
  return b64_decode_unpadded(text, rev);
}

Result<std::string> base64url_decode_strict(std::string_view text) {
  static const auto rev = reverse_of(kBase64Url, 64);
  for (size_t i = 0; i < text.size(); ++i) {
    if (rev[static_cast<unsigned char>(text[i])] < 0) return make_error("invalid symbol at " + std::to_string(i));
  }
  if (text.size() % 4 == 1) return make_error("invalid length at " + std::to_string(text.size()));
  auto out = decode_symbols(text, rev, 6);
  if (!out) return make_error("non-zero trailing bits at " + std::to_string(text.size() - 1));
  return std::move(*out);
}

std::string base32_encode_unpadded(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> base32_decode_unpadded(std::string_view text) {
  static const auto rev = reverse_of(kBase32, 32);
  // Lengths 1, 3 and 6 (mod 8) cannot come from whole bytes.
  size_t r = text.size() % 8;
  if (r == 1 || r == 3 || r == 6) return std::nullopt;
  return decode_symbols(text, rev, 5);
}

std::string sha256_raw(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_raw(bytes)); }

namespace {

// The shape a lead byte announces: the sequence length (0 for a byte that can
// never start one) and the allowed range of the second byte, which excludes
// overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
  size_t length;
  unsigned char lo, hi;
};

Utf8Lead utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the valid sequence at s[i], or 0 when none starts there.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (b(i) < 0x80) return 1;
  const Utf8Lead lead = utf8_lead(b(i));
  if (lead.length == 0 || i + lead.length > s.size()) return 0;
  if (b(i + 1) < lead.lo || b(i + 1) > lead.hi) return 0;
  for (size_t k = 2; k < lead.length; ++k)
    if (!is_continuation(b(i + k))) return 0;
  return lead.length;
}

// How many bytes of a broken sequence at s[i] one U+FFFD replaces: the
// longest prefix that could still have become a valid sequence, at least one.
size_t utf8_invalid_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const Utf8Lead lead = utf8_lead(b(i));
  if (lead.length == 0) return 1;
  size_t k = 1;
  if (i + k < s.size() && b(i + k) >= lead.lo && b(i + k) <= lead.hi) {
    ++k;
    while (k < lead.length && i + k < s.size() && is_continuation(b(i + k))) ++k;
  }
  return k;
}

// The end of the run of ASCII bytes from `i`, read eight at a time.
size_t skip_ascii(std::string_view s, size_t i) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & kHigh) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = skip_ascii(s, 0); i < s.size(); i = skip_ascii(s, i)) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n > 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_length(s, i);
    }
  }
  return out;
}

void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vmr
