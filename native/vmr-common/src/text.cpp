/*
 * Text helpers that do not depend on the locale: ASCII case, trimming, strict number parsing and
 * comma-separated lists. The number parsers refuse the whole text on a bad character or an
 * overflow and allow a leading sign. The list functions pass over pieces they cannot use;
 * parse_version_vector builds on trim_ascii_space and parse_signed_decimal.
 */
#include "vmr/common/text.h"

#include <limits>

namespace vmr {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Gives the byte length of the white space character that starts at s[at], or 0 if there is none.
// The index must lie inside s.
size_t unicode_space_len(std::string_view s, size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  static constexpr std::string_view kOthers[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto o : kOthers) {
    if (s.substr(at, o.size()) == o) return o.size();
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  for (size_t n; !s.empty() && (n = unicode_space_len(s, 0)) > 0;) s.remove_prefix(n);
  // The end is found by trying the last one, two and three bytes. The length must equal back, so
  // the character ends exactly where s does: for "a\xc2\xa0" one byte gives 0, two bytes match and
  // are cut.
  for (;;) {
    bool cut = false;
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      if (unicode_space_len(s, s.size() - back) == back) {
        s.remove_suffix(back);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

std::optional<uint64_t> parse_whole_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > UINT64_MAX without overflowing. With v = 1844674407370955161, d = 5 just
    // fits and d = 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_hex_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // A digit in the top four bits would be shifted out. Leading zeros leave v at 0, so they can
    // be of any number.
    if (v >> 60) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t acc = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Division rounds toward zero, which makes the bound exact: at acc = -922337203685477580 the
    // digit 8 reaches kMin and 9 is refused.
    if (acc < (kMin + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
  // refused.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads "name:number" pieces: "a:3, b:x,c:5" gives a = 3 and c = 5, since b has no valid number. A
// repeated name keeps its last valid number. Space between a name and its colon stays in the name.
VersionVector parse_version_vector(std::string_view text) {
  VersionVector v;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                : comma - start);
    piece = trim_ascii_space(piece);
    size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      if (auto seq = parse_signed_decimal(trim_ascii_space(piece.substr(colon + 1))))
        v.insert_or_assign(std::string(piece.substr(0, colon)), *seq);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return v;
}

// Empty pieces are dropped and the rest are not trimmed: "a,, b" gives "a" and " b".
std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // Treating the end as a comma puts start one past the size, which ends the loop.
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace vmr
