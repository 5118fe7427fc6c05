#include "vmr/common/run_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/http_request.h"
#include "vmr/common/tcp.h"

namespace vmr {

namespace {

// Asks the program on fd for its status: true when it holds the lock (no
// complete answer in time, or confirm agrees with the answer's body).
bool status_confirms(int fd, const std::function<bool(const Json&)>& confirm) {
  auto deadline = std::chrono::steady_clock::now() + kLockStatusTimeout;
  const std::string_view request = "GET /-/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got;
  size_t sent = 0;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;  // no complete answer in time
    pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    if (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return true;
      sent += static_cast<size_t>(n);
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // closed before a complete answer
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // A reply head has the same header rules as a request head.
    HttpRequest head = parse_request_head(std::string_view(got).substr(0, end + 4));
    if (got.size() - (end + 4) < head.content_length) continue;
    Result<Json> body = parse_json_text(std::string_view(got).substr(end + 4, head.content_length));
    return body.ok() && confirm(*body);
  }
}

}  // namespace

Result<std::string> run_lock_path(const std::string& root, std::string_view name) {
  std::string dir = join_path(root, "run");
  Status made = create_dirs(dir, 0700);
  if (!made.ok()) return make_error("cannot make " + dir + ": " + made.message());
  return join_path(dir, std::string(name) + ".lock");
}

std::optional<LockHolder> read_lock_holder(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  Result<Json> doc = parse_json_text(*text);
  LockHolder holder;
  if (!doc.ok()) return holder;
  if (const Json* p = doc->find("port")) holder.port = p->get_u64().value_or(0);
  if (const Json* p = doc->find("pid")) holder.pid = p->get_u64().value_or(0);
  return holder;
}

bool lock_holder_live(const LockHolder& holder, const LockProbe& probe) {
  if (holder.port == 0 || holder.port > 65535 || holder.port == probe.own_port) return false;
  Result<int> fd = connect_loopback_within(static_cast<uint16_t>(holder.port), kLockProbeConnectTimeout);
  if (!fd.ok()) return false;
  bool live = !probe.confirm || status_confirms(*fd, probe.confirm);
  ::close(*fd);
  return live;
}

Status write_lock_file(const std::string& path, const Json& record) {
  Status written = write_file_atomic(path, to_json_text(record) + "\n", 0600);
  if (!written.ok()) return make_error("cannot write " + utf8_lossy(path) + ": " + written.message());
  return {};
}

Status write_token_file(const std::string& path, std::string_view token) {
  std::string line(token);
  line.push_back('\n');
  Status written = write_file_atomic(path, line, 0600);
  if (!written.ok()) return make_error("cannot write " + utf8_lossy(path) + ": " + written.message());
  return {};
}

Result<bool> hold_directory_lock(const std::string& dir) {
  // The directories this process holds, by device and inode: a lock of the
  // system belongs to one open description, so a second open of the same
  // directory by this process would find its own lock in the way.
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, int> held;
  auto fail = [&dir](int err) -> Result<bool> {
    return make_error("cannot lock " + utf8_lossy(dir) + ": " + os_error_text(err));
  };
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  std::lock_guard<std::mutex> lock(mu);
  if (held.count({st.st_dev, st.st_ino})) {
    ::close(fd);
    return true;
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return fail(err);
  }
  // Kept open on purpose: the lock lasts as long as the process.
  held.emplace(std::make_pair(st.st_dev, st.st_ino), fd);
  return true;
}

bool process_exists(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint64_t unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count());
}

}  // namespace vmr
