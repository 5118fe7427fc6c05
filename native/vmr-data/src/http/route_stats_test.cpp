/*
 * Checks the rounding of percentiles on small windows and the eviction, counting and error
 * handling of the shared record.
 */
#include "http/route_stats.h"

#include <gtest/gtest.h>

namespace vmr::data {
namespace {

TEST(RouteStats, Percentiles) {
  RouteClassStats s;
  EXPECT_EQ(latency_percentile(s, 0.5), 0u);
  s.window = {20, 10};
  EXPECT_EQ(latency_percentile(s, 0.5), 20u);  // index 0.5 rounds away from zero
  EXPECT_EQ(latency_percentile(s, 0.95), 20u);
  s.window = {7};
  EXPECT_EQ(latency_percentile(s, 0.95), 7u);
}

TEST(RouteStats, WindowKeepsTheLatest) {
  // The process-wide record only grows, so compare before and after.
  uint64_t calls_before = with_route_stats([](RouteStats* s) { return s->classes[1].calls; });
  for (uint64_t i = 0; i < 1500; ++i) record_route_stats(RouteClass::Tile, i, i % 2, std::nullopt);
  // The two failures carry latency 0 but must not enter the window, so its last entry stays 1499;
  // the later text replaces the first as last_error.
  record_route_stats(RouteClass::Query, 0, 0, std::string("first"));
  record_route_stats(RouteClass::Tile, 0, 0, std::string("second"));
  with_route_stats([&](RouteStats* s) {
    const RouteClassStats& t = s->classes[1];
    EXPECT_EQ(t.calls - calls_before, 1500u);
    EXPECT_EQ(t.window.size(), kLatencyWindow);
    EXPECT_EQ(t.window.front(), 1500u - kLatencyWindow);
    EXPECT_EQ(t.window.back(), 1499u);
    EXPECT_EQ(s->last_error, "second");
    Json j = route_stats_json(t);
    EXPECT_EQ(j.find("window")->as_uint(), kLatencyWindow);
    // The window holds 476 to 1499; 0.5 * 1023 is 511.5, which rounds to index 512, so the median
    // is 988.
    EXPECT_EQ(j.find("p50_ms")->as_uint(), 476u + 512u);
  });
}

}  // namespace
}  // namespace vmr::data
