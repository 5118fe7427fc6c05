// Raw TCP on 127.0.0.1 for tests that play the other side of a connection
// byte by byte: a bare listening socket, and a server that hands each
// connection it accepts to a function of the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vmr::test_support {

// A listening socket on 127.0.0.1 at a port the system chose; nothing
// accepts on it unless the test does. Closed on destruction.
class LoopbackListener {
 public:
  LoopbackListener();  // throws std::runtime_error when it cannot listen
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // Stops accepting: a blocked accept() returns.
  void shut() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Accepts on a thread of its own, at most `max_connections` times (0: no
// limit), and runs `serve` for each connection on a thread of its own; the
// connection is closed when `serve` returns. stop() (and the destructor)
// stops accepting and waits for every `serve` to return.
class RawTcpServer {
 public:
  using Serve = std::function<void(int fd)>;
  explicit RawTcpServer(Serve serve, int max_connections = 0);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Waits until `n` connections were accepted, for at most `limit`.
  bool wait_accepted(int n, std::chrono::milliseconds limit) const;
  // Set once stop() began: a long `serve` checks it.
  bool stopping() const { return stopping_; }
  void stop();

 private:
  void accept_loop(int max_connections);

  Serve serve_;
  LoopbackListener listener_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards connections_; accepted_ changes under it
  mutable std::condition_variable accepted_changed_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Reads one HTTP/1.1 request from `fd`: its head and as many body bytes as
// its Content-Length names, or what came before the peer closed.
std::string read_http_request(int fd);
// Writes all of `bytes`; false when the peer went away first.
bool send_all(int fd, std::string_view bytes);

}  // namespace vmr::test_support
