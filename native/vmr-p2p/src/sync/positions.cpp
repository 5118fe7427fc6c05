#include "sync/positions.h"

#include <charconv>

#include "data/batches.h"
#include "vmr/common/json.h"

namespace vmr::p2p {
namespace {

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Position parse_position(std::string_view text) {
  Position out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        trim_ascii(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (size_t colon = piece.find(':'); colon != std::string_view::npos) {
      std::string_view number = trim_ascii(piece.substr(colon + 1));
      if (number.size() > 1 && number[0] == '+' && number[1] != '-') number.remove_prefix(1);
      int64_t seq = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seq);
      if (ec == std::errc() && end == number.data() + number.size() && !number.empty()) {
        out.insert_or_assign(std::string(piece.substr(0, colon)), seq);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string format_position(const Position& position) {
  std::string out;
  for (const auto& [key, seq] : position) {
    if (!out.empty()) out.push_back(',');
    out.append(key).push_back(':');
    out.append(std::to_string(seq));
  }
  return out;
}

bool advance_position(Position& position, std::string_view ndjson) {
  bool known = true;
  for_each_ndjson_line(ndjson, [&](std::string_view line) {
    if (!known || is_blank_line(line)) return;
    Result<Json> op = parse_json_text(line);
    const Json* key = op.ok() ? op->find("device_key") : nullptr;
    const Json* seq = op.ok() ? op->find("seq") : nullptr;
    if (!key || !key->is_string() || !seq || !seq->get_i64()) {
      known = false;
      return;
    }
    const int64_t n = *seq->get_i64();
    auto [at, inserted] = position.try_emplace(key->as_string(), n);
    if (!inserted && at->second < n) at->second = n;
  });
  return known;
}

}  // namespace vmr::p2p
