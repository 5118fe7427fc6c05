// Process-wide latency and error statistics of the query, call and tile
// routes, published by GET /-/stats.
//
// ROUTE_STATS is one record behind one lock. Lock order: the statistics lock
// is taken before the namespace registry's lock and before a gate's lock
// (stats_json holds it while it reads those); nothing takes them the other
// way round. The counters only grow while the process runs.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "vmr/common/json.h"

namespace vmr::data {

enum class RouteClass { Query = 0, Tile = 1 };

inline constexpr size_t kLatencyWindow = 1024;

struct RouteClassStats {
  std::deque<uint64_t> window;  // most recent successful latencies, oldest first
  uint64_t calls = 0;
  uint64_t empty = 0;
  uint64_t errors = 0;
  uint64_t bytes = 0;
};

struct RouteStats {
  RouteClassStats classes[2];
  std::optional<std::string> last_error;
};

// Records one finished request: a success with its latency and byte count,
// or a failure with its error text.
void record_route_stats(RouteClass cls, uint64_t latency_ms, uint64_t bytes,
                        const std::optional<std::string>& error);

// The element at the nearest index to p*(n-1) of the sorted window; 0 when
// the window is empty.
uint64_t latency_percentile(const RouteClassStats& s, double p);
Json route_stats_json(const RouteClassStats& s);

// Runs fn with the statistics under their lock. fn gets nullptr when the
// statistics are unusable because a holder failed.
template <class Fn>
auto with_route_stats(Fn&& fn);

namespace detail {
struct RouteStatsCell {
  std::mutex mu;
  RouteStats stats;
  bool poisoned = false;
};
RouteStatsCell& route_stats_cell();
}  // namespace detail

template <class Fn>
auto with_route_stats(Fn&& fn) {
  auto& cell = detail::route_stats_cell();
  std::lock_guard<std::mutex> lock(cell.mu);
  return fn(cell.poisoned ? nullptr : &cell.stats);
}

}  // namespace vmr::data
