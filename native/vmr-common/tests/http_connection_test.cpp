#include "vmr/common/http_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vmr/common/http_io.h"
#include "vmr/common/http_read.h"

namespace vmr {
namespace {

struct SocketPair {
  int server = -1, client = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~SocketPair() {
    if (server >= 0) ::close(server);
    ::close(client);
  }
  // What the client reads until the server's side is closed or shut down.
  std::string client_reads_to_end() const {
    std::string out;
    char buf[256];
    while (true) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

TEST(RefusedSocket, FixedBytesThenClosed) {
  std::string body = "{\"error\":{\"message\":\"this service is busy \xE2\x80\x94 retry in a moment\"}}";
  ASSERT_EQ(body.size(), 66u);
  std::string want = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 66\r\n"
                     "Retry-After: 1\r\nConnection: close\r\n\r\n" + body;
  EXPECT_EQ(refused_socket_reply(), want);
  SocketPair p;
  refuse_socket(p.server);
  p.server = -1;
  EXPECT_EQ(p.client_reads_to_end(), want);
}

// Whatever the work does, the socket is closed afterwards; a fault that
// escapes the work is one log line and goes no further.
TEST(RunConnection, LogsAFaultClosesTheSocketAndReturns) {
  struct Case {
    const char* name;
    std::function<void()> work;
    std::vector<std::string> logged;
  };
  std::vector<Case> cases = {
      {"quiet", [] {}, {}},
      {"std exception", [] { throw std::runtime_error("boom"); },
       {"http: a connection ended on an internal fault: boom"}},
      {"other exception", [] { throw 42; }, {"http: a connection ended on an internal fault of unknown type"}},
  };
  for (const Case& c : cases) {
    SocketPair p;
    std::vector<std::string> lines;
    run_connection(p.server, c.work, [&](std::string_view line) { lines.emplace_back(line); });
    p.server = -1;
    EXPECT_EQ(lines, c.logged) << c.name;
    EXPECT_EQ(p.client_reads_to_end(), "") << c.name;  // closed: the read ends
  }
}

// A reader waiting for its next request is shut down from the list and reads
// the connection as closed; waits are closed longest first, and a wait that
// has ended is never touched.
TEST(IdleConnections, ClosesTheLongestWaitingConnection) {
  IdleConnections idle;
  EXPECT_FALSE(idle.close_longest_idle());

  SocketPair older, newer, ended;
  uint64_t w_older = idle.begin(older.server);
  uint64_t w_ended = idle.begin(ended.server);
  uint64_t w_newer = idle.begin(newer.server);
  EXPECT_TRUE(idle.end(w_ended));  // bytes came: no longer waiting
  EXPECT_TRUE(idle.close_longest_idle());
  EXPECT_EQ(older.client_reads_to_end(), "");
  EXPECT_FALSE(idle.end(w_older));
  EXPECT_TRUE(idle.close_longest_idle());
  EXPECT_FALSE(idle.end(w_newer));
  EXPECT_FALSE(idle.close_longest_idle());
  ASSERT_EQ(::send(ended.client, "x", 1, MSG_NOSIGNAL), 1);  // untouched: still open both ways
  char c = 0;
  ASSERT_EQ(::recv(ended.server, &c, 1, 0), 1);

  SocketPair waiting;
  auto read = std::async(std::launch::async, [&] {
    BufReader reader(waiting.server);
    return read_request(reader, idle, waiting.server);
  });
  while (!idle.close_longest_idle()) std::this_thread::yield();  // until the reader waits
  Result<RequestRead> got = read.get();
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->kind, RequestRead::Kind::Closed);

  // A request that has begun to arrive is read whole.
  SocketPair busy;
  std::string req = "GET /x HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(busy.client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  BufReader reader(busy.server);
  Result<RequestRead> whole = read_request(reader, idle, busy.server);
  ASSERT_TRUE(whole.ok()) << whole.message();
  EXPECT_EQ(whole->kind, RequestRead::Kind::Request);
  EXPECT_EQ(whole->request.target, "/x");
  EXPECT_FALSE(idle.close_longest_idle());
}

}  // namespace
}  // namespace vmr
