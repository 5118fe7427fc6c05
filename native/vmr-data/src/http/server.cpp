#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <string>
#include <system_error>

#include "vmr/common/http_connection.h"
#include "vmr/common/http_io.h"
#include "vmr/common/http_read.h"
#include "vmr/common/http_request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/service_info.h"
#include "core/errors.h"
#include "vmr/common/files.h"

namespace vmr::data {

namespace {

std::string address_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

void set_timeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The admitted connections that wait for their next request.
IdleConnections g_idle;

Result<bool> write_busy(BufWriter& w, const HttpRequest& req) {
  uint64_t n = REQUEST_GATE.max();
  Json inner = Json::object();
  inner.set("code", "busy");
  inner.set("concurrency", n);
  inner.set("message", "this service runs " + std::to_string(n) +
                           " requests at a time — retry in a moment");
  Json body = Json::object();
  body.set("error", std::move(inner));
  HttpResponse r;
  r.status = 503;
  r.content_type = "application/json";
  write_json_value(body, r.body);
  r.keep_alive = req.keep_alive;
  r.extra_lines.push_back("Retry-After: 1");
  return write_response(w, r);  // never a CORS block: the request was not routed
}

void serve_connection_thread(int fd, std::shared_ptr<const FrontState> state, GatePermit slot) {
  // An exception escaping a detached thread would end the whole process;
  // here it is logged and ends only this connection, which still gives its
  // slot back.
  run_connection(fd, [&] { (void)handle_connection(fd, *state); }, log_line);
  slot.release();
}

// A slot for a new connection. With every slot taken, the connection that
// has waited longest for its next request is closed to make room; none is
// when every connection is in the middle of a request.
std::optional<GatePermit> admit_connection() {
  PressureGate& gate = CONNECTION_GATE;
  if (gate.in_flight() >= gate.max() && g_idle.close_longest_idle()) {
    return gate.acquire(std::chrono::milliseconds(kIdleCloseWaitMilliseconds));
  }
  return gate.acquire(std::chrono::milliseconds(0));
}

}  // namespace

Result<Listener> bind_listener(bool lan, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(lan ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  return Listener{fd, ntohs(addr.sin_port)};
}

Status run_accept_loop(int listener_fd, std::shared_ptr<const FrontState> state) {
  (void)service_start();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return make_error(os_error_text(errno));
  }
  log_line("http on http://" + address_text(local) + " (concurrency " +
           std::to_string(REQUEST_GATE.max()) + ", sockets " + std::to_string(CONNECTION_GATE.max()) + ")");
  while (true) {
    int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Accept errors are dropped without a log line. When the process is out
      // of descriptors or memory the pending connection stays queued and
      // accept fails again at once, so pause briefly instead of spinning.
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    std::optional<GatePermit> slot = admit_connection();
    if (!slot) {
      refuse_socket(fd);
      continue;
    }
    try {
      std::thread(serve_connection_thread, fd, state, std::move(*slot)).detach();
    } catch (const std::system_error&) {
      // No thread for this socket: the slot goes back with the moved-from or
      // destroyed permit, and the socket is closed unanswered.
      ::close(fd);
    }
  }
}

Status handle_connection(int fd, const FrontState& state) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_timeout(fd, SO_RCVTIMEO, kIdleReadTimeoutSeconds);
  BufReader reader(fd, kIoBufferBytes);
  BufWriter writer(fd, kIoBufferBytes);

  auto finish = [&](Status s) {
    (void)writer.flush();
    return s;
  };

  // A request that cannot be framed gets its status and the connection
  // closes: whatever follows on it cannot be told apart from a next request.
  auto refuse_framing = [&](uint16_t status, std::string_view message) {
    (void)write_json_response(writer, status, error_body(message), false, std::nullopt);
    return finish({});
  };

  while (true) {
    Result<RequestRead> read = read_request(reader, g_idle, fd);
    if (!read.ok()) return finish(read.error());
    if (read->kind == RequestRead::Kind::Closed) return finish({});
    if (read->kind == RequestRead::Kind::Refused) return refuse_framing(read->status, read->message);
    HttpRequest& req = read->request;

    bool keep_alive = req.keep_alive;
    std::optional<GatePermit> slot = REQUEST_GATE.acquire(kRequestGateWait);
    if (slot) {
      Result<bool> routed = route_request(req, state, writer, *slot);
      slot.reset();  // given back on every path, the write error included
      if (!routed.ok()) return finish(routed.error());
      keep_alive = *routed;
    } else {
      Result<bool> written = write_busy(writer, req);
      if (!written.ok()) return finish(written.error());
    }
    Status flushed = writer.flush();
    if (!flushed.ok()) return flushed;
    if (!keep_alive) return {};
  }
}

std::thread start_http_front(Listener listener, std::shared_ptr<const FrontState> state) {
  return std::thread([listener, state = std::move(state)]() mutable {
    Status s = run_accept_loop(listener.fd, std::move(state));
    if (!s.ok()) log_line("http: " + s.message());
  });
}

}  // namespace vmr::data
