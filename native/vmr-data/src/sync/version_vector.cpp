/*
 * Reads a sync position leniently: a piece with no colon or no readable number is dropped without
 * an error, so the result can hold fewer entries than the text.
 */
#include "sync/version_vector.h"

#include "sync/catalogue.h"

namespace vmr::data {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

VersionVector parse_version_vector(std::string_view text) {
  VersionVector v;
  size_t start = 0;
  // After a trailing comma `start` equals the size, where substr still gives an empty piece
  // instead of throwing.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                : comma - start);
    piece = trim(piece);
    size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      // Space before the colon stays in the key: "a : 5" stores 5 under "a ". A repeated key keeps
      // its last readable seq.
      if (auto seq = parse_signed_decimal(trim(piece.substr(colon + 1))))
        v.insert_or_assign(std::string(piece.substr(0, colon)), *seq);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return v;
}

}  // namespace vmr::data
