// Every time limit of the data service, in one value with the defaults users
// get. Start-up builds it once (load_time_limits) before any thread starts;
// from then on time_limits() reads it, unchanged for the life of the process.
// Tests shorten limits through VMR_DATA_TEST_TIME_LIMITS (see
// vmr/common/time_limits.h for its form); it is not part of the service's
// interface and can never lengthen a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vmr/common/http_server.h"
#include "vmr/common/result.h"

namespace vmr::data {

inline constexpr const char* kTestTimeLimitsVariable = "VMR_DATA_TEST_TIME_LIMITS";

struct TimeLimits {
  // statement_ms: a statement (a query, an import with `where`, a collection
  // query or a changes read) is interrupted past this; 30 s. Counted in whole
  // seconds (rounded up), as its error message says.
  std::chrono::milliseconds statement{30000};
  // tile_ms: one map tile is interrupted past this; 5 s, whole seconds as above.
  std::chrono::milliseconds tile{5000};
  // gate_ms: an HTTP request waits this long for a request slot before it is
  // answered busy (503); 2.5 s.
  std::chrono::milliseconds gate_wait{2500};
  // heartbeat_ms: a following changes stream writes a heartbeat chunk after
  // this long without a change; 15 s.
  std::chrono::milliseconds change_heartbeat{15000};
  // head_ms 10 s, body_ms 30 s, idle_ms 120 s, refused_write_ms 2 s: the HTTP
  // front's deadlines (HttpDeadlines).
  HttpDeadlines http;
};

// The defaults shortened by the test setting `text` (the variable's value,
// nothing when unset); an error names the variable and what is wrong.
Result<TimeLimits> time_limits_from(std::optional<std::string_view> text);

// Reads VMR_DATA_TEST_TIME_LIMITS and keeps the result for time_limits().
// Called once by start-up; an error is a start-up error.
Status load_time_limits();

// The limits kept by load_time_limits (the defaults when it never ran).
const TimeLimits& time_limits();

// The whole seconds a watchdog counts for a limit (rounded up, at least 1).
uint64_t watchdog_seconds(std::chrono::milliseconds limit);

}  // namespace vmr::data
