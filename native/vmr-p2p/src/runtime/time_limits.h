// Every time limit of the sync daemon, in one value with the defaults users
// get. Start-up builds it once (load_time_limits) into the NodeState, and the
// parts that wait read it from there. Tests shorten limits through
// VMR_P2P_TEST_TIME_LIMITS (see vmr/common/time_limits.h for its form); it is
// not part of the daemon's interface and can never lengthen a limit.
#pragma once

#include <chrono>

#include "vmr/common/http_server.h"
#include "vmr/common/result.h"

namespace vmr::p2p {

inline constexpr const char* kTestTimeLimitsVariable = "VMR_P2P_TEST_TIME_LIMITS";

// When automatic sync rounds run.
struct SyncTimes {
  // sync_start_ms: the start round runs this long after start-up; 2 s.
  std::chrono::milliseconds start_delay{2000};
  // sync_period_ms: the timer rounds run this far apart; 300 s.
  std::chrono::milliseconds period{300000};
  // peer_seen_ms: a timer round syncs only with devices in contact within
  // this window; 899 s.
  std::chrono::milliseconds peer_seen_window{899000};
  // recent_sync_ms: no automatic round with a device synced within this
  // window; 20 s.
  std::chrono::milliseconds recent_sync_window{20000};
  // connect_sync_ms: a listed device that connected gets its round this long
  // after; 1.5 s.
  std::chrono::milliseconds connect_delay{1500};
};

// The peer endpoint's QUIC limits (the rest of its EndpointLimits are sizes).
struct QuicTimes {
  // quic_handshake_ms: a handshake not done by then fails; 10 s.
  std::chrono::milliseconds handshake{10000};
  // quic_idle_ms: a connection silent this long is closed; 30 s.
  std::chrono::milliseconds idle{30000};
  // quic_keep_alive_ms: an open connection pings after this long; 10 s.
  std::chrono::milliseconds keep_alive{10000};
  // stream_silence_ms: a stream that moves nothing this long is reset; 60 s.
  std::chrono::milliseconds stream_silence{60000};
  // dial_stagger_ms: a dial tries the next address after this long; 250 ms.
  std::chrono::milliseconds dial_stagger{250};
};

// This machine's data service, as the daemon's client reaches it.
struct DataServiceTimes {
  // data_connect_ms: connecting to it; 5 s.
  std::chrono::milliseconds connect{5000};
  // data_io_ms: each wait for it to take or answer part of a call, and for a
  // read-ahead of the same export already under way; 20 s.
  std::chrono::milliseconds io{20000};
};

// The mailbox's requests to an S3 store.
struct MailboxStoreTimes {
  // s3_connect_ms: connecting to the store (never past the request limit);
  // 10 s.
  std::chrono::milliseconds connect{10000};
  // s3_io_ms: each wait for the store within a request; 30 s.
  std::chrono::milliseconds io{30000};
  // s3_request_ms: one whole request, from the connect to the reply's last
  // byte; 60 s.
  std::chrono::milliseconds request{60000};
};

struct TimeLimits {
  SyncTimes sync;
  QuicTimes quic;
  DataServiceTimes data;
  MailboxStoreTimes store;
  // heartbeat_ms: the HTTP event stream writes a heartbeat chunk after this
  // long without an event; 25 s.
  std::chrono::milliseconds event_heartbeat{25000};
  // engine_reply_ms: a peer's request waits this long for this machine's
  // engine to reply; 15 s.
  std::chrono::milliseconds engine_reply{15000};
  // head_ms 10 s, body_ms 30 s, idle_ms 120 s, refused_write_ms 2 s: the HTTP
  // API's deadlines (HttpDeadlines).
  HttpDeadlines http;
};

// The defaults shortened by VMR_P2P_TEST_TIME_LIMITS; an error names the
// variable and what is wrong. Read once by start-up.
Result<TimeLimits> load_time_limits();

}  // namespace vmr::p2p
