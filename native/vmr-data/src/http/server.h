// The HTTP/1.1 front: one accept thread, one OS thread per admitted
// connection, blocking sockets, no task runtime.
//
// Admission: the accept thread takes a CONNECTION_GATE slot without waiting;
// with every slot taken, the connection that has waited longest for its next
// request is closed to make room, and only when every connection is in the
// middle of a request is the new socket refused (a fixed 503, then closed,
// costing no thread). A fault inside a connection's work is logged and ends
// only that connection (vmr/common/http_connection.h). Each
// request then takes a REQUEST_GATE slot, waiting up to 2.5 s (else a busy
// 503 on the same connection). So open connections and requests in work are
// both bounded, whatever clients do. A connection slot is held for the life
// of the connection; a request slot until the router gives it back.
//
// Reading is bounded too: a head of at most 16384 bytes, a body of at most
// 1 MiB (Content-Length only; Transfer-Encoding is not read), and 120 s of
// silence. Passing any of these ends the connection without a reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "auth/access.h"
#include "core/database.h"
#include "ns/namespace.h"
#include "pressure/gate.h"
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

struct Listener {
  int fd = -1;
  uint16_t port = 0;
};

// Binds 127.0.0.1 (or 0.0.0.0 with lan) at port (0: the system chooses) and
// reads the bound port back. Errors carry the system's message.
Result<Listener> bind_listener(bool lan, uint16_t port);

// Runs for the life of the process; returns an error only when the
// listener's address cannot be read.
Status run_accept_loop(int listener_fd, std::shared_ptr<const FrontState> state);

// The keep-alive loop of one connection; ends quietly or with an I/O error.
Status handle_connection(int fd, const FrontState& state);

// Starts the front's thread: it runs the accept loop and logs
// "http: <error>" when that returns.
std::thread start_http_front(Listener listener, std::shared_ptr<const FrontState> state);

}  // namespace vmr::data
