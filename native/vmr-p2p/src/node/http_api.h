// The local HTTP API of service mode, on 127.0.0.1 only:
//   GET  /-/status  open       the status object (403 for a Host that
//                              names neither localhost nor a loopback
//                              address: a page rebound to this machine)
//   GET  /events    token      the event stream (chunked NDJSON)
//   POST /op        token      one command, answered with its Reply
//   anything else              404 "no such route"
// Served by the shared server (vmr/common/http_server.h): heads are read by
// one thread, which answers /-/status itself; every other request runs on a
// thread of its own, at most 64 at once (at most 32 of them waiting for a
// body that did not come with its head). A request that finds them all
// taken, or a connection made while all 64 are in the middle of a request
// (a command, an event stream), gets a 503 at once and is closed. A fault
// inside a connection's work is logged and ends only that connection. Heads over 16384 bytes and bodies over 1 MiB close the
// connection unanswered; a bad Content-Length gets 400 and any
// Transfer-Encoding 501, then the connection closes. A head must arrive
// within 10 s (a kept-alive connection's idle wait included) and a body
// within 30 s (TimeLimits::http), else the connection closes; the event
// stream, once started,
// has no read limit. An event
// reader holds at most 256 lines (then it gets a `lagged` line); a socket
// that takes nothing for 30 s is dropped, so emitting never waits on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/events.h"
#include "runtime/time_limits.h"
#include "vmr/common/json.h"
#include "vmr/common/result.h"

namespace vmr::p2p {

inline constexpr size_t kMaxHttpConnections = 64;

struct ServiceContext {
  std::string token;
  uint16_t port = 0;
  std::string managed;
  std::string root;  // as text, invalid UTF-8 replaced
  std::function<Result<Json>(const std::string& method, const Json& params)> handle_command;
  std::function<std::string()> status_line;
  std::shared_ptr<EventSink> sink;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::milliseconds heartbeat = TimeLimits{}.event_heartbeat;
  HttpDeadlines deadlines;
};

// Accepts until the listener fails; logs "http on http://<address>" first.
Status http_accept_loop(int listener, std::shared_ptr<ServiceContext> ctx);

// The bytes of one event chunk.
std::string frame_event_chunk(std::string_view line);

}  // namespace vmr::p2p
