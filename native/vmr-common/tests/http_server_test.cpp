#include "vmr/common/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vmr/common/gate.h"

namespace vmr {
namespace {

// A server on a loopback port whose handler answers each request with the id
// of the thread that ran it, keeping the connection open.
class ThreadEchoServer {
 public:
  ThreadEchoServer() {
    auto listener = bind_http_listener(false, 0);
    EXPECT_TRUE(listener.ok()) << listener.message();
    port_ = listener->port;
    auto options = std::make_shared<HttpServerOptions>();
    options->connections = &gate_;
    options->log = [](std::string_view) {};
    options->refuse = [](BufWriter&, uint16_t, std::string_view) {};
    options->handle = [this](HttpRequest& req, BufWriter& w, int) -> Result<bool> {
      std::string body = std::to_string(::syscall(SYS_gettid));
      if (req.target == "/pair") {
        // Answers once a second request is in work at the same time.
        std::unique_lock<std::mutex> hold(mu_);
        ++pairing_;
        cv_.notify_all();
        const bool paired = cv_.wait_for(hold, std::chrono::seconds(10), [&] { return pairing_ >= 2; });
        body += paired ? " paired" : " alone";
      }
      VMR_TRY(w.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
      return true;
    };
    // The server runs for the life of the process, like the programs' own.
    std::thread([fd = listener->fd, options] { (void)run_http_server(fd, options); }).detach();
  }

  // A new loopback connection to the server.
  int connect_client() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Sends one request on `fd` and reads its answer: the handler's thread id.
  static std::string ask(int fd, const std::string& target = "/x") {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string in;
    char buf[512];
    for (;;) {
      const size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        const size_t length = std::stoul(in.substr(at + 16));
        if (in.size() >= head_end + 4 + length) return in.substr(head_end + 4, length);
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      in.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  PressureGate gate_{8};
  std::mutex mu_;
  std::condition_variable cv_;
  int pairing_ = 0;
  uint16_t port_ = 0;
};

// Requests one after another are run by threads that ran earlier ones (a
// thread waits for the next request instead of ending): on one kept-alive
// connection always by the same thread, which counts as idle before it gives
// the connection back; on connections taking turns by a few (the next
// request may come before the thread that answered the last is idle again).
// Requests at the same time each get a thread.
TEST(HttpServer, RequestThreadsServeTheNextRequest) {
  ThreadEchoServer server;
  struct Case {
    const char* name;
    int connections;  // each asks in turn, one request at a time
    int rounds;
    size_t most_threads;
  };
  const Case cases[] = {
      {"one kept-alive connection", 1, 8, 1},
      {"connections taking turns", 3, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fds;
    for (int i = 0; i < c.connections; ++i) fds.push_back(server.connect_client());
    std::set<std::string> threads;
    for (int r = 0; r < c.rounds; ++r)
      for (int fd : fds) {
        const std::string tid = ThreadEchoServer::ask(fd);
        ASSERT_FALSE(tid.empty());
        threads.insert(tid);
      }
    EXPECT_LE(threads.size(), c.most_threads);
    for (int fd : fds) ::close(fd);
  }

  // Two requests in work at once run on two threads, though one thread
  // waits idle when they come: each answers only once the other is in work.
  const int a = server.connect_client(), b = server.connect_client();
  std::string answer_a, answer_b;
  std::thread first([&] { answer_a = ThreadEchoServer::ask(a, "/pair"); });
  answer_b = ThreadEchoServer::ask(b, "/pair");
  first.join();
  EXPECT_NE(answer_a.find(" paired"), std::string::npos) << answer_a;
  EXPECT_NE(answer_b.find(" paired"), std::string::npos) << answer_b;
  EXPECT_NE(answer_a.substr(0, answer_a.find(' ')), answer_b.substr(0, answer_b.find(' ')));
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace vmr
