// The server over real loopback sockets: requests one after another reuse
// the worker thread that ran the one before, the waiting cap closes the
// connection that waited longest whichever reading thread holds it, a
// head's deadline counts from the start of each wait, and a kept-alive
// connection is answered in order after a worker's answer.
#include "vmr/common/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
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
#include "vmr/common/http_response.h"
#include "vmr/common/tcp.h"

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
  // The second case may find the thread that waited on the first case's
  // connection still seeing it close: one more thread then.
  const Case cases[] = {
      {"one kept-alive connection", 1, 8, 1},
      {"connections taking turns", 3, 4, 4},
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

using Clock = std::chrono::steady_clock;

// An answer larger than a socket takes at once.
const std::string& big_body() {
  static const std::string body = [] {
    std::string b;
    for (int i = 0; b.size() < (8u << 20); ++i) b += std::to_string(i) + ",";
    return b;
  }();
  return body;
}

// A server on a loopback port, for the life of the test process: GET /ping
// (and /big, and /local with the address the connection came in on) is
// answered on the reading thread, anything else by a worker (which names the
// body it was given).
uint16_t start_server(size_t reading_threads, std::chrono::milliseconds head, bool batch_io) {
  Result<HttpListener> listener = bind_http_listener(false, 0);
  EXPECT_TRUE(listener.ok());
  auto options = std::make_shared<HttpServerOptions>();
  options->deadlines.head = head;
  options->connections = new PressureGate(4);  // outlives the server, which never ends
  options->reading_threads = reading_threads;
  options->batch_io = batch_io;
  options->log = [](std::string_view) {};
  auto answer = [](BufWriter& w, const HttpRequest& req, std::string_view body) {
    HttpResponse r;
    r.content_type = "text/plain";
    r.body = std::string(body);
    r.keep_alive = req.keep_alive;
    return write_response(w, r);
  };
  options->handle = [answer](HttpRequest& req, BufWriter& w, int) {
    return answer(w, req, req.body.empty() ? "worker" : "worker " + req.body);
  };
  options->answer_at_once = [answer](HttpRequest& req, BufWriter& w) -> std::optional<Result<bool>> {
    if (req.target == "/big") return answer(w, req, big_body());
    if (req.target == "/local") return answer(w, req, req.local_address);
    if (req.target != "/ping") return std::nullopt;
    return answer(w, req, "pong");
  };
  options->refuse = [](BufWriter&, uint16_t, std::string_view) {};
  std::thread([fd = listener->fd, options] { (void)run_http_server(fd, options); }).detach();
  return listener->port;
}

struct Client {
  int fd = -1;
  std::string got;  // read and not yet taken
  explicit Client(uint16_t port) {
    Result<int> got = connect_loopback_within(port, std::chrono::seconds(5));
    EXPECT_TRUE(got.ok());
    fd = got.ok() ? *got : -1;
    timeval limit{30, 0};  // a test that hangs fails instead
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view bytes) const { ASSERT_TRUE(send_all_fd(fd, bytes).ok()); }
  // One answer's body (its head has a Content-Length); "" when the server
  // closed first. Bytes of a next answer stay for the next call.
  std::string answer() {
    size_t end = std::string::npos, length = 0;
    while (true) {
      if (end == std::string::npos) {
        end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
          const size_t at = got.find("Content-Length: ");
          length = at < end ? std::stoul(got.substr(at + 16, 20)) : 0;
        }
      }
      if (end != std::string::npos && got.size() >= end + 4 + length) {
        std::string body = got.substr(end + 4, length);
        got.erase(0, end + 4 + length);
        return body;
      }
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server closes the connection with nothing more sent.
  bool closed_silently() const {
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }
  // Whether the server has closed it already (without waiting).
  bool closed_now() const {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }
};

constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Both ways of reading and writing: in batches, and one call at a time.
class HttpServer : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(BatchIo, HttpServer, ::testing::Bool());

TEST_P(HttpServer, TheCapClosesTheLongestWaitingConnectionOnWhicheverReadingThread) {
  // 3 reading threads: the first connection waits on the first thread, the
  // one over the cap arrives on the second (256 % 3 == 1), and so with 2.
  for (size_t threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    const uint16_t port = start_server(threads, std::chrono::seconds(30), GetParam());
    std::vector<std::unique_ptr<Client>> clients;
    // Each answered once, so each is waiting (in connection order) before
    // the next connects.
    for (size_t i = 0; i < kMinWaitingConnections; ++i) {
      clients.push_back(std::make_unique<Client>(port));
      clients.back()->send(kPing);
      ASSERT_EQ(clients.back()->answer(), "pong") << i;
    }
    Client over(port);
    over.send(kPing);
    EXPECT_EQ(over.answer(), "pong");
    EXPECT_TRUE(clients[0]->closed_silently());
    // The others still wait, and are served.
    for (size_t i : {size_t{1}, size_t{2}, kMinWaitingConnections - 1}) {
      clients[i]->send(kPing);
      EXPECT_EQ(clients[i]->answer(), "pong") << i;
    }
  }
}

TEST_P(HttpServer, AnswersLargerThanTheSocketTakesGoOutWholeAndInOrder) {
  const uint16_t port = start_server(2, std::chrono::seconds(30), GetParam());
  Client c(port);
  // Three requests in one piece: the first answer fills the socket long
  // before it is read, and the ones after it wait their turn.
  c.send(std::string("GET /big HTTP/1.1\r\n\r\n") + std::string(kPing) + "GET /big HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.answer() == big_body());
  EXPECT_EQ(c.answer(), "pong");
  EXPECT_TRUE(c.answer() == big_body());
  c.send(kPing);
  EXPECT_EQ(c.answer(), "pong");
}

TEST_P(HttpServer, TheHeadDeadlineCountsFromTheStartOfEachWait) {
  const uint16_t port = start_server(2, std::chrono::milliseconds(300), GetParam());
  // Answered on the reading thread or by a worker, each answer starts a new
  // wait. `a` began to wait before `b`, then keeps sending requests while
  // `b` sends none: `b` is closed once its wait is up and `a` is not, until
  // it stops sending too.
  for (std::string_view request : {kPing, std::string_view("GET /work HTTP/1.1\r\n\r\n")}) {
    SCOPED_TRACE(request);
    Client a(port);
    a.send(request);
    ASSERT_FALSE(a.answer().empty());
    Client b(port);
    b.send(kPing);
    ASSERT_EQ(b.answer(), "pong");
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
    for (size_t round = 0; !b.closed_now(); ++round) {
      a.send(request);
      ASSERT_FALSE(a.answer().empty()) << "closed after " << round << " requests";
      ASSERT_LT(Clock::now(), give_up) << "the idle connection was never closed";
    }
    EXPECT_TRUE(a.closed_silently());
  }
  // A connection that never sends a head is closed too.
  Client idle(port);
  EXPECT_TRUE(idle.closed_silently());
}

// After a worker's answer, what the connection sends next: the worker that
// answered takes what it can (whole requests, one after another, and a body
// that follows its head), the reading thread the rest, and the answers come
// whole and in order either way.
TEST_P(HttpServer, AKeptAliveConnectionIsAnsweredInOrderAfterAWorkersAnswer) {
  const uint16_t port = start_server(2, std::chrono::seconds(30), GetParam());
  const std::string work = "GET /work HTTP/1.1\r\n\r\n";
  const std::string post_head = "POST /work HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> answers;  // "" for a connection closed unanswered
  };
  const Case cases[] = {
      {"requests in one piece", {work + std::string(kPing) + work}, {"worker", "pong", "worker"}},
      {"a body after its head", {post_head, "hello", work}, {"worker hello", "worker"}},
      {"an answer larger than the socket takes",
       {"GET /big HTTP/1.1\r\n\r\n" + std::string(kPing) + work},
       {big_body(), "pong", "worker"}},
      {"an answer given at once", {"GET /local HTTP/1.1\r\n\r\n"}, {"127.0.0.1"}},
      {"a body that cannot be framed", {"POST /work HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.send(work);
    ASSERT_EQ(client.answer(), "worker");
    // Each piece a send of its own (the client does not wait between them).
    for (const std::string& piece : c.pieces) client.send(piece);
    for (const std::string& want : c.answers) {
      if (want.empty()) {
        EXPECT_TRUE(client.closed_silently());
      } else {
        EXPECT_TRUE(client.answer() == want) << want.substr(0, 40);
      }
    }
  }
}

}  // namespace
}  // namespace vmr
