/*
 * Builds operations from per-device clocks, then delivers them as newline-ended batches. Both
 * steps draw from the one engine, so adding, dropping or reordering a draw changes everything a
 * given seed produces afterwards, including draws a fill makes through rng().
 */
#include "vmr/test_support/convergence.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vmr::test_support {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::vector<std::string> ConvergenceGenerator::operations(int count, uint64_t first_wall, const Fill& fill) {
  struct Device {
    std::string key;
    int64_t seq = 0;
    uint64_t wall;
    uint32_t counter = 0;
  };
  std::vector<Device> devices{{std::string(64, 'a'), 0, first_wall},
                              {std::string(64, 'b'), 0, first_wall},
                              {std::string(64, 'c'), 0, first_wall}};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    Device& d = devices[pick(3)];
    uint64_t wall = d.wall + pick(3);
    // Each device's stamps strictly increase: an unmoved clock bumps the counter, a moved one
    // resets it. From wall 1000, counter 0, draws of 0 then 2 give 0000000001000-00001 and
    // 0000000001002-00000.
    d.counter = wall == d.wall ? d.counter + 1 : 0;
    d.wall = wall;
    char hlc[32];
    std::snprintf(hlc, sizeof hlc, "%013llu-%05u", static_cast<unsigned long long>(wall), d.counter);
    ++d.seq;
    Json::Object op{{"device_key", Json(d.key)}, {"seq", Json(static_cast<long long>(d.seq))},
                    {"hlc", Json(std::string(hlc))}};
    fill(op, d.key, d.seq, i);
    out.push_back(to_json_text(Json(std::move(op))));
  }
  return out;
}

void ConvergenceGenerator::deliver(std::vector<std::string> ops, int max_batch,
                                   const std::function<bool(const std::string&)>& apply) {
  std::shuffle(ops.begin(), ops.end(), rng_);
  size_t at = 0;
  while (at < ops.size()) {
    size_t n = std::min(ops.size() - at, static_cast<size_t>(1 + pick(max_batch)));
    std::string body;
    for (size_t i = at; i < at + n; ++i) body += ops[i] + "\n";
    // Only indexes below at were delivered in earlier batches, so the repeat comes from those; the
    // first batch has none and makes no draw here.
    if (at > 0 && pick(3) == 0) body += ops[pick(static_cast<int>(at))] + "\n";  // a repeat
    if (!apply(body)) return;
    at += n;
  }
}

}  // namespace vmr::test_support
