#include "node/run_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/events.h"
#include "vmr/common/encoding.h"
#include "vmr/common/files.h"
#include "vmr/common/http_request.h"
#include "vmr/common/json.h"
#include "vmr/common/text.h"
#include "vmr/identity/keys.h"

namespace vmr::p2p {

namespace {

Result<std::string> make_private_dir(const std::string& dir) {
  Status s = create_dirs(dir, 0700);
  if (!s.ok()) return make_error("cannot make " + dir + ": " + s.error().message);
  return dir;
}

// A connected socket to 127.0.0.1:port within the time limit, or -1.
int connect_within(uint16_t port, int ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rv = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rv != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rv = err == 0 ? 0 : -1;
    } else {
      rv = -1;
    }
  }
  if (rv != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Probe { Live, Stale };

// Asks the program on the port for its status, up to 1 s in all.
Probe probe_status(int fd, const std::string& root) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string request = "GET /-/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got;
  size_t sent = 0;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Probe::Live;  // no complete answer in time
    pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    if (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return Probe::Live;
      sent += static_cast<size_t>(n);
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return Probe::Live;  // closed before a complete answer
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    HttpRequest head = parse_request_head(got.substr(0, end + 4));  // same header rules
    if (got.size() - (end + 4) < head.content_length) continue;
    std::string body = got.substr(end + 4, head.content_length);
    auto parsed = parse_json_text(body);
    if (parsed.ok()) {
      const Json* service = parsed.value().find("service");
      const Json* theirs = parsed.value().find("root");
      if (service && service->is_string() && service->as_string() == "p2p" && theirs && theirs->is_string()) {
        std::error_code ec;
        bool same = theirs->as_string() == root ||
                    std::filesystem::equivalent(theirs->as_string(), root, ec);
        if (same) return Probe::Live;
      }
    }
    return Probe::Stale;
  }
}

}  // namespace

Status write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  return write_file_atomic(path, bytes, static_cast<mode_t>(mode));
}

void remove_file_quiet(const std::string& path) { ::unlink(path.c_str()); }

Result<std::string> ensure_p2p_dir(const std::string& root) { return make_private_dir(join_path(root, "p2p")); }

Result<std::string> p2p_key_path(const std::string& root) {
  VMR_ASSIGN_OR_RETURN(std::string dir, ensure_p2p_dir(root));
  return join_path(dir, "p2p.key");
}

Result<std::string> load_or_create_service_token(const std::string& root) {
  VMR_ASSIGN_OR_RETURN(std::string dir, ensure_p2p_dir(root));
  std::string path = join_path(dir, "token");
  if (auto text = read_file(path); text.ok() && is_valid_utf8(text.value())) {
    std::string_view t = trim_unicode_space(text.value());
    if (!t.empty()) return std::string(t);
  }
  uint8_t raw[32];
  VMR_TRY(identity::random_bytes(raw, sizeof raw));
  std::string token = hex_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  Status s = write_file(path, token + "\n", 0600);
  if (!s.ok()) return make_error("cannot write " + path + ": " + s.error().message);
  return token;
}

Result<std::string> acquire_run_lock(const std::string& root, uint16_t port, std::string_view managed,
                                     std::string_view version) {
  VMR_ASSIGN_OR_RETURN(std::string run_dir, make_private_dir(join_path(root, "run")));
  std::string path = join_path(run_dir, "p2p.lock");
  if (auto text = read_file(path); text.ok()) {
    auto parsed = parse_json_text(text.value());
    Json old = parsed.ok() ? std::move(parsed.value()) : Json::object();
    const Json* p = old.find("port");
    const Json* id = old.find("pid");
    uint64_t old_port = p ? p->get_u64().value_or(0) : 0;
    uint64_t old_pid = id ? id->get_u64().value_or(0) : 0;
    bool live = false;
    if (old_port != 0 && old_port <= 65535 && old_port != port) {
      int fd = connect_within(static_cast<uint16_t>(old_port), 250);
      if (fd >= 0) {
        live = probe_status(fd, root) == Probe::Live;
        ::close(fd);
      }
    }
    if (live) {
      return make_error("another vmr-p2p (pid " + std::to_string(old_pid) + ") already serves this root on port " +
                        std::to_string(old_port) + " \xE2\x80\x94 stop it or serve a different root (" + path + ")");
    }
    log_line("taking over a stale lock (pid " + std::to_string(old_pid) + ", port " + std::to_string(old_port) + ")");
  }
  Json lock = Json::object();
  lock.set("base", "http://127.0.0.1:" + std::to_string(port));
  lock.set("managed", managed);
  lock.set("pid", static_cast<uint64_t>(::getpid()));
  lock.set("port", static_cast<uint64_t>(port));
  lock.set("root", utf8_lossy(root));
  lock.set("service", "p2p");
  lock.set("started_unix", static_cast<uint64_t>(unix_now()));
  lock.set("token", "token");
  lock.set("token_file", utf8_lossy(join_path(join_path(root, "p2p"), "token")));
  lock.set("transport", "http");
  lock.set("version", version);
  Status s = write_file(path, to_json_text(lock) + "\n", 0600);
  if (!s.ok()) return make_error("cannot write " + path + ": " + s.error().message);
  return path;
}

}  // namespace vmr::p2p
