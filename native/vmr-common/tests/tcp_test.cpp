/*
 * Checks the loopback connect with a time limit against real listeners, and the port parser
 * against a table of texts and exact error messages. The connect cases cover the state of the
 * returned descriptor, which the caller owns and closes, as well as the refused connection.
 */
#include "vmr/common/tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "vmr/test_support/tcp_server.h"

namespace vmr {
namespace {

using test_support::LoopbackListener;

TEST(ConnectWithin, ReachesAListenerAndHandsBackABlockingSocket) {
  LoopbackListener l;
  Result<int> fd = connect_loopback_within(l.port(), std::chrono::milliseconds(1000));
  ASSERT_TRUE(fd.ok()) << fd.error().message;
  // A connect with a time limit commonly needs a non-blocking socket, so this makes sure that mode
  // does not leak to the caller.
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Sending before accept works because the kernel completes the connection in the listen queue
  // and buffers the byte.
  ASSERT_EQ(::send(*fd, "x", 1, MSG_NOSIGNAL), 1);
  int accepted = ::accept(l.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  char c = 0;
  EXPECT_EQ(::recv(accepted, &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
  ::close(accepted);
  ::close(*fd);
}

TEST(ConnectWithin, APortWhereNothingListensIsTheSystemsRefusal) {
  uint16_t port;
  {
    LoopbackListener l;
    port = l.port();
  }
  Result<int> fd = connect_loopback_within(port, std::chrono::milliseconds(1000));
  ASSERT_FALSE(fd.ok());
  EXPECT_NE(fd.error().message.find("refused"), std::string::npos) << fd.error().message;
}

TEST(ParsePort, ReadsDigitsAndNamesEachFault) {
  struct Case {
    std::string text;
    int port;  // -1: an error
    std::string error;
  };
  // A bad character outranks size: "70000x" has already passed 65535 when the x comes, yet it is
  // reported as an invalid digit. Leading zeros and one plus sign are accepted.
  const Case cases[] = {
      {"0", 0, ""},
      {"8080", 8080, ""},
      {"+80", 80, ""},
      {"065535", 65535, ""},
      {"", -1, "cannot parse integer from empty string"},
      {"+", -1, "invalid digit found in string"},
      {"-1", -1, "invalid digit found in string"},
      {" 80", -1, "invalid digit found in string"},
      {"80 ", -1, "invalid digit found in string"},
      {"--lan", -1, "invalid digit found in string"},
      {"65536", -1, "number too large to fit in target type"},
      {"99999999999999999999999", -1, "number too large to fit in target type"},
      {"70000x", -1, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    Result<uint16_t> got = parse_port(c.text);
    if (c.port >= 0) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.port) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace vmr
