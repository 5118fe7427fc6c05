/*
 * Brings an accepted socket to its end in one of two ways: a fixed 503 reply when it is turned
 * away, or a unit of work whose exceptions are logged instead of reaching the caller. Both ways
 * close the descriptor here, so neither the work nor the caller may close it as well.
 */
#include "vmr/common/http_connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <exception>

#include "vmr/common/http_io.h"
#include "vmr/common/http_request.h"
#include "vmr/common/http_response.h"
#include "vmr/common/json.h"

namespace vmr {

// 1500 ms becomes 1 s and 500000 microseconds; 0 ms gives the value that sockets take as no
// time-out.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

const std::string& refused_socket_reply() {
  // Built on the first call and shared by later ones. The length counts bytes, so the dash adds
  // three.
  static const std::string bytes = [] {
    std::string body = to_json_text(error_body("this service is busy \xE2\x80\x94 retry in a moment"));
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
  }();
  return bytes;
}

void refuse_socket(int fd, std::chrono::milliseconds write_limit) {
  const timeval tv = to_timeval(write_limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)send_all_fd(fd, refused_socket_reply());
  ::close(fd);
}

void run_connection(int fd, const std::function<void()>& work,
                    const std::function<void(std::string_view)>& log) {
  try {
    work();
  } catch (const std::exception& e) {
    log(std::string("http: a connection ended on an internal fault: ") + e.what());
  } catch (...) {
    log("http: a connection ended on an internal fault of unknown type");
  }
  ::close(fd);
}

}  // namespace vmr
