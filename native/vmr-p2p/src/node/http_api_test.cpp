/*
 * Runs the HTTP API on a real loopback socket and checks that a command handler which throws costs
 * only its own connection. The test binds a listener, serves it from a background thread with a
 * stub handler, and sends two requests one after the other, each on a new connection. The first
 * makes the handler throw; the second must still get its reply, and the captured standard error
 * must hold the fault's line.
 */
#include "node/http_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "vmr/common/http_server.h"

namespace vmr::p2p {
namespace {

// Sends one request on a new connection and reads until the server closes.
std::string round_trip(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The Connection: close header is what lets round_trip finish: it reads until end of stream, and a
// kept-alive connection would hold it until a server deadline passed.
std::string post_op(const std::string& body) {
  return "POST /op HTTP/1.1\r\nX-Velmora-Token: t\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A command handler that throws ends its own connection with a log line; the
// API keeps answering the next ones.
TEST(HttpApi, AFaultInOneConnectionIsLoggedAndTheApiKeepsServing) {
  Result<HttpListener> bound = bind_http_listener(false, 0);
  ASSERT_TRUE(bound.ok()) << bound.message();
  int listener = bound->fd;
  uint16_t port = bound->port;
  auto ctx = std::make_shared<ServiceContext>();
  ctx->token = std::string(1, 't');  // the token the requests below carry
  ctx->handle_command = [](const std::string& method, const Json&) -> Result<Json> {
    if (method == "boom") throw std::runtime_error("the handler broke");
    return Json::object();
  };
  testing::internal::CaptureStderr();
  // Detached because the accept loop returns only when its listener fails; the captured shared
  // pointer keeps the context alive for it.
  std::thread([listener, ctx] { (void)http_accept_loop(listener, ctx); }).detach();

  // Empty because the throw comes before write_json, so no byte of a reply was sent.
  EXPECT_EQ(round_trip(port, post_op(R"({"id":1,"method":"boom"})")), "");
  std::string next = round_trip(port, post_op(R"({"id":2,"method":"fine"})"));
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
  EXPECT_NE(next.find(R"({"id":2,"result":{}})"), std::string::npos) << next;
  EXPECT_NE(logged.find("vmr-p2p: http: a connection ended on an internal fault: the handler broke\n"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace vmr::p2p
