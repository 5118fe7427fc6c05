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
  refuse_socket(p.server, std::chrono::seconds(2));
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

}  // namespace
}  // namespace vmr
