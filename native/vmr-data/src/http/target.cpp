/*
 * Splits a request target into path segments and looks up single query values, working from the
 * raw text with no shared state. The path is cut at the first '?' or '#' and stays
 * percent-encoded, while a query value is decoded only after its parameter has been found. Tile
 * segments that are already split become a params object. Input of the wrong shape gives none, not
 * an error.
 */
#include "http/target.h"

#include <cstdint>

#include "limits/limits.h"
#include "vmr/common/encoding.h"

namespace vmr::data {

std::vector<std::string> collect_nonempty_pieces(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= allows one more pass at the very end: for "a,,b," the last start is 5, the size, where
  // find gives npos and end equals start, so no empty piece is added.
  while (start <= text.size()) {
    size_t at = text.find(sep, start);
    size_t end = at == std::string_view::npos ? text.size() : at;
    if (end > start) out.emplace_back(text.substr(start, end - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::vector<std::string> path_segments(std::string_view target) {
  size_t cut = target.find_first_of("?#");
  return collect_nonempty_pieces(target.substr(0, cut), '/');
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters read as an unsigned hexadecimal number: two hex digits, or
// '+' and one hex digit.
int hex_pair(char a, char b) {
  int hb = hex_value(b);
  if (hb < 0) return -1;
  if (a == '+') return hb;
  int ha = hex_value(a);
  if (ha < 0) return -1;
  return ha * 16 + hb;
}

}  // namespace

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // A second '?' ends the query too: "a=1?since=2" is read as "a=1", so since is not found.
  query = query.substr(0, query.find('?'));
  query = query.substr(0, query.find('#'));
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // The strict > keeps piece[name.size()] in range, and it makes a bare "follow" no match, so a
    // later "follow=1" can still be found.
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
      std::string_view raw = piece.substr(name.size() + 1);
      std::string out;
      for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
          out.push_back(' ');
          continue;
        }
        // A '%' with two characters after it that read as a hex byte is
        // decoded; any other '%' stays as it is.
        if (c == '%' && raw.size() - i - 1 >= 2) {
          std::string_view pair = raw.substr(i + 1, 2);
          // The pair is taken by bytes and may cut a character in half; the whole lookup then
          // gives none, where a valid pair that is not hex leaves the '%' as text.
          if (!is_valid_utf8(pair)) return std::nullopt;
          int byte = hex_pair(pair[0], pair[1]);
          if (byte >= 0) {
            out.push_back(static_cast<char>(byte));
            i += 2;
            continue;
          }
        }
        out.push_back(c);
      }
      // Checked on the whole value, because "%C3%A9" decodes to two bytes that are valid only
      // together.
      if (!is_valid_utf8(out)) return std::nullopt;
      return out;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

std::optional<Json> parse_tile_path(const std::vector<std::string>& seg) {
  if (seg.size() != 4) return std::nullopt;
  const std::string& last = seg[3];
  constexpr std::string_view kSuffix = ".mvt";
  // The <= turns away a bare ".mvt", which would leave no digits for y.
  if (last.size() <= kSuffix.size() || last.compare(last.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  auto z = parse_whole_number(seg[1]);
  auto x = parse_whole_number(seg[2]);
  auto y = parse_whole_number(std::string_view(last).substr(0, last.size() - kSuffix.size()));
  if (!z || !x || !y) return std::nullopt;
  Json params = Json::object();
  params.set("binary", true);
  params.set("layer", seg[0]);
  params.set("x", *x);
  params.set("y", *y);
  params.set("z", *z);
  return params;
}

}  // namespace vmr::data
