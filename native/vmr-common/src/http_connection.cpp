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

uint64_t IdleConnections::begin(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t wait = next_++;
  waiting_.emplace(wait, Waiting{fd, false});
  return wait;
}

bool IdleConnections::end(uint64_t wait) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = waiting_.find(wait);
  if (it == waiting_.end()) return true;
  bool kept = !it->second.shut;
  waiting_.erase(it);
  return kept;
}

bool IdleConnections::close_longest_idle() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [wait, w] : waiting_) {
    if (w.shut) continue;
    // Under the lock: the connection's thread cannot pass end(), so fd is
    // still its socket and not a number reused by another.
    ::shutdown(w.fd, SHUT_RDWR);
    w.shut = true;
    return true;
  }
  return false;
}

const std::string& refused_socket_reply() {
  static const std::string bytes = [] {
    std::string body = to_json_text(error_body("this service is busy \xE2\x80\x94 retry in a moment"));
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
  }();
  return bytes;
}

void refuse_socket(int fd) {
  timeval tv{};
  tv.tv_sec = kRefusedWriteTimeoutSeconds;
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
