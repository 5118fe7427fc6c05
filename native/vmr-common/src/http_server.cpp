#include "vmr/common/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "vmr/common/files.h"
#include "vmr/common/http_connection.h"
#include "vmr/common/http_read.h"

namespace vmr {

namespace {

// What the accept thread and every connection thread of one server share.
struct Server {
  std::shared_ptr<const HttpServerOptions> options;
  IdleConnections idle;
};

// A slot for a new connection. With every slot taken, the connection that
// has waited longest for its next request is closed to make room; none is
// when every connection is in the middle of a request.
std::optional<GatePermit> admit_connection(Server& server) {
  PressureGate& gate = *server.options->connections;
  if (gate.in_flight() >= gate.max() && server.idle.close_longest_idle()) {
    return gate.acquire(std::chrono::milliseconds(kIdleCloseWaitMilliseconds));
  }
  return gate.acquire(std::chrono::milliseconds(0));
}

// The local address of a connected socket as dotted decimal; "" when it
// cannot be read.
std::string local_address_of(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char ip[INET_ADDRSTRLEN] = "";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
      ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip) == nullptr) {
    return "";
  }
  return ip;
}

// The keep-alive loop of one connection; ends quietly on a read or write
// error, a closed peer, or a request that does not keep the connection.
void serve_connection(int fd, Server& server) {
  const HttpServerOptions& o = *server.options;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval idle{};
  idle.tv_sec = kIdleReadTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  BufReader reader(fd, kIoBufferBytes);
  BufWriter writer(fd, kIoBufferBytes);
  const std::string local = local_address_of(fd);
  while (true) {
    Result<RequestRead> read = read_request(reader, server.idle, fd);
    if (!read.ok() || read->kind == RequestRead::Kind::Closed) break;
    if (read->kind == RequestRead::Kind::Refused) {
      // Whatever follows a request that cannot be framed cannot be told
      // apart from a next request: the connection closes after the answer.
      o.refuse(writer, read->status, read->message);
      break;
    }
    read->request.local_address = local;
    Result<bool> keep_alive = o.handle(read->request, writer, fd);
    if (!keep_alive.ok()) break;
    if (!writer.flush().ok()) return;
    if (!*keep_alive) return;
  }
  (void)writer.flush();
}

}  // namespace

Result<HttpListener> bind_http_listener(bool every_address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(every_address ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  return HttpListener{fd, ntohs(addr.sin_port)};
}

Status run_http_server(int listener_fd, std::shared_ptr<const HttpServerOptions> options) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return make_error(os_error_text(errno));
  }
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
  options->log("http on http://" + std::string(ip) + ":" + std::to_string(ntohs(local.sin_port)) +
               options->listening_detail);
  auto server = std::make_shared<Server>();
  server->options = std::move(options);
  while (true) {
    int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(kAcceptBackoff);
      }
      continue;
    }
    std::optional<GatePermit> slot = admit_connection(*server);
    if (!slot) {
      refuse_socket(fd);
      continue;
    }
    try {
      std::thread([fd, server, slot = std::move(*slot)]() mutable {
        // An exception escaping a detached thread would end the whole
        // process; here it is logged and ends only this connection, which
        // still gives its slot back.
        run_connection(fd, [&] { serve_connection(fd, *server); }, server->options->log);
        slot.release();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this socket: the slot goes back with the destroyed
      // permit, and the socket is closed unanswered.
      ::close(fd);
    }
  }
}

}  // namespace vmr
