#include "vmr/common/http_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vmr {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Pair {
  int reader = -1, writer = -1;
  explicit Pair(int idle_ms) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader = fds[0];
    writer = fds[1];
    timeval tv{};
    tv.tv_sec = idle_ms / 1000;
    tv.tv_usec = (idle_ms % 1000) * 1000;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Pair() {
    ::close(reader);
    ::close(writer);
  }
};

// Reads bytes until one fails; how long that took and the failure.
std::pair<milliseconds, std::string> read_until_failure(BufReader& r) {
  auto t0 = Clock::now();
  char c;
  while (true) {
    Result<bool> got = r.read_byte(c);
    if (!got.ok() || !*got) {
      return {std::chrono::duration_cast<milliseconds>(Clock::now() - t0), got.ok() ? "closed" : got.message()};
    }
  }
}

// A deadline holds against a peer that trickles bytes (each read returns in
// time, the whole does not); the socket's idle time-out still ends a silent
// wait that is shorter than the deadline; requests in a row each get their
// own deadline on one connection.
TEST(BufReader, DeadlinesAndIdleTimeOut) {
  {
    Pair p(120000);
    std::thread trickle([&] {
      for (int i = 0; i < 40; ++i) {
        if (::send(p.writer, "x", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
    BufReader r(p.reader, 1);
    r.set_deadline(Clock::now() + milliseconds(600));
    auto [took, error] = read_until_failure(r);
    EXPECT_EQ(error, "the request took too long to arrive");
    EXPECT_GE(took.count(), 550);
    EXPECT_LT(took.count(), 3000);  // not the idle time-out, not the whole trickle
    ::shutdown(p.writer, SHUT_RDWR);
    trickle.join();
  }
  {
    Pair p(120000);  // a silent peer: the read is cut short at the deadline
    BufReader r(p.reader);
    r.set_deadline(Clock::now() + milliseconds(500));
    auto [took, error] = read_until_failure(r);
    EXPECT_EQ(error, "the request took too long to arrive");
    EXPECT_LT(took.count(), 5000);
  }
  {
    Pair p(300);
    BufReader r(p.reader);
    r.set_deadline(Clock::now() + std::chrono::seconds(20));
    auto [took, error] = read_until_failure(r);
    EXPECT_NE(error, "the request took too long to arrive");
    EXPECT_NE(error, "closed");
    EXPECT_LT(took.count(), 10000);
  }
  {
    Pair p(120000);
    BufReader r(p.reader);
    for (int round = 0; round < 3; ++round) {
      r.set_deadline(Clock::now() + milliseconds(2000));
      std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(150));
        (void)::send(p.writer, "ab", 2, MSG_NOSIGNAL);
      });
      char a = 0, b = 0;
      ASSERT_TRUE(r.read_byte(a).ok());
      ASSERT_TRUE(r.read_byte(b).ok());
      late.join();
      EXPECT_EQ(std::string() + a + b, "ab");
      r.set_deadline(std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vmr
