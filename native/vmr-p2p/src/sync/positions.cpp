#include "sync/positions.h"

#include "data_client/batches.h"
#include "vmr/common/json.h"
#include "vmr/common/text.h"

namespace vmr::p2p {

Position parse_position(std::string_view text) { return parse_version_vector(text); }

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
    if (!inserted && at->second >= n) {
      known = false;
      return;
    }
    at->second = n;
  });
  return known;
}

}  // namespace vmr::p2p
