/*
 * Holds the process's one TimeLimits value, which load_time_limits replaces and time_limits hands
 * out by reference.
 */
#include "limits/time_limits.h"

#include <cstdlib>

#include "vmr/common/time_limits.h"

namespace vmr::data {
namespace {

TimeLimits& kept() {
  // Built with the defaults on the first call, so a reader needs no earlier load.
  static TimeLimits limits;
  return limits;
}

}  // namespace

Result<TimeLimits> time_limits_from(std::optional<std::string_view> text) {
  TimeLimits t;
  VMR_TRY(shorten_time_limits(kTestTimeLimitsVariable, text,
                              {{"statement_ms", &t.statement},
                               {"tile_ms", &t.tile},
                               {"gate_ms", &t.gate_wait},
                               {"heartbeat_ms", &t.change_heartbeat},
                               {"head_ms", &t.http.head},
                               {"body_ms", &t.http.body},
                               {"idle_ms", &t.http.idle},
                               {"refused_write_ms", &t.http.refused_write}}));
  return t;
}

Status load_time_limits() {
  const char* v = std::getenv(kTestTimeLimitsVariable);
  VMR_ASSIGN_OR_RETURN(TimeLimits t, time_limits_from(v ? std::optional<std::string_view>(v) : std::nullopt));
  // Reached only when the text was accepted, so an error leaves the kept limits as they were. The
  // assignment takes no lock, hence the call before any thread starts.
  kept() = t;
  return {};
}

const TimeLimits& time_limits() { return kept(); }

uint64_t watchdog_seconds(std::chrono::milliseconds limit) {
  const int64_t ms = limit.count();
  // 1500 ms gives 2499 / 1000 = 2, and 2000 ms stays 2. Zero and negative limits give 1 and never
  // reach the unsigned cast.
  return ms <= 1000 ? 1 : static_cast<uint64_t>((ms + 999) / 1000);
}

}  // namespace vmr::data
