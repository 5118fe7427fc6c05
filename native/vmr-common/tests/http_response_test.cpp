/*
 * Pins the exact bytes that write_response and change_chunk produce. The response cases fill an
 * HttpResponse, write it through a BufWriter into one end of a local socket pair and compare all
 * that arrives with a full literal, so header order and line ends count too. The chunk case
 * compares the returned string directly.
 */
#include "vmr/common/http_response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmr {
namespace {

// Runs fn with a writer over one end of a socket pair and returns what
// arrived at the other end.
template <class Fn>
std::string captured(Fn fn) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    BufWriter w(fds[0], 64);  // small buffer: exercises the direct path too
    fn(w);
    // Sends what is still buffered before the shutdown below, whose end of stream lets the read
    // loop finish. Nothing reads until fn returns, so a response must fit the socket's buffer or
    // the write blocks.
    EXPECT_TRUE(w.flush().ok());
  }
  ::shutdown(fds[0], SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

TEST(Response, PreflightWithPrivateNetwork) {
  std::string bytes = captured([](BufWriter& w) {
    HttpResponse r;
    r.status = 204;
    r.content_type = "text/plain";
    r.keep_alive = true;
    r.cors = CorsInfo{"http://localhost:5173", true};
    ASSERT_TRUE(write_response(w, r).ok());
  });
  EXPECT_EQ(bytes,
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: http://localhost:5173\r\n"
            "Vary: Origin\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Accept, Authorization, X-Velmora-Token\r\n"
            "Access-Control-Expose-Headers: ETag, Content-Length, Server-Timing\r\n"
            "Access-Control-Max-Age: 86400\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 0\r\n"
            "Connection: keep-alive\r\n"
            "\r\n");
}

TEST(Response, JsonReplyWithLargeBodyAndEmptyExtraLine) {
  std::string big(300, 'x');
  std::string bytes = captured([&](BufWriter& w) {
    HttpResponse r;
    r.status = 507;
    r.content_type = "application/json";
    r.body = big;
    r.keep_alive = false;
    // The empty entry has to be skipped: written out, its bare line end would close the head
    // before Cache-Control.
    r.extra_lines = {"", "Cache-Control: no-store"};
    auto ka = write_response(w, r);
    ASSERT_TRUE(ka.ok());
    EXPECT_FALSE(*ka);
  });
  EXPECT_EQ(bytes, "HTTP/1.1 507 Insufficient Storage\r\nContent-Type: application/json\r\nContent-Length: 300\r\n"
                   "Connection: close\r\nCache-Control: no-store\r\n\r\n" + big);
}

TEST(Response, ChunkFraming) {
  std::string line(40, 'a');
  // The size is hexadecimal and counts the added newline: 40 + 1 = 41 = 0x29.
  EXPECT_EQ(change_chunk(line), "29\r\n" + line + "\n\r\n");
  EXPECT_EQ(change_chunk("{}"), "3\r\n{}\n\r\n");
}

}  // namespace
}  // namespace vmr
