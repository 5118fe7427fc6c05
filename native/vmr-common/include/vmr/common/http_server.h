// The HTTP/1.1 server both programs run: one accept thread, one OS thread
// per admitted connection, blocking sockets, no task runtime. A program
// configures it with its connection gate, its request handler, its answer to
// a request that cannot be read, and its log.
//
// Admission: the accept thread takes a slot of the connection gate without
// waiting; with every slot taken, the connection that has waited longest for
// its next request is closed to make room (waiting up to
// kIdleCloseWaitMilliseconds for its slot), and only when every connection
// is in the middle of a request is the new socket refused with the fixed 503
// of refused_socket_reply() and closed, costing no thread. Each refusal is
// counted by the gate. A slot is held for the life of the connection.
//
// Accepting: when the process is out of descriptors, buffers or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) the pending connection stays queued and
// accept would fail again at once, so the loop pauses kAcceptBackoff first;
// any other accept error is skipped. Neither is logged.
//
// A connection: TCP_NODELAY, kIdleReadTimeoutSeconds of silence at most,
// then requests read by read_request (head and body deadlines, size limits)
// and handed to the handler one at a time. A request that cannot be framed
// gets the program's refusal and the connection closes. A fault escaping the
// handler ends only that connection and is logged (run_connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vmr/common/gate.h"
#include "vmr/common/http_io.h"
#include "vmr/common/http_request.h"
#include "vmr/common/result.h"

namespace vmr {

inline constexpr std::chrono::milliseconds kAcceptBackoff{50};
inline constexpr int kListenBacklog = 1024;

struct HttpListener {
  int fd = -1;
  uint16_t port = 0;
};

// Binds 127.0.0.1 (every address with every_address) at port (0: the system
// chooses) and reads the bound port back. Errors carry the system's message.
Result<HttpListener> bind_http_listener(bool every_address, uint16_t port);

struct HttpServerOptions {
  // The connection slots; must outlive the server.
  PressureGate* connections = nullptr;
  // Written after the address in the first log line, "http on
  // http://<address><listening_detail>".
  std::string listening_detail;
  // Writes one log line with the program's prefix.
  std::function<void(std::string_view)> log;
  // Answers one request through writer (a reply that streams until the
  // connection ends may write to fd directly) and says whether the
  // connection stays open. An error value ends the connection; the server
  // flushes writer after every request.
  std::function<Result<bool>(HttpRequest& request, BufWriter& writer, int fd)> handle;
  // Answers a request that read_request refused (its status and message);
  // the connection closes afterwards. Writing nothing closes it unanswered.
  std::function<void(BufWriter& writer, uint16_t status, std::string_view message)> refuse;
};

// Serves the listener for the life of the process; returns an error only
// when the listener's address cannot be read.
Status run_http_server(int listener_fd, std::shared_ptr<const HttpServerOptions> options);

}  // namespace vmr
