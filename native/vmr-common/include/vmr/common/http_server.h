// The HTTP/1.1 server both programs run: blocking sockets and OS threads,
// no task runtime. A program configures it with its worker gate, its request
// handler, its answer to a request that cannot be framed, the requests it
// answers at once, and its log.
//
// Reading threads (the caller of run_http_server and, by default, one more
// for each further CPU the process may run on) hold every connection that
// waits for a request head, each in its own epoll loop; the first also
// accepts, and hands new connections to the reading threads in turn: a
// client that sends its head slowly, or not at all, costs a socket and a
// little memory, never a thread. A head must be whole within
// HttpDeadlines::head of the moment its wait began (the idle wait of a
// kept-alive connection counts), else the connection is closed. At most
// max(kMinWaitingConnections, 4 x the worker gate) connections wait at
// once, over all reading threads; beyond that the one that has waited
// longest is closed to make room.
//
// A whole head: a body that cannot be framed or is too large is answered
// through `refuse` and the connection closes; a request the program answers
// at once (answer_at_once: small answers from memory, such as the open status
// routes) is answered by its reading thread itself, so those answer whatever
// slow clients do, with one read and one write per request on a kept-alive
// connection (the reads of every connection ready at once, and the answers
// written since, go to the kernel as one batch each); any other request takes
// a slot of the worker gate without waiting and runs on a worker thread (one
// that ran an earlier request and waits up to 10 s for the next, else a new
// one), which calls `handle`. On a kept-alive connection that worker then
// waits a moment (2 ms) for the next request itself and runs it the same way
// when it comes whole, with its body, and a worker slot is free at once (a
// request answered at once is answered there too, without blocking); else
// it gives the connection, with what it read, back to the reading thread it
// came from, whose head deadline counts from the end of the last answer. At
// most as many workers wait so at once as there are reading threads. A body
// must be whole within
// HttpDeadlines::body of the end of its head. One of up to
// kMaxBodyHeldWhileWaiting bytes is collected by the reading thread before
// the request goes on; a larger one still on its way is read by the worker,
// which then also needs one of half the worker slots set aside for such
// bodies, so clients trickling bodies never take every worker. Memory held
// per waiting connection is thus bounded by that size plus the head limit.
// Without a slot the connection gets the fixed 503 of refused_socket_reply()
// at once and closes; so does a new connection while every worker slot is
// taken, before it sends anything. The gate counts each refusal.
//
// Accepting: when the process is out of descriptors, buffers or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) the pending connection stays queued and
// accept would fail again at once, so accepting pauses kAcceptBackoff; any
// other accept error is skipped. Neither is logged. A fault escaping the
// handler ends only that connection and is logged (run_connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vmr/common/gate.h"
#include "vmr/common/http_io.h"
#include "vmr/common/http_request.h"
#include "vmr/common/result.h"

namespace vmr {

inline constexpr std::chrono::milliseconds kAcceptBackoff{50};
inline constexpr int kListenBacklog = 1024;
// A body of at most this many bytes that did not arrive with its head is
// collected by the reading thread before the request goes on; a larger one
// is read by the request's worker.
inline constexpr uint64_t kMaxBodyHeldWhileWaiting = 65536;
// The fewest connections the reading threads hold while they wait for a head.
inline constexpr size_t kMinWaitingConnections = 256;
// The most reading threads a server runs.
inline constexpr size_t kMaxReadingThreads = 64;

struct HttpListener {
  int fd = -1;
  uint16_t port = 0;
};

// Binds 127.0.0.1 (every address with every_address) at port (0: the system
// chooses) and reads the bound port back. Errors carry the system's message.
Result<HttpListener> bind_http_listener(bool every_address, uint16_t port);

// The time limits of the server. Each program fills them from its own time
// limits; the defaults here are the ones both use.
struct HttpDeadlines {
  // A whole request head, from the moment the reader starts waiting for it
  // (the idle wait of a kept-alive connection included), must arrive within
  // this time: a client trickling bytes cannot hold a socket slot for longer.
  std::chrono::milliseconds head{10000};
  // A whole body must arrive within this time of the end of its head.
  std::chrono::milliseconds body{30000};
  // A single read of a socket in a worker's hands waits at most this long.
  std::chrono::milliseconds idle{120000};
  // The refusal of a connection over the cap (and a refused request's
  // answer) is written within this time, else the socket is closed.
  std::chrono::milliseconds refused_write{2000};
};

struct HttpServerOptions {
  HttpDeadlines deadlines;
  // The worker slots (requests in work, event streams included); must
  // outlive the server.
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
  // Answers a request whose body cannot be framed (400, 501) or is too
  // large (413), with its status and message; the connection closes
  // afterwards. Writing nothing closes it unanswered. Runs on the reading
  // thread: writes only to writer, never blocks.
  std::function<void(BufWriter& writer, uint16_t status, std::string_view message)> refuse;
  // Optional. Answers a whole request (its body included) on the reading
  // thread, through writer, and says whether the connection stays open; or
  // nothing, and the request goes to a worker. Must never block: only small
  // answers from memory belong here.
  std::function<std::optional<Result<bool>>(HttpRequest& request, BufWriter& writer)> answer_at_once;
  // Reading threads; 0: one per CPU the process may run on (at most
  // kMaxReadingThreads).
  size_t reading_threads = 0;
  // Whether a reading thread hands the kernel the reads of all the
  // connections ready at once, and the answers written since, each as one
  // batch (io_uring, where the system allows it); false: each read and
  // write is a system call of its own.
  bool batch_io = true;
};

// Serves the listener for the life of the process; returns an error only
// when the listener's address cannot be read.
Status run_http_server(int listener_fd, std::shared_ptr<const HttpServerOptions> options);

}  // namespace vmr
