/*
 * Starts from the built-in defaults and lets one environment variable lower single limits by name,
 * through a table that ties each name to the field it sets.
 */
#include "runtime/time_limits.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "vmr/common/time_limits.h"

namespace vmr::p2p {

Result<TimeLimits> load_time_limits() {
  TimeLimits t;
  // getenv gives null for an unset variable, which is passed on as nullopt, so unset and
  // set-but-empty stay distinct inputs.
  const char* v = std::getenv(kTestTimeLimitsVariable);
  // The pointers lead into the local t, so the call edits it in place, and an error returns before
  // t is handed out. With s3_request_ms=2500 the request limit becomes 2500 ms; with
  // s3_request_ms=600000 it stays at 60 s, since limits only go down. A new limit needs a row here
  // before a test can shorten it.
  VMR_TRY(shorten_time_limits(kTestTimeLimitsVariable, v ? std::optional<std::string_view>(v) : std::nullopt,
                              {{"sync_start_ms", &t.sync.start_delay},
                               {"sync_period_ms", &t.sync.period},
                               {"peer_seen_ms", &t.sync.peer_seen_window},
                               {"recent_sync_ms", &t.sync.recent_sync_window},
                               {"connect_sync_ms", &t.sync.connect_delay},
                               {"quic_handshake_ms", &t.quic.handshake},
                               {"quic_idle_ms", &t.quic.idle},
                               {"quic_keep_alive_ms", &t.quic.keep_alive},
                               {"stream_silence_ms", &t.quic.stream_silence},
                               {"dial_stagger_ms", &t.quic.dial_stagger},
                               {"data_connect_ms", &t.data.connect},
                               {"data_io_ms", &t.data.io},
                               {"s3_connect_ms", &t.store.connect},
                               {"s3_io_ms", &t.store.io},
                               {"s3_request_ms", &t.store.request},
                               {"heartbeat_ms", &t.event_heartbeat},
                               {"engine_reply_ms", &t.engine_reply},
                               {"head_ms", &t.http.head},
                               {"body_ms", &t.http.body},
                               {"idle_ms", &t.http.idle},
                               {"refused_write_ms", &t.http.refused_write}}));
  return t;
}

}  // namespace vmr::p2p
