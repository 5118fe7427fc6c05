// The HTTP front: the shared server (vmr/common/http_server.h) configured
// with this service's gates, router and replies.
//
// Admission: heads are read by the server's reading threads; a whole
// request takes a CONNECTION_GATE slot for its worker (its refusals are the
// sockets_refused statistic), then a REQUEST_GATE slot, waiting up to 2.5 s
// (else a busy 503 on the same connection). GET /-/health and /-/status are
// answered by their reading thread itself when a REQUEST_GATE slot is free at
// once, so clients trickling heads or bodies never keep them from answering.
// So open connections and requests in work are both bounded, whatever
// clients do. A request slot is held until the router gives it back.
//
// Reading is bounded too: a head of at most 16384 bytes within 10 s, a body
// of at most 1 MiB (Content-Length only; Transfer-Encoding is not read)
// within 30 s. A head or body past its limit or deadline ends the
// connection without a reply; a body that cannot be framed or is too large
// gets its error status, then the connection closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "auth/access.h"
#include "engine/database.h"
#include "ns/namespace.h"
#include "pressure/gate.h"
#include "vmr/common/http_server.h"
#include "vmr/common/result.h"

namespace vmr::data {

// What every connection thread shares (read-only, kept alive by reference).
struct FrontState {
  std::shared_ptr<NamespaceRegistry> registry;
  std::shared_ptr<const AccessConfig> access;
  // access->status_json() as compact JSON text, rendered once (the access
  // configuration never changes while the front runs); empty: render it
  // on each use.
  std::string auth_status_text;
};

// Runs for the life of the process; returns an error only when the
// listener's address cannot be read.
Status run_accept_loop(int listener_fd, std::shared_ptr<const FrontState> state);

// Starts the front's thread: it runs the accept loop and logs
// "http: <error>" when that returns.
std::thread start_http_front(HttpListener listener, std::shared_ptr<const FrontState> state);

}  // namespace vmr::data
