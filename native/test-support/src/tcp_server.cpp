/*
 * Runs a loopback listener whose acceptor thread starts one thread per connection, and offers
 * blocking helpers for reading a request and sending bytes. Connection threads stay in a list
 * until stop() joins them, after the acceptor has ended.
 */
#include "vmr/test_support/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vmr::test_support {

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A constructor that throws never runs its destructor, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // Binding with port 0 let the system choose; getsockname filled in the actual number.
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

void LoopbackListener::shut() const { ::shutdown(fd_, SHUT_RDWR); }

RawTcpServer::RawTcpServer(Serve serve, int max_connections) : serve_(std::move(serve)) {
  acceptor_ = std::thread([this, max_connections] { accept_loop(max_connections); });
}

RawTcpServer::~RawTcpServer() { stop(); }

void RawTcpServer::accept_loop(int max_connections) {
  while (max_connections == 0 || accepted_ < max_connections) {
    int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    // Counting under the lock keeps wait_accepted from missing a notification between its check
    // and its sleep.
    std::lock_guard<std::mutex> hold(mu_);
    ++accepted_;
    accepted_changed_.notify_all();
    connections_.emplace_back([this, c] {
      serve_(c);
      ::close(c);
    });
  }
}

void RawTcpServer::stop() {
  stopping_ = true;
  // Shutting the listener wakes a blocked accept. The acceptor is joined before mu_ is taken
  // because it may need that lock to register a last connection; afterwards connections_ no longer
  // grows.
  listener_.shut();
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& t : connections_)
    if (t.joinable()) t.join();
}

bool RawTcpServer::wait_accepted(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(mu_);
  return accepted_changed_.wait_for(hold, limit, [&] { return accepted_ >= n; });
}

std::string read_http_request(int fd) {
  std::string request;
  char buf[65536];
  size_t want = std::string::npos;
  while (want == std::string::npos || request.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      size_t cl = request.find("Content-Length: ");
      // The total is head, blank line and body: a head ending at 80 with Content-Length: 5 gives
      // 80 + 4 + 5 = 89. Without that header, matched in this exact case, the body counts as
      // empty.
      want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(request.substr(cl + 16)) : 0);
    }
  }
  return request;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace vmr::test_support
