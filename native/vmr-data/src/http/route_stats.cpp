/*
 * Keeps the per-class counters and a sliding window of latencies in one cell created on first use,
 * and computes percentiles from that window on demand.
 */
#include "http/route_stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vmr::data {

namespace detail {
RouteStatsCell& route_stats_cell() {
  static RouteStatsCell cell;
  return cell;
}
}  // namespace detail

void record_route_stats(RouteClass cls, uint64_t latency_ms, uint64_t bytes,
                        const std::optional<std::string>& error) {
  with_route_stats([&](RouteStats* stats) {
    if (!stats) return;
    RouteClassStats& c = stats->classes[static_cast<int>(cls)];
    // A failure touches only the error count and the last error text, so calls, bytes and the
    // percentiles describe successes alone.
    if (error) {
      c.errors += 1;
      stats->last_error = *error;
      return;
    }
    c.calls += 1;
    c.bytes += bytes;
    if (bytes == 0) c.empty += 1;
    if (c.window.size() == kLatencyWindow) c.window.pop_front();
    c.window.push_back(latency_ms);
  });
}

uint64_t latency_percentile(const RouteClassStats& s, double p) {
  if (s.window.empty()) return 0;
  // Sorting a copy leaves the window in arrival order, which the eviction of the oldest entry
  // relies on.
  std::vector<uint64_t> sorted(s.window.begin(), s.window.end());
  std::sort(sorted.begin(), sorted.end());
  // std::round rounds an exact half away from zero.
  double idx = std::round(p * static_cast<double>(sorted.size() - 1));
  // Clamped to a valid index: 100 entries at p 0.95 give 94.05, so index 94.
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(std::max(0.0, idx)));
  return sorted[i];
}

Json route_stats_json(const RouteClassStats& s) {
  Json out = Json::object();
  out.set("bytes", s.bytes);
  out.set("calls", s.calls);
  out.set("empty", s.empty);
  out.set("errors", s.errors);
  out.set("p50_ms", latency_percentile(s, 0.5));
  out.set("p95_ms", latency_percentile(s, 0.95));
  out.set("window", static_cast<uint64_t>(s.window.size()));
  return out;
}

}  // namespace vmr::data
