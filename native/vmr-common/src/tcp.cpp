/*
 * Opens TCP connections with a bound on the wait and reads port numbers from text.
 * connect_loopback_within builds an IPv4 loopback address and hands it to connect_within, which
 * connects in non-blocking mode, waits with poll and gives back a blocking descriptor that the
 * caller must close. Failures carry the system's error text.
 */
#include "vmr/common/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "vmr/common/files.h"

namespace vmr {

Result<int> connect_within(const sockaddr* addr, socklen_t addr_len, std::chrono::milliseconds limit) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return make_error(os_error_text(errno));
  // Takes the error as an argument, so errno is read before close can overwrite it.
  auto fail = [fd](int err) {
    ::close(fd);
    return make_error(os_error_text(err));
  };
  if (::connect(fd, addr, addr_len) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      // Worked out anew on each pass, so signals that interrupt poll do not stretch the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    if (n == 0) return fail(ETIMEDOUT);
    // A socket also turns writable when the connect fails; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

Result<int> connect_loopback_within(uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_within(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit);
}

Result<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return make_error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return make_error("invalid digit found in string");
  uint32_t v = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return make_error("invalid digit found in string");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // "70000x" is cut to 65536 at the fifth digit, then x gives the invalid digit error. The cut
    // also keeps v * 10 within 32 bits.
    if (v > 65535) {
      too_large = true;
      v = 65536;  // keeps reading: a later bad digit is the error to report
    }
  }
  if (too_large) return make_error("number too large to fit in target type");
  return static_cast<uint16_t>(v);
}

}  // namespace vmr
